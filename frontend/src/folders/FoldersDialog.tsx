import { FolderOpen, FolderPlus, Unlink } from "lucide-react";
import { useState } from "react";
import type { ProjectFolder } from "../backend/types";
import { describeError } from "../i18n/describeError";
import { uiText } from "../i18n/uiText";
import { Modal } from "../ui/Modal";
import {
  NOTES_LIMIT,
  TASK_BUTTONS,
  taskMessage,
  taskScope,
  type FolderDraft,
  type FolderTask,
  type MapAssistScope,
} from "./folderTasks";

export interface FoldersDialogProps {
  folders: ProjectFolder[];
  // Only the chat's folder scope is chosen here.
  scopeOnly: boolean;
  // Selected branches to link, with their display titles.
  branches: Array<{ id: string; title: string }>;
  editable: boolean;
  canAttach: boolean;
  aiConnected: boolean;
  // Another operation runs.
  busy: boolean;
  initialChecked: string[];
  initialDraft: FolderDraft | null;
  // Answers the ids of the folders it added.
  onAttach: () => Promise<string[]>;
  onDetach: (folderId: string) => Promise<void>;
  onSubmit: (message: string, scope: MapAssistScope) => Promise<void>;
  onApplyScope: (folderIds: string[]) => void;
  onDraftChange: (draft: FolderDraft) => void;
  onConnectAi: () => void;
  onClose: () => void;
}

export function FoldersDialog(props: FoldersDialogProps) {
  const { folders, scopeOnly, branches, editable, canAttach, aiConnected, busy } = props;
  const linking = branches.length > 0;
  const [checked, setChecked] = useState<string[]>(props.initialChecked);
  const [task, setTask] = useState<FolderTask>(linking ? "linking" : (props.initialDraft?.task ?? "study"));
  const [notes, setNotes] = useState(props.initialDraft?.notes ?? "");
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState<"attach" | "detach" | "submit" | null>(null);

  const ids = folders.map((folder) => folder.id);
  const checkedKnown = checked.filter((id) => ids.includes(id));
  const remember = (next: Partial<FolderDraft>) =>
    props.onDraftChange({ task, notes, folderIds: checkedKnown, ...next });
  const setChecks = (next: string[]) => {
    setChecked(next);
    remember({ folderIds: next });
  };
  const toggle = (id: string) =>
    setChecks(
      checkedKnown.includes(id)
        ? checkedKnown.filter((other) => other !== id)
        : ids.filter((other) => other === id || checkedKnown.includes(other)),
    );

  const title = scopeOnly ? uiText("foldersForAi") : linking ? uiText("linkBranchesWithAi") : uiText("projectFolders");
  const showTask = !scopeOnly && editable && (folders.length > 0 || linking);
  const questionNeeded = task === "study";
  const canSubmit =
    editable &&
    !busy &&
    running === null &&
    (checkedKnown.length > 0 || linking) &&
    (!questionNeeded || notes.trim() !== "");

  const attempt = async (kind: "attach" | "detach" | "submit", action: () => Promise<void>) => {
    setError(null);
    setRunning(kind);
    try {
      await action();
    } catch (failure) {
      setError(describeError(failure));
    } finally {
      setRunning(null);
    }
  };

  const attach = () =>
    attempt("attach", async () => {
      const added = await props.onAttach();
      if (added.length > 0 && (checkedKnown.length === 0 || linking))
        setChecks([...new Set([...checkedKnown, ...added])]);
    });

  const submit = () => {
    if (!aiConnected) {
      props.onConnectAi();
      return;
    }
    if (!canSubmit) return;
    void attempt("submit", async () => {
      await props.onSubmit(
        taskMessage(task, notes),
        taskScope(
          task,
          checkedKnown,
          branches.map((branch) => branch.id),
        ),
      );
      setNotes("");
      remember({ notes: "" });
    });
  };

  const submitLabel = !aiConnected
    ? uiText("connectAi")
    : linking
      ? uiText("linkBranchesWithAi")
      : task === "study"
        ? uiText("sendQuestion")
        : uiText("buildWithAi");
  const hint = linking
    ? uiText("taskHintLinking")
    : task === "study"
      ? uiText("taskHintStudy")
      : uiText("taskHintFocus");

  return (
    <Modal
      title={title}
      onClose={props.onClose}
      closable={running === null}
      wide
      footer={
        scopeOnly ? (
          <button
            type="button"
            className="button button-primary"
            disabled={checkedKnown.length === 0}
            onClick={() => props.onApplyScope(checkedKnown)}
          >
            {uiText("applyToChat")}
          </button>
        ) : showTask ? (
          <>
            {running === "submit" && (
              <span className="dialog-status" role="status">
                {uiText("workingOnMapRequest")}
              </span>
            )}
            <button
              type="button"
              className="button button-primary"
              disabled={aiConnected ? !canSubmit : busy}
              onClick={submit}
            >
              {submitLabel}
            </button>
          </>
        ) : null
      }
    >
      <div
        className="folders-dialog"
        onKeyDown={(event) => {
          if (event.altKey && /^[1-9]$/.test(event.key)) {
            const folder = folders[Number(event.key) - 1];
            if (folder) {
              event.preventDefault();
              setChecks([folder.id]);
            }
          } else if (event.key === "Enter" && (event.ctrlKey || event.metaKey) && showTask) {
            event.preventDefault();
            submit();
          }
        }}
      >
        {linking && (
          <section className="dialog-section">
            <h3 className="field-label">{uiText("selectedBranches")}</h3>
            <ul className="branch-list">
              {branches.map((branch) => (
                <li key={branch.id}>{branch.title}</li>
              ))}
            </ul>
          </section>
        )}
        <section className="dialog-section">
          {folders.length > 1 && (
            <div className="folder-summary">
              <span>{uiText("selectedOfTotal", checkedKnown.length, folders.length)}</span>
              <button
                type="button"
                className="link-button"
                onClick={() => setChecks(checkedKnown.length === folders.length ? [] : ids)}
              >
                {checkedKnown.length === folders.length ? uiText("clearFolderSelection") : uiText("selectAllFolders")}
              </button>
            </div>
          )}
          {folders.length === 0 ? (
            <p className="muted">{uiText("noFoldersYet")}</p>
          ) : (
            <ul className="folder-list">
              {folders.map((folder, index) => (
                <li key={folder.id} className="folder-row">
                  <label className="folder-check">
                    <input
                      type="checkbox"
                      checked={checkedKnown.includes(folder.id)}
                      onChange={() => toggle(folder.id)}
                    />
                    <FolderOpen size={16} aria-hidden="true" />
                    <span className="folder-text">
                      <span className="folder-name">{folder.name}</span>
                      <span className="folder-path mono">{folder.path}</span>
                    </span>
                  </label>
                  {folders.length > 1 && (
                    <button
                      type="button"
                      className="link-button"
                      title={uiText("useOnlyFolder", folder.name)}
                      aria-keyshortcuts={index < 9 ? `Alt+${index + 1}` : undefined}
                      onClick={() => setChecks([folder.id])}
                    >
                      {uiText("onlyThisFolder")}
                    </button>
                  )}
                  {canAttach && (
                    <button
                      type="button"
                      className="icon-button"
                      aria-label={uiText("detachFolder", folder.name)}
                      title={uiText("detachFolder", folder.name)}
                      disabled={busy || running !== null}
                      onClick={() => void attempt("detach", () => props.onDetach(folder.id))}
                    >
                      <Unlink size={15} aria-hidden="true" />
                    </button>
                  )}
                </li>
              ))}
            </ul>
          )}
          {canAttach && (
            <button type="button" className="button" onClick={() => void attach()} disabled={busy || running !== null}>
              <FolderPlus size={15} aria-hidden="true" />
              {uiText("attachFolders")}
            </button>
          )}
        </section>
        {showTask && (
          <section className="dialog-section">
            {!linking && (
              <div className="task-choice" role="radiogroup" aria-label={uiText("aiTask")}>
                <span className="field-label">{uiText("aiTask")}</span>
                <div className="segmented">
                  {TASK_BUTTONS.map((button) => (
                    <button
                      key={button.task}
                      type="button"
                      role="radio"
                      aria-checked={task === button.task}
                      className={task === button.task ? "segment segment-on" : "segment"}
                      onClick={() => {
                        setTask(button.task);
                        remember({ task: button.task });
                      }}
                    >
                      {uiText(button.label)}
                    </button>
                  ))}
                </div>
              </div>
            )}
            <label className="field">
              <span className="field-label">
                {task === "study" ? uiText("taskQuestion") : uiText("taskClarification")}
              </span>
              <textarea
                className="input"
                rows={4}
                maxLength={NOTES_LIMIT}
                value={notes}
                placeholder={hint}
                onChange={(event) => {
                  setNotes(event.target.value);
                  remember({ notes: event.target.value });
                }}
              />
            </label>
          </section>
        )}
        {error !== null && (
          <p className="dialog-error" role="alert">
            {error}
          </p>
        )}
      </div>
    </Modal>
  );
}
