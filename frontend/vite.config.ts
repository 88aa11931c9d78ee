import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The window shell embeds dist/ and serves it from memory, so the output is kept to fixed names:
// one module script, one stylesheet and the logo under assets/, nothing split or inlined.
export default defineConfig({
  plugins: [react()],
  base: "./",
  define: {
    __SUPPORT_EMAIL__: JSON.stringify(process.env.ELVO_SUPPORT_EMAIL || "support@elvodental.com"),
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    target: "es2020",
    rollupOptions: {
      output: {
        entryFileNames: "assets/index.js",
        chunkFileNames: "assets/index.js",
        assetFileNames: (info) => {
          const name = info.names?.[0] ?? info.name ?? "";
          return name.endsWith(".css") ? "assets/index.css" : "assets/[name][extname]";
        },
        inlineDynamicImports: true,
      },
    },
  },
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "node",
  },
});
