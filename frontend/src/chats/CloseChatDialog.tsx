// Closing a chat tab that would lose something asks first: its conversation (which the recently
// closed list can bring back) or its unsent draft.

import { uiText } from "../i18n/uiText";
import { Modal } from "../ui/Modal";

export interface CloseChatQuestion {
  // The tab's title as it shows.
  title: string;
  conversation: boolean;
  draft: boolean;
  // Closes the tab after all.
  confirm: () => void;
}

export function CloseChatDialog({ question, onClose }: { question: CloseChatQuestion; onClose: () => void }) {
  return (
    <Modal
      title={uiText("closeTabQuestion", question.title)}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="button" onClick={onClose}>
            {uiText("cancel")}
          </button>
          <button
            type="button"
            className="button button-danger"
            onClick={() => {
              onClose();
              question.confirm();
            }}
          >
            {uiText("closeTab")}
          </button>
        </>
      }
    >
      {question.conversation && <p>{uiText("closeTabRestoreHint")}</p>}
      {question.draft && <p>{uiText("closeTabDraftHint")}</p>}
    </Modal>
  );
}
