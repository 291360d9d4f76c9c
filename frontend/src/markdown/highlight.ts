// Syntax colouring of code blocks with highlight.js, loaded on first use: its grammars are large
// and most bodies have no code. The highlighter answers HTML text; it is read back as a detached
// document and only its text and token classes become React elements.

import type { HLJSApi } from "highlight.js";
import { createElement, useEffect, useState, type ReactNode } from "react";

let loaded: HLJSApi | null = null;
let loading: Promise<HLJSApi> | null = null;
const listeners = new Set<(api: HLJSApi) => void>();

export function loadHighlighter(): Promise<HLJSApi> {
  loading ??= import("highlight.js/lib/common").then((module) => {
    loaded = module.default;
    listeners.forEach((listener) => listener(loaded!));
    return loaded;
  });
  return loading;
}

// The highlighter once it is there; asks for it on first use.
export function useHighlighter(): HLJSApi | null {
  const [api, setApi] = useState(loaded);
  useEffect(() => {
    if (api) return;
    listeners.add(setApi);
    void loadHighlighter();
    return () => void listeners.delete(setApi);
  }, [api]);
  return api;
}

const TOKEN_CLASS = /^hljs-[\w-]+$|^language-[\w-]+$/;

function toElements(node: Node, key: number): ReactNode {
  if (node.nodeType === Node.TEXT_NODE) return node.textContent;
  if (node.nodeType !== Node.ELEMENT_NODE || (node as globalThis.Element).tagName !== "SPAN") return node.textContent;
  const classes = [...(node as globalThis.Element).classList].filter((name) => TOKEN_CLASS.test(name)).join(" ");
  return createElement(
    "span",
    { key, className: classes || undefined },
    ...[...node.childNodes].map((child, index) => toElements(child, index)),
  );
}

// The code as coloured spans, or as it is for a language the highlighter does not know.
export function highlightedCode(api: HLJSApi, code: string, language: string | null): ReactNode {
  if (language === null || !api.getLanguage(language)) return code;
  const html = api.highlight(code, { language, ignoreIllegals: true }).value;
  const document = new DOMParser().parseFromString(`<!doctype html><body><pre>${html}</pre></body>`, "text/html");
  const pre = document.body.firstElementChild;
  if (!pre) return code;
  return [...pre.childNodes].map((child, index) => toElements(child, index));
}
