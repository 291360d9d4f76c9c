import { FileStack, Download, Pencil, Share2, Trash2 } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import type { ProjectSummary } from "../backend/types";
import { uiText, type TextKey } from "../i18n/uiText";
import { isLinkProject } from "./libraryFilter";

export type ProjectAction = "rename" | "share" | "documents" | "export" | "remove";

interface Item {
  action: ProjectAction;
  label: TextKey;
  icon: ReactNode;
  enabled: boolean;
}

export function menuItems(project: ProjectSummary, signedIn: boolean): Item[] {
  return [
    {
      action: "rename",
      label: "actionRename",
      icon: <Pencil size={15} />,
      enabled: project.access !== "view" && project.access !== "revoked",
    },
    {
      action: "share",
      label: "actionShare",
      icon: <Share2 size={15} />,
      enabled: signedIn && !isLinkProject(project.id) && project.access === "owner",
    },
    { action: "documents", label: "actionDocumentDrafts", icon: <FileStack size={15} />, enabled: true },
    { action: "export", label: "actionExport", icon: <Download size={15} />, enabled: true },
    { action: "remove", label: "actionRemove", icon: <Trash2 size={15} />, enabled: true },
  ];
}

const EDGE = 8;

// Where the menu goes: under the button, or above it when there is no room below, kept 8 pixels
// inside the window.
export function placeMenu(
  anchor: DOMRect,
  menu: { width: number; height: number },
  view: { width: number; height: number },
): { left: number; top: number } {
  const below = anchor.bottom + 4;
  const top = below + menu.height + EDGE <= view.height ? below : anchor.top - 4 - menu.height;
  const left = anchor.right - menu.width;
  return {
    left: Math.max(EDGE, Math.min(left, view.width - menu.width - EDGE)),
    top: Math.max(EDGE, Math.min(top, view.height - menu.height - EDGE)),
  };
}

export function ProjectActionsMenu({
  project,
  anchor,
  signedIn,
  onChoose,
  onClose,
}: {
  project: ProjectSummary;
  anchor: HTMLElement;
  signedIn: boolean;
  onChoose: (action: ProjectAction) => void;
  onClose: () => void;
}) {
  const menu = useRef<HTMLDivElement>(null);
  const [position, setPosition] = useState<{ left: number; top: number } | null>(null);
  const items = menuItems(project, signedIn);

  useLayoutEffect(() => {
    const element = menu.current;
    if (!element) return;
    setPosition(
      placeMenu(
        anchor.getBoundingClientRect(),
        { width: element.offsetWidth, height: element.offsetHeight },
        { width: window.innerWidth, height: window.innerHeight },
      ),
    );
    element.querySelector<HTMLElement>("[role=menuitem]:not([disabled])")?.focus();
  }, [anchor]);

  useEffect(() => {
    const closeOutside = (event: Event) => {
      if (menu.current?.contains(event.target as Node)) return;
      onClose();
    };
    const close = () => onClose();
    document.addEventListener("mousedown", closeOutside, true);
    window.addEventListener("resize", close);
    window.addEventListener("scroll", close, true);
    return () => {
      document.removeEventListener("mousedown", closeOutside, true);
      window.removeEventListener("resize", close);
      window.removeEventListener("scroll", close, true);
    };
  }, [onClose]);

  const onKeyDown = (event: React.KeyboardEvent) => {
    const enabled = [...(menu.current?.querySelectorAll<HTMLElement>("[role=menuitem]:not([disabled])") ?? [])];
    const index = enabled.indexOf(document.activeElement as HTMLElement);
    const focus = (i: number) => enabled[(i + enabled.length) % enabled.length]?.focus();
    switch (event.key) {
      case "ArrowDown":
        event.preventDefault();
        focus(index + 1);
        break;
      case "ArrowUp":
        event.preventDefault();
        focus(index < 0 ? -1 : index - 1);
        break;
      case "Home":
        event.preventDefault();
        focus(0);
        break;
      case "End":
        event.preventDefault();
        focus(-1);
        break;
      case "Escape":
      case "Tab":
        event.preventDefault();
        anchor.focus();
        onClose();
        break;
    }
  };

  return createPortal(
    <div
      ref={menu}
      className="menu"
      role="menu"
      aria-label={uiText("projectActions", project.title)}
      style={position ? { left: position.left, top: position.top } : { left: -9999, top: -9999 }}
      onKeyDown={onKeyDown}
    >
      {items.map((item) => (
        <button
          key={item.action}
          type="button"
          role="menuitem"
          className={item.action === "remove" ? "menu-item menu-item-danger" : "menu-item"}
          disabled={!item.enabled}
          onClick={() => {
            // The dialog an item opens gives the focus back to the button that opened the menu.
            anchor.focus();
            onChoose(item.action);
          }}
        >
          <span aria-hidden="true" className="menu-icon">
            {item.icon}
          </span>
          {uiText(item.label)}
        </button>
      ))}
    </div>,
    document.body,
  );
}
