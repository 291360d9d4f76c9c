// What one answer of the map assistant changed: the project title, the cards of its history
// operation and the files it edited, each shown as a comparison. Opened from the message.

import { useEffect, useMemo, useState } from "react";
import type { BackendClient } from "../backend";
import type { Project, RelationKind } from "../backend/types";
import { DiffView } from "../diff/DiffView";
import { lineDiff } from "../diff/lineDiff";
import { uiText, type TextKey } from "../i18n/uiText";
import { KIND_KEYS } from "../map/canvas/DiagramTools";
import { Modal, Spinner } from "../ui/Modal";
import { CardComparison } from "./CardComparison";
import { cardNames, type CardChange, type HistoryOperation } from "./historyRules";
import "./history.css";

export interface FileChange {
  folderId: string;
  folderName: string;
  path: string;
  before: string;
  after: string;
}

export interface TitleChange {
  before: string;
  after: string;
}

export type MessageItem =
  | { kind: "title"; key: string; change: TitleChange }
  | { kind: "card"; key: string; cardId: string; label: string; change: CardChange }
  | { kind: "file"; key: string; file: FileChange };

// The side list: the title first when it changed, then the cards by their newest title, then
// the files.
export function messageItems(
  title: TitleChange | null,
  cards: Record<string, CardChange> | null,
  files: readonly FileChange[] | null,
): MessageItem[] {
  const items: MessageItem[] = [];
  if (title && title.before !== title.after) items.push({ kind: "title", key: "title", change: title });
  for (const [cardId, change] of Object.entries(cards ?? {})) {
    items.push({
      kind: "card",
      key: `card:${cardId}`,
      cardId,
      label: change.after?.title ?? change.before?.title ?? cardId,
      change,
    });
  }
  for (const file of files ?? []) items.push({ kind: "file", key: `file:${file.folderId}:${file.path}`, file });
  return items;
}

export interface MessageChangesDialogProps {
  backend: BackendClient;
  project: Project;
  changeId: string | null;
  titleChange: TitleChange | null;
  // The file changes kept for this message on this device, when it has an id for them.
  loadFiles: (() => Promise<FileChange[]>) | null;
  onClose: () => void;
}

type Loaded<T> = { status: "loading" } | { status: "done"; value: T | null };

export default function MessageChangesDialog(props: MessageChangesDialogProps) {
  const { backend, project, changeId, loadFiles } = props;
  const [cards, setCards] = useState<Loaded<Record<string, CardChange>>>(
    changeId === null ? { status: "done", value: null } : { status: "loading" },
  );
  const [files, setFiles] = useState<Loaded<FileChange[]>>(
    loadFiles === null ? { status: "done", value: null } : { status: "loading" },
  );
  const [chosen, setChosen] = useState<string | null>(null);

  // Both load at once; a failure counts as nothing there.
  useEffect(() => {
    let live = true;
    if (changeId !== null)
      backend
        .historyOperation(project.projectId, changeId)
        .then((found) => live && setCards({ status: "done", value: (found as HistoryOperation).cards ?? {} }))
        .catch(() => live && setCards({ status: "done", value: null }));
    if (loadFiles !== null)
      loadFiles()
        .then((found) => live && setFiles({ status: "done", value: found }))
        .catch(() => live && setFiles({ status: "done", value: null }));
    return () => {
      live = false;
    };
  }, [backend, project.projectId, changeId, loadFiles]);

  const names = useMemo(() => cardNames(project), [project]);
  const loading = cards.status === "loading" || files.status === "loading";
  const cardChanges = cards.status === "done" ? cards.value : null;
  const fileChanges = files.status === "done" ? files.value : null;
  const items = messageItems(props.titleChange, cardChanges, fileChanges);
  const item = items.find((candidate) => candidate.key === chosen) ?? items[0] ?? null;
  const cardItems = items.filter((candidate) => candidate.kind === "card");
  const fileItems = items.filter((candidate) => candidate.kind === "file");

  return (
    <Modal title={uiText("messageChangesTitle")} onClose={props.onClose} wide className="history-dialog">
      {loading ? (
        <Spinner />
      ) : (
        <div className="history-body">
          <nav className="message-changes-list">
            {items.some((candidate) => candidate.kind === "title") && (
              <button type="button" className="link-button" onClick={() => setChosen("title")}>
                {uiText("messageProjectTitle")}
              </button>
            )}
            {cardItems.length > 0 && (
              <section>
                <h3 className="field-label">{uiText("messageCards", cardItems.length)}</h3>
                <ul>
                  {cardItems.map((candidate) => (
                    <li key={candidate.key}>
                      <button
                        type="button"
                        className="link-button"
                        aria-current={candidate.key === item?.key ? "true" : undefined}
                        onClick={() => setChosen(candidate.key)}
                      >
                        {candidate.kind === "card" ? candidate.label : ""}
                      </button>
                    </li>
                  ))}
                </ul>
              </section>
            )}
            {fileItems.length > 0 && (
              <section>
                <h3 className="field-label">{uiText("messageFiles", fileItems.length)}</h3>
                <ul>
                  {fileItems.map((candidate) =>
                    candidate.kind === "file" ? (
                      <li key={candidate.key}>
                        <button
                          type="button"
                          className="link-button"
                          aria-current={candidate.key === item?.key ? "true" : undefined}
                          onClick={() => setChosen(candidate.key)}
                        >
                          <span className="mono">{candidate.file.path}</span>{" "}
                          <span className="muted small">{candidate.file.folderName}</span>
                        </button>
                      </li>
                    ) : null,
                  )}
                </ul>
              </section>
            )}
            {changeId !== null && cardChanges === null && (
              <p className="muted small">{uiText("messageDiagramUnavailable")}</p>
            )}
            {loadFiles !== null && fileChanges === null && (
              <p className="muted small">{uiText("messageFilesUnavailable")}</p>
            )}
          </nav>
          <section className="history-detail">
            {item === null ? (
              <p className="muted">{uiText("messageNoChanges")}</p>
            ) : item.kind === "title" ? (
              <dl className="history-fields">
                <div className="history-field">
                  <dt>{uiText("messageProjectTitle")}</dt>
                  <dd>
                    <del>{item.change.before}</del>
                    <ins>{item.change.after}</ins>
                  </dd>
                </div>
              </dl>
            ) : item.kind === "card" ? (
              <CardComparison
                change={item.change}
                nameOf={(id) => names.get(id) ?? uiText("historyCardN", id)}
                relationKind={(kind) => uiText(KIND_KEYS[kind as RelationKind] ?? "kindFlow")}
              />
            ) : (
              <FileComparison file={item.file} />
            )}
          </section>
        </div>
      )}
    </Modal>
  );
}

function FileComparison({ file }: { file: FileChange }) {
  const [tab, setTab] = useState<"changes" | "before" | "after">("changes");
  const diff = useMemo(() => lineDiff(file.before, file.after), [file]);
  const tabs: ["changes" | "before" | "after", TextKey][] = [
    ["changes", "historyTabChanges"],
    ["before", "historyTabBefore"],
    ["after", "historyTabAfter"],
  ];
  return (
    <div className="card-comparison">
      <h3 className="card-comparison-title">
        <span className="mono">{file.path}</span> <span className="muted small">{file.folderName}</span>
      </h3>
      <div className="segmented" role="tablist" aria-label={uiText("historyCompare")}>
        {tabs.map(([key, text]) => (
          <button
            key={key}
            type="button"
            role="tab"
            aria-selected={tab === key}
            className={tab === key ? "segment segment-on" : "segment"}
            onClick={() => setTab(key)}
          >
            {uiText(text)}
          </button>
        ))}
      </div>
      {tab === "changes" ? (
        <DiffView diff={diff} paged countsLabel={uiText("messageLineCounts", diff.added, diff.removed)} />
      ) : (
        <pre className="code-lines code-wrap">{tab === "before" ? file.before : file.after}</pre>
      )}
    </div>
  );
}
