import { fileURLToPath } from "node:url";
import type { Plugin, UserConfig } from "vite";

// The tests live in tests/ui beside the project's other tests. Packages are installed here in
// ui/, so a bare import from a test is resolved as if this folder had made it.
export const uiDir = fileURLToPath(new URL(".", import.meta.url));
export const testsDir = fileURLToPath(new URL("../tests/ui/", import.meta.url));

const packagesFromUi: Plugin = {
  name: "packages-from-ui",
  enforce: "pre",
  async resolveId(source, importer, options) {
    if (!importer?.startsWith(testsDir) || source.startsWith(".") || source.startsWith("/")) return null;
    return this.resolve(source, `${uiDir}index.html`, { ...options, skipSelf: true });
  },
};

export const shared: UserConfig = {
  plugins: [packagesFromUi],
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  root: uiDir,
  server: { fs: { allow: [uiDir, testsDir] } },
};
