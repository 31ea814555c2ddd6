import { defineConfig } from "vite";

// The shell serves the page at its own origin root, so asset paths stay absolute
// and keep Vite's default names (assets/index-<hash>.js and .css).
export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    target: "es2022",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    reportCompressedSize: true,
  },
});
