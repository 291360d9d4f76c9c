import { X } from "lucide-react";
import { useEffect } from "react";
import type { Card } from "../backend/types";
import { uiText } from "../i18n/uiText";

// The sources of the card in focus, loaded as a module of its own on first use.
export default function SourcesPanel({ card, onClose }: { card: Card | null; onClose: () => void }) {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => event.key === "Escape" && onClose();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  const sources = card?.sources ?? [];
  return (
    <aside className="sources-panel" aria-label={uiText("sourcesPanel")}>
      <header className="sources-header">
        <h2>{uiText("sourcesPanel")}</h2>
        <button
          type="button"
          className="icon-button"
          onClick={onClose}
          aria-label={uiText("close")}
          title={uiText("close")}
        >
          <X size={16} aria-hidden="true" />
        </button>
      </header>
      {sources.length === 0 ? (
        <p className="muted">{uiText("sourcesNone")}</p>
      ) : (
        <ul className="source-list">
          {sources.map((source, index) => (
            <li key={`${source.folderId ?? ""}:${source.path}:${index}`} className="source-item">
              <p className="source-path mono">
                {source.path}
                {source.startLine != null && (
                  <span className="muted">
                    :{source.startLine}
                    {source.endLine != null && source.endLine !== source.startLine ? `–${source.endLine}` : ""}
                  </span>
                )}
              </p>
              {source.excerpt && <pre className="source-excerpt">{source.excerpt}</pre>}
            </li>
          ))}
        </ul>
      )}
    </aside>
  );
}
