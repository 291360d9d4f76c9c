// The dialogs of the library's project actions: rename, remove and export.

import { useState } from "react";
import type { ProjectView } from "../backend/types";
import { describeError } from "../i18n/describeError";
import { projectTitle, uiText } from "../i18n/uiText";
import { Modal } from "../ui/Modal";

export const PROJECT_TITLE_LIMIT = 160;

// A failure stays inside the dialog that started it; the dialog keeps its fields.
function useDialogAction() {
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const run = async (action: () => Promise<void>) => {
    setError(null);
    setRunning(true);
    try {
      await action();
    } catch (failure) {
      setError(describeError(failure));
    } finally {
      setRunning(false);
    }
  };
  return { error, running, run };
}

function DialogError({ error }: { error: string | null }) {
  return error === null ? null : (
    <p className="dialog-error" role="alert">
      {error}
    </p>
  );
}

export function RenameDialog({
  title,
  disabled,
  onRename,
  onClose,
}: {
  title: string;
  disabled: boolean;
  onRename: (title: string) => Promise<void>;
  onClose: () => void;
}) {
  const [text, setText] = useState(projectTitle(title));
  const { error, running, run } = useDialogAction();
  const trimmed = text.trim();
  const submit = () => {
    if (trimmed !== "" && !disabled && !running) void run(() => onRename(trimmed));
  };
  return (
    <Modal
      title={uiText("renameProject")}
      onClose={onClose}
      closable={!running}
      footer={
        <>
          <button type="button" className="button" onClick={onClose} disabled={running}>
            {uiText("cancel")}
          </button>
          <button
            type="submit"
            form="rename-project"
            className="button button-primary"
            disabled={trimmed === "" || disabled || running}
          >
            {uiText("save")}
          </button>
        </>
      }
    >
      <form
        id="rename-project"
        className="field-stack"
        onSubmit={(event) => {
          event.preventDefault();
          submit();
        }}
      >
        <label className="field">
          <span className="field-label">{uiText("projectName")}</span>
          <input
            data-autofocus
            className="input"
            value={text}
            required
            maxLength={PROJECT_TITLE_LIMIT}
            onChange={(event) => setText(event.target.value)}
            onFocus={(event) => event.target.select()}
          />
        </label>
        <DialogError error={error} />
      </form>
    </Modal>
  );
}

export function RemoveDialog({
  title,
  disabled,
  onRemove,
  onClose,
}: {
  title: string;
  disabled: boolean;
  onRemove: () => Promise<void>;
  onClose: () => void;
}) {
  const { error, running, run } = useDialogAction();
  return (
    <Modal
      title={uiText("removeProject")}
      onClose={onClose}
      closable={!running}
      footer={
        <>
          <button type="button" className="button" onClick={onClose} disabled={running} data-autofocus>
            {uiText("cancel")}
          </button>
          <button
            type="button"
            className="button button-danger"
            disabled={disabled || running}
            onClick={() => void run(onRemove)}
          >
            {uiText("actionRemove")}
          </button>
        </>
      }
    >
      <p className="dialog-text">{uiText("removeProjectQuestion", projectTitle(title))}</p>
      <DialogError error={error} />
    </Modal>
  );
}

export interface ExportSource {
  key: string;
  label: string;
}

// The distinct sources of a project's cards, keyed by folder id, ":" and path (the path alone in
// the primary folder) and labelled with the folder's name when the project has several folders
// or the source names one; sorted by label.
export function exportSources(view: ProjectView): ExportSource[] {
  const names = new Map(view.folders.map((folder) => [folder.id, folder.name]));
  const several = view.folders.length > 1;
  const found = new Map<string, string>();
  for (const card of view.project.cards) {
    for (const source of card.sources ?? []) {
      const folderId = source.folderId && source.folderId !== "primary" ? source.folderId : null;
      const key = folderId === null ? source.path : `${folderId}:${source.path}`;
      if (found.has(key)) continue;
      const folderName = names.get(source.folderId ?? "primary") ?? source.folderId ?? null;
      const label = (several || source.folderId) && folderName !== null ? `${folderName}/${source.path}` : source.path;
      found.set(key, label);
    }
  }
  return [...found]
    .map(([key, label]) => ({ key, label }))
    .sort((a, b) => (a.label < b.label ? -1 : a.label > b.label ? 1 : 0));
}

export function ExportDialog({
  view,
  disabled,
  onExport,
  onClose,
}: {
  view: ProjectView;
  disabled: boolean;
  onExport: (includedPaths: string[]) => Promise<boolean>;
  onClose: () => void;
}) {
  const sources = exportSources(view);
  const [checked, setChecked] = useState<ReadonlySet<string>>(new Set());
  const { error, running, run } = useDialogAction();
  const toggle = (key: string) =>
    setChecked((previous) => {
      const next = new Set(previous);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      return next;
    });
  return (
    <Modal
      title={uiText("exportMap")}
      onClose={onClose}
      closable={!running}
      footer={
        <>
          <button type="button" className="button" onClick={onClose} disabled={running}>
            {uiText("cancel")}
          </button>
          <button
            type="button"
            className="button button-primary"
            data-autofocus
            disabled={disabled || running}
            onClick={() =>
              void run(async () => {
                await onExport(sources.filter((source) => checked.has(source.key)).map((source) => source.key));
              })
            }
          >
            {uiText("saveJson")}
          </button>
        </>
      }
    >
      <p className="dialog-project-title">{projectTitle(view.project.title)}</p>
      {sources.length > 0 && (
        <fieldset className="check-list">
          <legend className="field-label">{uiText("includeCodeExcerpts")}</legend>
          {sources.map((source) => (
            <label key={source.key} className="check-row">
              <input type="checkbox" checked={checked.has(source.key)} onChange={() => toggle(source.key)} />
              <span className="check-label mono">{source.label}</span>
            </label>
          ))}
        </fieldset>
      )}
      <DialogError error={error} />
    </Modal>
  );
}

export function EmptyLibrary({
  busy,
  onNewProject,
  onOpenExample,
}: {
  busy: boolean;
  onNewProject: () => void;
  onOpenExample: () => void;
}) {
  return (
    <section className="empty-library" aria-labelledby="empty-library-heading">
      <h2 id="empty-library-heading">{uiText("projectLibrary")}</h2>
      <p>{uiText("emptyLibraryHint")}</p>
      <div className="button-row">
        <button type="button" className="button" onClick={onNewProject} disabled={busy}>
          {uiText("newProject")}
        </button>
        <button type="button" className="button button-primary" onClick={onOpenExample} disabled={busy}>
          {uiText("openExample")}
        </button>
      </div>
    </section>
  );
}
