import { uiText } from "../i18n/uiText";
import { Modal } from "../ui/Modal";

// The document drafts of a project; this device keeps none yet.
export default function DocumentDrafts({ onClose }: { onClose: () => void }) {
  return (
    <Modal title={uiText("actionDocumentDrafts")} onClose={onClose}>
      <p className="muted">{uiText("documentDraftsEmpty")}</p>
    </Modal>
  );
}
