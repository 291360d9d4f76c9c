// Sharing a project by link: the edit permission, the link created for it, and copying it.

import { Copy, Link } from "lucide-react";
import { useState } from "react";
import { describeError } from "../i18n/describeError";
import { projectTitle, uiText } from "../i18n/uiText";
import { Modal } from "../ui/Modal";

export function ShareDialog({
  title,
  onCreate,
  onClose,
}: {
  title: string;
  // Creates the link and answers the address to hand out.
  onCreate: (canEdit: boolean) => Promise<string>;
  onClose: () => void;
}) {
  const [canEdit, setCanEdit] = useState(false);
  const [url, setUrl] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const create = async () => {
    setRunning(true);
    setError(null);
    try {
      setUrl(await onCreate(canEdit));
    } catch (failure) {
      setError(describeError(failure));
    } finally {
      setRunning(false);
    }
  };
  const copy = async (link: string) => {
    setError(null);
    try {
      await navigator.clipboard.writeText(link);
      setCopied(true);
    } catch {
      setError(uiText("copyMapFailed"));
    }
  };

  return (
    <Modal
      title={uiText("shareMap")}
      className="share-dialog"
      onClose={onClose}
      closable={!running}
      footer={
        <>
          <button type="button" className="button" onClick={onClose} disabled={running}>
            {uiText("close")}
          </button>
          {url === null ? (
            <button type="button" className="button button-accent" onClick={() => void create()} disabled={running}>
              <Link size={15} aria-hidden="true" />
              {uiText("createLink")}
            </button>
          ) : (
            <button type="button" className="button button-accent" onClick={() => void copy(url)} disabled={running}>
              <Copy size={15} aria-hidden="true" />
              {copied ? uiText("linkCopied") : uiText("copyProjectLink")}
            </button>
          )}
        </>
      }
    >
      <p className="share-title">{projectTitle(title)}</p>
      <label className="checkbox-row">
        <input
          type="checkbox"
          checked={canEdit}
          disabled={running}
          onChange={(event) => {
            setCanEdit(event.target.checked);
            setUrl(null);
            setCopied(false);
          }}
        />
        {uiText("allowEditing")}
      </label>
      {url !== null && (
        <label className="field">
          <span>{uiText("projectLinkField")}</span>
          <input type="text" readOnly value={url} onFocus={(event) => event.target.select()} />
        </label>
      )}
      {error !== null && (
        <p className="dialog-error" role="alert">
          {error}
        </p>
      )}
    </Modal>
  );
}
