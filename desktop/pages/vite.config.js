import { defineConfig } from "vite";
import preact from "@preact/preset-vite";
import { resolve } from "node:path";

// Five pages; the shared page module (renderer, bridge, vocabulary) and the stylesheet are one
// chunk named "styles". The output folder is the build's (CORVESSA_PAGES_OUT) when given.
const pages = ["index", "capture", "deploy", "indicator", "loadfail"];

export default defineConfig({
  base: "/",
  plugins: [preact()],
  html: { cspNonce: "__CORVESSA_CSP_NONCE__" },
  build: {
    outDir: process.env.CORVESSA_PAGES_OUT || "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    rollupOptions: {
      input: Object.fromEntries(pages.map((p) => [p, resolve(import.meta.dirname, `${p}.html`)])),
      output: {
        entryFileNames: "assets/[name]-[hash:8].js",
        chunkFileNames: "assets/[name]-[hash:8].js",
        assetFileNames: "assets/[name]-[hash:8][extname]",
        manualChunks(id) {
          if (id.includes("/node_modules/preact/") || id.includes("/src/shared/")) return "styles";
        },
      },
    },
  },
});
