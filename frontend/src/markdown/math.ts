// Formulas in Markdown: `$…$` inline and `$$…$$` on their own lines. Each becomes an element that
// keeps its stored text (so an edit elsewhere leaves the formula's bytes as they were) and shows
// that text until KaTeX, loaded the first time a text holds a formula, has typeset it. A formula
// KaTeX cannot read keeps showing its source text.

import type { Element, ElementContent, Root } from "hast";
import { useEffect, useState } from "react";

// Typesets the marked formulas of a sanitised tree and sanitises the result again.
export type Typesetter = (tree: Root) => void;

let loaded: Typesetter | null = null;
let loading: Promise<Typesetter> | null = null;
const listeners = new Set<() => void>();

export function loadMath(): Promise<Typesetter> {
  loading ??= import("./typeset").then((module) => {
    loaded = module.typeset;
    listeners.forEach((listener) => listener());
    return loaded;
  });
  return loading;
}

// The typesetter once loaded, else null.
export function mathTypesetter(): Typesetter | null {
  return loaded;
}

// The typesetter once loaded, else null; a component that read null renders again when it comes.
export function useMathTypesetter(): Typesetter | null {
  const [ready, setReady] = useState(loaded !== null);
  useEffect(() => {
    if (ready) return;
    const done = () => setReady(true);
    listeners.add(done);
    if (loaded) done();
    return () => void listeners.delete(done);
  }, [ready]);
  return loaded;
}

const classesOf = (element: Element): string[] => {
  const value = element.properties["className"];
  return Array.isArray(value) ? value.map(String) : [];
};

const textOf = (node: Element | ElementContent): string =>
  node.type === "text" ? node.value : node.type === "element" ? node.children.map(textOf).join("") : "";

// Replaces the Markdown step's formula code (`code.math-inline`, `pre > code.math-display`) by
// formula elements carrying the TeX (`data-tex`) and their stored text (`data-md`); answers
// whether the tree holds any.
export function markMath(root: Root, text: string): boolean {
  let found = false;
  const stored = (node: Element, fallback: string) => {
    const { start, end } = node.position ?? {};
    return start?.offset !== undefined && end?.offset !== undefined ? text.slice(start.offset, end.offset) : fallback;
  };
  const walk = (node: Root | Element) => {
    node.children.forEach((child, index) => {
      if (child.type !== "element") return;
      const code =
        child.tagName === "pre"
          ? child.children.find((inner): inner is Element => inner.type === "element" && inner.tagName === "code")
          : child.tagName === "code"
            ? child
            : undefined;
      const display = child.tagName === "pre" && code !== undefined && classesOf(code).includes("math-display");
      const inline = child.tagName === "code" && classesOf(child).includes("math-inline");
      if (!display && !inline) return walk(child);
      const tex = textOf(code!);
      const source = stored(child, display ? `$$\n${tex}\n$$` : `$${tex}$`);
      if (inline && !inlineFormula(source, text.slice(child.position?.end.offset ?? text.length))) {
        node.children[index] = { type: "text", value: source };
        return;
      }
      found = true;
      node.children[index] = {
        type: "element",
        tagName: display ? "div" : "span",
        properties: { className: [display ? "math-display" : "math-inline"], dataTex: tex, dataMd: source },
        children: [{ type: "text", value: source }],
        position: child.position,
      };
    });
  };
  walk(root);
  return found;
}

// Amounts of money are not formulas: between single dollars the formula must not start or end
// with a space, and the closing dollar must not be followed by a digit ("$5 and $10").
function inlineFormula(source: string, after: string): boolean {
  if (source.startsWith("$$")) return true;
  const inner = source.slice(1, -1);
  return inner !== "" && inner === inner.trim() && !/^\d/.test(after);
}

// A formula element made by markMath.
export function isMath(element: Element): boolean {
  return element.properties["dataTex"] !== undefined;
}
