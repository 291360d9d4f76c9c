// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it } from "vitest";
import { DialogHost, type DialogRenderers } from "./DialogHost";
import type { DialogRequest } from "./dialogs";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("dialog host", () => {
  const renderers: DialogRenderers = {
    rename: (request) => <p>rename {request.project.title}</p>,
    sequence: (request) => <p>sequence {request.cardId}</p>,
  };
  const cases: { request: DialogRequest | null; text: string }[] = [
    { request: null, text: "" },
    {
      request: {
        type: "rename",
        project: { id: "p", title: "Заказы", icon: null, cardCount: 1, hasRepository: false, access: "owner" },
      },
      text: "rename Заказы",
    },
    { request: { type: "sequence", cardId: "c" }, text: "sequence c" },
    // A request without a renderer draws nothing.
    { request: { type: "history", cardId: null, selection: [], scope: "project" }, text: "" },
  ];
  it.each(cases)("draws $request.type", ({ request, text }) => {
    const container = document.createElement("div");
    const root = createRoot(container);
    act(() => root.render(<DialogHost request={request} renderers={renderers} />));
    expect(container.textContent).toBe(text);
    act(() => root.unmount());
  });
});
