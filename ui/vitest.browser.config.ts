import { defineConfig } from "vitest/config";
import { shared, testsDir } from "./vitest.shared";

// The built page in Debian's Chromium, for what only a real browser shows.
export default defineConfig({
  ...shared,
  test: {
    dir: testsDir,
    include: ["browser/**/*.test.ts"],
    environment: "node",
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
