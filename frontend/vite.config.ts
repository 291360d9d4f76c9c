import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

export default defineConfig({
  plugins: [react()],
  // The page's security policy allows fonts from its own origin only, not as data: addresses.
  build: { assetsInlineLimit: 0 },
  server: { port: 8081, strictPort: true },
  test: { environment: "jsdom", include: ["src/**/*.test.ts", "src/**/*.test.tsx"] },
});
