// The main screen's window-wide keys and mouse buttons: the mouse's back and forward buttons walk
// the route, Alt+Shift+S opens the sources panel, Ctrl+F / Cmd+F in the diagram finds a card.
// Each stays out of the way while a dialog is open.

import { useEffect } from "react";
import type { MainControllers } from "./mainControllers";
import { useCell } from "./stateCell";

function typingTarget(element: Element | null): boolean {
  return (
    element instanceof HTMLInputElement ||
    element instanceof HTMLTextAreaElement ||
    (element instanceof HTMLElement && element.isContentEditable)
  );
}

export function GlobalShortcuts({ controllers }: { controllers: MainControllers }) {
  const { workspace, guard, canvas, sources, dialogs } = controllers;
  const dialogOpen = useCell(dialogs.cell).request !== null;
  useEffect(() => {
    const onMouse = (event: MouseEvent) => {
      if (event.button !== 3 && event.button !== 4) return;
      if (dialogOpen || workspace.state.sourcesOpen || guard.busy || workspace.openView() === null) return;
      event.preventDefault();
      // In the diagram the focused card steps along the map first.
      if (canvas.current?.stepCard(event.button === 3 ? "back" : "forward")) return;
      if (event.button === 3) workspace.back();
      else workspace.forward();
    };
    const onKey = (event: KeyboardEvent) => {
      if (dialogOpen || workspace.openView() === null) return;
      if (event.altKey && event.shiftKey && !event.ctrlKey && !event.metaKey && event.code === "KeyS") {
        event.preventDefault();
        sources.open();
        return;
      }
      const find =
        (event.ctrlKey || event.metaKey) && !event.altKey && !event.shiftKey && event.key.toLowerCase() === "f";
      if (!find || workspace.state.mode !== "scheme" || typingTarget(document.activeElement)) return;
      event.preventDefault();
      dialogs.open({ type: "card-search" });
    };
    window.addEventListener("mouseup", onMouse);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("mouseup", onMouse);
      window.removeEventListener("keydown", onKey);
    };
  }, [workspace, guard, canvas, dialogOpen, sources, dialogs]);
  return null;
}
