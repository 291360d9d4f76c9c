import { searchForWorkspaceRoot, type Plugin } from "vite";
import { defineConfig } from "vitest/config";
import { mermaidPatches } from "./vite/mermaidPatches";

// Runs in the page before the bundle: starts the bundle once the page's first frame is painted.
// A page that is not visible paints no frames, so it starts the bundle at once.
const startBundle = (src: string) => `
      (function () {
        var started = false;
        function start() {
          if (started) return;
          started = true;
          var script = document.createElement("script");
          script.type = "module";
          script.crossOrigin = "anonymous";
          script.src = ${JSON.stringify(src)};
          document.head.appendChild(script);
        }
        if (document.visibilityState !== "visible") return start();
        requestAnimationFrame(function () {
          setTimeout(start, 0);
        });
        document.addEventListener("visibilitychange", start);
      })();
    `;

// The bundle is fetched at once, beside the stylesheet, but runs only after the first frame:
// compiling and running it holds the page's thread for a good while, and the window would show
// nothing of the page until then. That first frame paints index.html's still frame of the main
// screen.
function startAfterFirstFrame(): Plugin {
  return {
    name: "start-after-first-frame",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html) {
        const entry = /\s*<script type="module" crossorigin src="([^"]+)"><\/script>/;
        const src = entry.exec(html)?.[1];
        if (src === undefined || !html.includes("</head>") || !html.includes("</body>"))
          throw new Error("index.html: the bundle's script tag, the head's end or the body's end is missing");
        // After the stylesheet, which the first frame waits for: the program serves the page's
        // files one after another.
        return html
          .replace(entry, "")
          .replace("</head>", () => `  <link rel="modulepreload" crossorigin href="${src}">\n  </head>`)
          .replace("</body>", () => `  <script>${startBundle(src)}</script>\n  </body>`);
      },
    },
  };
}

// A worker has no document: the map's layout worker takes the entity decoder's build that does
// without one, the one its package names for workers.
function entitiesWithoutDocument(): Plugin {
  return {
    name: "entities-without-document",
    enforce: "pre",
    async resolveId(source, importer, options) {
      if (source !== "decode-named-character-reference") return null;
      const resolved = await this.resolve(source, importer, { ...options, skipSelf: true });
      return resolved ? { ...resolved, id: resolved.id.replace(/index\.dom\.js$/, "index.js") } : null;
    },
  };
}

// JSX goes through esbuild's automatic runtime (tsconfig's "react-jsx"), so no React plugin is needed.
export default defineConfig({
  plugins: [startAfterFirstFrame(), mermaidPatches()],
  worker: { plugins: () => [entitiesWithoutDocument()] },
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
  server: {
    port: 8081,
    strictPort: true,
    // The reasoning table is core's own data file, which the page imports from outside frontend/.
    fs: { allow: [searchForWorkspaceRoot(process.cwd()), "../core/ai/reasoning"] },
  },
  test: {
    // Most tests need no DOM; a file that does opens with "// @vitest-environment jsdom".
    environment: "node",
    // The heaviest files (generated maps laid out, long diffs) take seconds on a busy machine.
    testTimeout: 20_000,
    include: ["src/**/*.test.ts", "src/**/*.test.tsx", "vite/**/*.test.ts"],
    setupFiles: ["src/testing/setup.ts"],
  },
});
