// The card versions a sync found in conflict, side by side: the open project's card and the
// other version, for the user to choose one per conflict.

import { useEffect } from "react";
import type { Project } from "../backend/types";
import { translateMessage } from "../i18n/translateMessage";
import { uiText } from "../i18n/uiText";
import { Markdown } from "../app/lazyParts";
import { Modal } from "../ui/Modal";
import type { CardConflict } from "./mapSync";

export function ConflictsDialog({
  project,
  conflicts,
  disabled,
  onChoose,
  onClose,
}: {
  project: Project;
  conflicts: readonly CardConflict[];
  disabled: boolean;
  onChoose: (conflictId: string, alternative: boolean) => void;
  onClose: () => void;
}) {
  const cards = new Map(project.cards.map((card) => [card.id, card]));
  // The block of a chosen version goes with its buttons; the focus stays in the dialog, so
  // Escape still closes it.
  useEffect(() => {
    if (document.activeElement === document.body) document.querySelector<HTMLElement>(".conflicts-dialog")?.focus();
  }, [conflicts]);
  return (
    <Modal title={uiText("cardVersions")} className="conflicts-dialog" wide onClose={onClose}>
      {conflicts.map((conflict) => (
        <section key={conflict.id} className="conflict-block" aria-label={translateMessage(conflict.label)}>
          <strong className="conflict-label">{translateMessage(conflict.label)}</strong>
          {conflict.cards.map(([cardId, other]) => {
            const current = cards.get(cardId);
            return (
              <div key={cardId} className="conflict-versions">
                <div className="conflict-version">
                  <h3>{uiText("currentVersion")}</h3>
                  {current ? <Markdown text={current.body} /> : <p>{uiText("cardIsMissing")}</p>}
                </div>
                <div className="conflict-version">
                  <h3>{uiText("alternativeVersion")}</h3>
                  {other ? <Markdown text={other.body} /> : <p>{uiText("cardWasDeleted")}</p>}
                </div>
              </div>
            );
          })}
          {conflict.headerTitle !== null && <p>{uiText("titleInAlternative", conflict.headerTitle)}</p>}
          <div className="conflict-actions">
            <button type="button" className="button" disabled={disabled} onClick={() => onChoose(conflict.id, false)}>
              {uiText("keepCurrentVersion")}
            </button>
            <button
              type="button"
              className="button button-accent"
              disabled={disabled}
              onClick={() => onChoose(conflict.id, true)}
            >
              {uiText("chooseAlternative")}
            </button>
          </div>
        </section>
      ))}
    </Modal>
  );
}

// A shared scheme and its local copy both changed: the user keeps one side.
export function LinkConflictDialog({
  busy,
  onChoose,
  onClose,
}: {
  busy: boolean;
  onChoose: (mode: "shared" | "local") => void;
  onClose: () => void;
}) {
  return (
    <Modal
      title={uiText("projectLinkField")}
      className="link-conflict-dialog"
      onClose={onClose}
      closable={!busy}
      footer={
        <>
          <button type="button" className="button" disabled={busy} onClick={() => onChoose("shared")}>
            {uiText("useSharedVersion")}
          </button>
          <button type="button" className="button button-accent" disabled={busy} onClick={() => onChoose("local")}>
            {uiText("publishMyVersion")}
          </button>
        </>
      }
    >
      <p>{uiText("sharedSchemeConflict")}</p>
    </Modal>
  );
}
