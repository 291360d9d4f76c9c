import { defineConfig } from "vitest/config";

// JSX goes through esbuild's automatic runtime (tsconfig's "react-jsx"), so no React plugin is needed.
export default defineConfig({
  build: {
    // The page's security policy allows fonts from its own origin only, not as data: addresses.
    assetsInlineLimit: 0,
    // The page is read from the program itself, not over a network, so one larger main chunk
    // costs little; the workspaces that are used less often are split off.
    chunkSizeWarningLimit: 800,
    rollupOptions: {
      onwarn(warning, warn) {
        // Icon modules carry a "use client" marker for server rendering, which means nothing here.
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
    },
  },
  server: { port: 8081, strictPort: true },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    setupFiles: ["src/testing/setup.ts"],
  },
});
