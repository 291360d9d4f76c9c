// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it, vi } from "vitest";
import { MapQuestionDialog } from "./AssistantPanel";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("the map question dialog", () => {
  it("hands its draft out as typed and starts from it when opened again", () => {
    let draft = "";
    const open = () => {
      const container = document.createElement("div");
      document.body.append(container);
      const root = createRoot(container);
      act(() =>
        root.render(
          <MapQuestionDialog
            busy={false}
            initialText={draft}
            onDraftChange={(text) => (draft = text)}
            onSend={vi.fn()}
            onClose={() => act(() => root.unmount())}
          />,
        ),
      );
      return container;
    };
    const field = open().querySelector("textarea")!;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(field, "Где хранится заказ?");
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    // Escape closes the dialog; the typed text comes back with it.
    act(() => {
      field.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    });
    expect(field.isConnected).toBe(false);
    expect(open().querySelector("textarea")!.value).toBe("Где хранится заказ?");
  });
});
