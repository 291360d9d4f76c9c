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

  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const first =
      panel.current?.querySelector<HTMLElement>("[data-autofocus]") ??
      panel.current?.querySelector<HTMLElement>("input, textarea, select, button:not(.modal-close)");
    (first ?? panel.current)?.focus();
    // Back to the control that opened the dialog, when it is still on the page.
    return () => {
      if (before?.isConnected) before.focus?.();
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

// The controls that Tab can reach inside `root`, in document order.
export function focusableIn(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (element) => !element.hasAttribute("disabled") && !element.closest("[hidden], [inert]"),
  );
}

export function Spinner() {
  return <span className="spinner" aria-hidden="true" />;
}
