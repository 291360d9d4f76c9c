// The document drafts of a project, newest first; choosing one opens its cards' document.

import { useMemo } from "react";
import { currentLanguage } from "../i18n/language";
import { cardCount, formatDateTime, projectTitle, uiText } from "../i18n/uiText";
import { Modal } from "../ui/Modal";
import { parseDraftKey, type DraftStore } from "./drafts";
import { FormatIcon, formatInfo } from "./formats";

export interface DocumentDraftsProps {
  drafts: DraftStore;
  projectId: string;
  projectTitle: string;
  onOpen: (cardIds: string[]) => void;
  onClose: () => void;
}

export default function DocumentDrafts(props: DocumentDraftsProps) {
  const list = useMemo(() => props.drafts.forProject(props.projectId), [props.drafts, props.projectId]);
  const language = currentLanguage();
  const fallback = projectTitle(props.projectTitle);
  return (
    <Modal title={uiText("actionDocumentDrafts")} onClose={props.onClose}>
      <p className="document-drafts-project">{fallback}</p>
      {list.length === 0 ? (
        <p className="muted">{uiText("documentDraftsEmpty")}</p>
      ) : (
        <ul className="document-drafts">
          {list.map((draft) => {
            const cardIds = parseDraftKey(draft.key)?.cardIds ?? [];
            const details = [
              uiText(formatInfo(draft.format).name),
              cardCount(language, cardIds.length),
              formatDateTime(language, draft.updatedAt),
            ].join(" · ");
            return (
              <li key={draft.key}>
                <button type="button" className="document-draft" onClick={() => props.onOpen(cardIds)}>
                  <FormatIcon format={draft.format} />
                  <span className="document-draft-title">{draft.draft.title.trim() || fallback}</span>
                  <span className="muted small">{details}</span>
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </Modal>
  );
}
