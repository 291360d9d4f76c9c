import { defineConfig } from "vitest/config";

// JSX goes through esbuild's automatic runtime (tsconfig's "react-jsx"), so no React plugin is needed.
export default defineConfig({
  // The page's security policy allows fonts from its own origin only, not as data: addresses.
  build: { assetsInlineLimit: 0 },
  server: { port: 8081, strictPort: true },
  test: { environment: "jsdom", include: ["src/**/*.test.ts", "src/**/*.test.tsx"] },
});
