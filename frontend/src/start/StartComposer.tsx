import { FolderOpen, Send, Sparkles } from "lucide-react";
import { useEffect, useId, useMemo, useState } from "react";
import type { ProjectFolder } from "../backend/types";
import { uiText } from "../i18n/uiText";
import { NOTICE_AVOID } from "../notice/NoticeBar";

export const FOLDER_SEARCH_FROM = 9;

export interface StartComposerProps {
  folders: ProjectFolder[];
  aiConnected: boolean;
  disabled: boolean;
  onSend: (question: string, folderIds: string[]) => void;
  onConnectAi: () => void;
}

// The first question of a project: what the user wants to study, with the folders the AI may
// read when there are several.
export function StartComposer({ folders, aiConnected, disabled, onSend, onConnectAi }: StartComposerProps) {
  const fieldId = useId();
  const [text, setText] = useState("");
  const [chosen, setChosen] = useState<ReadonlySet<string>>(() => new Set(folders.map((folder) => folder.id)));
  const [search, setSearch] = useState("");

  // Folders attached or detached meanwhile: new ones join the choice, gone ones leave it.
  const folderKey = folders.map((folder) => folder.id).join("\n");
  useEffect(() => {
    setChosen((previous) => {
      const ids = folderKey === "" ? [] : folderKey.split("\n");
      const kept = ids.filter((id) => previous.has(id));
      return new Set(kept.length > 0 ? kept : ids);
    });
  }, [folderKey]);

  const shown = useMemo(() => {
    const needle = search.trim().toLowerCase();
    if (needle === "") return folders;
    return folders.filter(
      (folder) => folder.name.toLowerCase().includes(needle) || folder.path.toLowerCase().includes(needle),
    );
  }, [folders, search]);

  const question = text.trim();
  const canSend = !disabled && question !== "" && (folders.length <= 1 || chosen.size > 0);
  const send = () => {
    if (!aiConnected) {
      onConnectAi();
      return;
    }
    if (!canSend) return;
    onSend(
      question,
      folders.filter((folder) => chosen.has(folder.id)).map((folder) => folder.id),
    );
  };

  const toggle = (id: string) =>
    setChosen((previous) => {
      const next = new Set(previous);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  return (
    <section className="start-composer" aria-labelledby={`${fieldId}-heading`}>
      <div className="start-mark" aria-hidden="true">
        <Sparkles size={22} />
      </div>
      <h1 id={`${fieldId}-heading`} className="start-heading">
        {uiText("startHeading")}
      </h1>
      <form
        className="composer"
        {...NOTICE_AVOID}
        onSubmit={(event) => {
          event.preventDefault();
          send();
        }}
      >
        <label htmlFor={fieldId} className="visually-hidden">
          {uiText("firstQuestion")}
        </label>
        <textarea
          id={fieldId}
          className="composer-input"
          rows={3}
          value={text}
          aria-label={uiText("firstQuestion")}
          placeholder={folders.length > 0 ? uiText("firstQuestionExampleFolders") : uiText("firstQuestionExample")}
          onChange={(event) => setText(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
              event.preventDefault();
              send();
            }
          }}
        />
        <div className="composer-bar">
          <span className="composer-keys">{uiText("composerKeys")}</span>
          {aiConnected ? (
            <button type="submit" className="button button-primary composer-send" disabled={!canSend}>
              <Send size={15} aria-hidden="true" />
              {uiText("sendMessage")}
            </button>
          ) : (
            <button
              type="button"
              className="button button-primary composer-send"
              onClick={onConnectAi}
              disabled={disabled}
            >
              <Sparkles size={15} aria-hidden="true" />
              {uiText("connectAi")}
            </button>
          )}
        </div>
      </form>
      {folders.length > 1 && (
        <fieldset className="folder-picker">
          <legend className="field-label">{uiText("foldersForAi")}</legend>
          {folders.length >= FOLDER_SEARCH_FROM && (
            <input
              type="search"
              className="input folder-search"
              placeholder={uiText("findFolder")}
              aria-label={uiText("findFolder")}
              value={search}
              onChange={(event) => setSearch(event.target.value)}
            />
          )}
          <div className="folder-chips">
            {shown.map((folder) => (
              <label
                key={folder.id}
                className={chosen.has(folder.id) ? "folder-chip folder-chip-on" : "folder-chip"}
                title={folder.path}
              >
                <input type="checkbox" checked={chosen.has(folder.id)} onChange={() => toggle(folder.id)} />
                <FolderOpen size={14} aria-hidden="true" />
                {folder.name}
              </label>
            ))}
            {shown.length === 0 && <span className="muted">{uiText("noMatchingFolders")}</span>}
          </div>
        </fieldset>
      )}
    </section>
  );
}
