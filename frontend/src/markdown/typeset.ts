// KaTeX and its fonts, loaded the first time a text holds a formula (see math.ts).

import type { Element, Root } from "hast";
import { fromHtmlIsomorphic } from "hast-util-from-html-isomorphic";
import katex from "katex";
import "katex/dist/katex.min.css";
import rehypeSanitize from "rehype-sanitize";
import { unified } from "unified";
import { typesetSchema } from "./schema";

const sanitiser = unified().use(rehypeSanitize, typesetSchema);

// KaTeX's own limits on what one formula may grow to.
const OPTIONS = { throwOnError: true, strict: "ignore", trust: false, maxSize: 50, maxExpand: 500 } as const;

export function typeset(tree: Root): void {
  const walk = (node: Root | Element) => {
    for (const child of node.children) {
      if (child.type !== "element") continue;
      const tex = child.properties["dataTex"];
      if (typeof tex !== "string") {
        walk(child);
        continue;
      }
      try {
        const html = katex.renderToString(tex, { ...OPTIONS, displayMode: child.tagName === "div" });
        child.children = fromHtmlIsomorphic(html, { fragment: true }).children as Element["children"];
      } catch {
        // Not a formula KaTeX can read: its source text stays.
        child.properties["dataMathError"] = "";
      }
    }
  };
  walk(tree);
  const clean = sanitiser.runSync(tree) as Root;
  tree.children = clean.children;
}
