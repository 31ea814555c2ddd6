import { defineConfig } from "vitest/config";
import { shared, testsDir } from "./vitest.shared";

// Flows and leaderboard against a scripted bridge, in a simulated DOM.
export default defineConfig({
  ...shared,
  test: {
    dir: testsDir,
    include: ["unit/**/*.test.{ts,tsx}"],
    environment: "happy-dom",
  },
});
