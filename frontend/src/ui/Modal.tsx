import { X } from "lucide-react";
import { useEffect, useId, useRef, type ReactNode } from "react";
import { uiText } from "../i18n/uiText";

export interface ModalProps {
  title: string;
  onClose: () => void;
  // A dialog that must not be dismissed while its action runs.
  closable?: boolean;
  children: ReactNode;
  footer?: ReactNode;
  wide?: boolean;
  className?: string;
}

// One modal dialog: Escape and the close button dismiss it, the focus starts inside and stays
// there, and returns to where it was when the dialog closes.
export function Modal({ title, onClose, closable = true, children, footer, wide, className }: ModalProps) {
  const titleId = useId();
  const panel = useRef<HTMLDivElement>(null);
  const closing = useRef({ onClose, closable });
  closing.current = { onClose, closable };

  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const root = panel.current;
    if (root) focusFirstField(root);
    // Back to the control that opened the dialog; when that is gone or disabled, into the dialog
    // still open beneath (the folders dialog under its path prompt), never onto the page body.
    return () => {
      if (before?.isConnected) before.focus?.();
      if (document.activeElement !== before) {
        const beneath = topmostDialog();
        if (beneath && !beneath.contains(document.activeElement)) focusFirstField(beneath);
      }
    };
  }, []);

  useEffect(() => {
    const root = panel.current;
    if (!root) return;
    // A focused control that goes away (a form swapped for its progress and back, a button
    // disabled while it works) drops the focus on the page body: take it back into the dialog.
    let frame = 0;
    const reclaim = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        if (focusOnBody() && topmostDialog() === root) focusFirstField(root);
      });
    };
    const observer = new MutationObserver(reclaim);
    observer.observe(root, {
      childList: true,
      subtree: true,
      attributes: true,
      attributeFilter: ["disabled", "hidden", "inert"],
    });
    // Keys pressed while the focus is nowhere still belong to the open dialog.
    const onKey = (event: KeyboardEvent) => {
      if (!focusOnBody() || topmostDialog() !== root || event.defaultPrevented) return;
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        if (closing.current.closable) closing.current.onClose();
      } else if (event.key === "Tab") {
        event.preventDefault();
        const focusable = focusableIn(root);
        (event.shiftKey ? focusable.at(-1) : focusable[0])?.focus();
      }
    };
    document.addEventListener("keydown", onKey, true);
    return () => {
      cancelAnimationFrame(frame);
      observer.disconnect();
      document.removeEventListener("keydown", onKey, true);
    };
  }, []);

  const onKeyDown = (event: React.KeyboardEvent) => {
    if (event.key === "Escape" && closable) {
      event.stopPropagation();
      onClose();
      return;
    }
    if (event.key !== "Tab" || !panel.current) return;
    // Tab and Shift+Tab cycle through the dialog's own controls and never leave it.
    event.preventDefault();
    const focusable = focusableIn(panel.current);
    if (focusable.length === 0) return;
    const index = focusable.indexOf(document.activeElement as HTMLElement);
    const step = event.shiftKey ? -1 : 1;
    let next = index < 0 ? (event.shiftKey ? focusable.length - 1 : 0) : index + step;
    // A control that is not shown takes no focus; the next one is tried.
    for (let tries = 0; tries < focusable.length; tries++, next += step) {
      const candidate = focusable[(next + focusable.length) % focusable.length]!;
      candidate.focus();
      if (document.activeElement === candidate) return;
    }
  };

  return (
    <div
      className="modal-backdrop"
      onMouseDown={(event) => event.target === event.currentTarget && closable && onClose()}
    >
      <div
        ref={panel}
        className={["modal", wide ? "modal-wide" : "", className ?? ""].join(" ").trim()}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        <header className="modal-header">
          <h2 id={titleId}>{title}</h2>
          <button
            type="button"
            className="icon-button modal-close"
            aria-label={uiText("close")}
            title={uiText("close")}
            onClick={onClose}
            disabled={!closable}
          >
            <X size={16} aria-hidden="true" />
          </button>
        </header>
        <div className="modal-body">{children}</div>
        {footer && <footer className="modal-footer">{footer}</footer>}
      </div>
    </div>
  );
}

const FOCUSABLE =
  "button, input, textarea, select, a[href], [contenteditable=''], [contenteditable='true'], [tabindex]:not([tabindex='-1'])";

function focusOnBody(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body || active === document.documentElement;
}

// The open dialog drawn last, which is the one on top.
function topmostDialog(): HTMLElement | null {
  const open = document.querySelectorAll<HTMLElement>(".modal[aria-modal='true']");
  return open.length > 0 ? open[open.length - 1]! : null;
}

// The field a dialog starts in: the one marked for it, else its first enabled control other than
// its close button, else the dialog itself.
function focusFirstField(root: HTMLElement): void {
  const marked = root.querySelector<HTMLElement>("[data-autofocus]:not([disabled])");
  const controls = focusableIn(root).filter((element) => element.matches("input, textarea, select, button"));
  const candidates = [marked, ...controls.filter((element) => !element.matches(".modal-close")), root];
  for (const candidate of candidates) {
    if (!candidate) continue;
    candidate.focus();
    if (document.activeElement === candidate) return;
  }
}

// The controls that Tab can reach inside `root`, in document order.
export function focusableIn(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (element) => !element.hasAttribute("disabled") && !element.closest("[hidden], [inert]"),
  );
}

export function Spinner() {
  return <span className="spinner" aria-hidden="true" />;
}
