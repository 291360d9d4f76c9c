// The side panel about the focused card: where it leads, the code it cites, the project's folders,
// the user's own prompts for it and its actions.

import { FileCode, Folder, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import type { BackendClient } from "../../backend";
import type { Card, CardPrompt, ProjectFolder, ProjectView } from "../../backend/types";
import { uiText, type TextKey } from "../../i18n/uiText";
import { LayerIcon } from "../../icons/layerIcons";
import { Modal } from "../../ui/Modal";
import { displayTitle } from "../cardText";
import { connectionsOf, stepCandidates } from "./cardLinksOf";
import { buildHierarchy } from "../layout";

// At this window width or less the panel covers the map, so choosing a card closes it.
export const NARROW_WINDOW = 1149;

export interface CardDetailsPanelProps {
  view: ProjectView;
  card: Card;
  folders: readonly ProjectFolder[];
  editable: boolean;
  aiConnected: boolean;
  busy: boolean;
  // The card's stored prompts, or null when there are none to show.
  prompts: readonly CardPrompt[] | null;
  onOpenCard(cardId: string): void;
  onOpenSource(index: number): void;
  onOpenFolders(): void;
  onStepOrder(): void;
  onPrompts(): void;
  onHistory?(): void;
  onRegenerateOptions?(): void;
  onClose(): void;
}

function fileName(path: string): string {
  return path.split(/[\\/]/).at(-1) || path;
}

export function CardDetailsPanel(props: CardDetailsPanelProps) {
  const { view, card, folders, editable, aiConnected, busy, prompts, onClose } = props;
  const project = view.project;
  const connections = connectionsOf(project, card);
  const sources = card.sources ?? [];
  const showStepOrder =
    editable &&
    ((card.sequence?.length ?? 0) > 0 || stepCandidates(project, card, buildHierarchy(project, true)).length > 1);

  // Escape closes the panel and nothing else: it is taken before the canvas sees it (which would
  // clear the focus and fit the map), unless a dialog, menu or tool form over the page has it.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented) return;
      if (
        document.querySelector("[aria-modal='true']") ||
        (event.target instanceof Element && event.target.closest("[role='menu'], [role='dialog'], .map-floating"))
      )
        return;
      event.preventDefault();
      onClose();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [onClose]);

  const open = (id: string) => {
    props.onOpenCard(id);
    if (window.innerWidth <= NARROW_WINDOW) onClose();
  };

  return (
    <aside className="details-panel" aria-label={uiText("cardDetails")}>
      <header className="details-header">
        <h2>{uiText("cardDetails")}</h2>
        <button
          type="button"
          className="icon-button"
          onClick={onClose}
          aria-label={uiText("closeDetails")}
          title={uiText("closeDetails")}
        >
          <X size={16} aria-hidden="true" />
        </button>
      </header>
      <p className="details-card">
        <LayerIcon name={card.layerIcon} />
        <span>{displayTitle(card)}</span>
      </p>

      <section aria-labelledby="details-connections">
        <h3 id="details-connections">
          {uiText("connections")} <span className="count">{connections.length}</span>
        </h3>
        {connections.length === 0 ? (
          <p className="muted small">{uiText("noConnections")}</p>
        ) : (
          <ul className="details-list">
            {connections.map((other) => (
              <li key={other.id}>
                <button type="button" className="details-row" onClick={() => open(other.id)}>
                  <LayerIcon name={other.layerIcon} />
                  <span>{displayTitle(other)}</span>
                </button>
              </li>
            ))}
          </ul>
        )}
        <div className="details-buttons">
          {props.onHistory && (
            <button type="button" className="button button-quiet" onClick={props.onHistory}>
              {uiText("cardHistory")}
            </button>
          )}
          {showStepOrder && (
            <button type="button" className="button button-quiet" disabled={busy} onClick={props.onStepOrder}>
              {uiText("stepOrder")}
            </button>
          )}
        </div>
      </section>

      <section aria-labelledby="details-sources">
        <h3 id="details-sources">
          {uiText("sourceFiles")} <span className="count">{sources.length}</span>
        </h3>
        {sources.length === 0 ? (
          <p className="muted small">{uiText("noSourceLinks")}</p>
        ) : (
          <ul className="details-list">
            {sources.map((source, index) => (
              <li key={`${source.path}:${index}`}>
                <button
                  type="button"
                  className="details-row"
                  title={source.path}
                  onClick={() => props.onOpenSource(index)}
                >
                  <FileCode size={15} aria-hidden="true" />
                  <span className="mono">{fileName(source.path)}</span>
                  {source.startLine != null && (
                    <span className="muted small">
                      {uiText("sourceLines", source.startLine, source.endLine ?? source.startLine)}
                    </span>
                  )}
                </button>
              </li>
            ))}
          </ul>
        )}
        <button type="button" className="button button-quiet" onClick={props.onOpenFolders}>
          <Folder size={15} aria-hidden="true" />
          {uiText("projectFolders")}
        </button>
        {folders.length > 0 && (
          <ul className="details-folders muted small mono">
            {folders.map((folder) => (
              <li key={folder.id}>{folder.path}</li>
            ))}
          </ul>
        )}
      </section>

      {prompts !== null && prompts.length > 0 && (
        <section>
          <button type="button" className="button button-quiet" onClick={props.onPrompts}>
            {uiText("myPrompts")} <span className="count">{prompts.length}</span>
          </button>
        </section>
      )}

      {aiConnected && editable && props.onRegenerateOptions && (
        <section aria-labelledby="details-actions">
          <h3 id="details-actions">{uiText("cardActions")}</h3>
          <button type="button" className="button" disabled={busy} onClick={props.onRegenerateOptions}>
            {uiText("regenerationOptions")}
          </button>
        </section>
      )}
    </aside>
  );
}

const PROMPT_KINDS: Record<CardPrompt["kind"], TextKey> = {
  research: "promptResearch",
  question: "promptQuestion",
  regeneration: "promptRegeneration",
};

export function CardPromptsDialog({
  card,
  prompts,
  onClose,
}: {
  card: Card;
  prompts: readonly CardPrompt[];
  onClose(): void;
}) {
  return (
    <Modal title={uiText("myPrompts")} onClose={onClose}>
      <p className="details-card">{displayTitle(card)}</p>
      {prompts.map((prompt) => (
        <section key={prompt.id} className="prompt-box">
          <h3>{uiText(PROMPT_KINDS[prompt.kind])}</h3>
          <p className="prompt-text">{prompt.text}</p>
        </section>
      ))}
    </Modal>
  );
}

// The focused card's stored prompts, asked for whenever the project or the card changes; none
// for a project that holds only its first placeholder card. A failure goes to `fail`.
export function useCardPrompts(
  backend: BackendClient,
  projectId: string | null,
  cardId: string | null,
  placeholder: boolean,
  fail: (error: unknown) => void,
): CardPrompt[] | null {
  const [prompts, setPrompts] = useState<{ key: string; list: CardPrompt[] } | null>(null);
  const key = projectId !== null && cardId !== null && !placeholder ? `${projectId}\n${cardId}` : null;
  // The latest handler, so that a caller's new one does not ask for the prompts again.
  const failRef = useRef(fail);
  failRef.current = fail;
  useEffect(() => {
    if (projectId === null || cardId === null || placeholder) return;
    const asked = `${projectId}\n${cardId}`;
    let live = true;
    backend.cardPrompts(projectId, cardId).then(
      (list) => live && setPrompts({ key: asked, list }),
      (error) => {
        if (!live) return;
        setPrompts(null);
        failRef.current(error);
      },
    );
    return () => {
      live = false;
    };
  }, [backend, projectId, cardId, placeholder]);
  return prompts !== null && prompts.key === key ? prompts.list : null;
}
