// The document made from selected cards: its title, the order of its cards, the format, the
// editor and the preview, a draft written by a model, and the file it is saved as. The draft is
// kept after every change (280 ms later), when the dialog closes and when the page is hidden.

import { ArrowDown, ArrowDownToLine, ArrowUp, ArrowUpToLine, ChevronDown, Sparkles } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { Card, Project } from "../backend/types";
import { savedNotice, type FileContents, type SavedFile } from "../backend/shell";
import { describeError } from "../i18n/describeError";
import { currentLanguage } from "../i18n/language";
import { cardCount, projectTitle, uiText } from "../i18n/uiText";
import { LayerIcon } from "../icons/layerIcons";
import { displayTitle } from "../map/cardText";
import { Markdown } from "../markdown/markdown";
import { Modal } from "../ui/Modal";
import { fileText, type DocumentFormat } from "./documentText";
import {
  bodyFormat,
  buildFromCards,
  canRestore,
  documentCardOrder,
  draftKey,
  INSTRUCTION_LIMIT,
  newDraft,
  replaceBody,
  restoreCheckpoint,
  type BodyFormat,
  type DocumentDraft,
  type DraftStore,
} from "./drafts";
import { DOCUMENT_FORMATS, FormatIcon, formatInfo } from "./formats";
import { MermaidPreview, preloadMermaid } from "./MermaidPreview";

export const TITLE_LIMIT = 160;
const SAVE_DELAY_MS = 280;
const PAGE_SIZE = 48;
const FILTER_LIMIT = 120;

export interface SelectionDocumentBackend {
  generateSelectionDocument: (
    id: string,
    cardIds: string[],
    format: string,
    title: string,
    instruction: string,
  ) => Promise<string>;
  saveSelectionDocument: (
    title: string,
    extension: string,
    filterName: string,
    produce: () => Promise<FileContents>,
  ) => Promise<SavedFile | null>;
}

export interface SelectionDocumentProps {
  backend: SelectionDocumentBackend;
  drafts: DraftStore;
  project: Project;
  // The selected cards in selection order.
  cardIds: string[];
  aiConnected: boolean;
  // Runs a generation or an export as the page's one long operation.
  run: <T>(label: string, action: () => Promise<T>) => Promise<T>;
  onConnectAi: () => void;
  onClose: () => void;
}

type Status = { text: string; error: boolean } | null;

export default function SelectionDocument(props: SelectionDocumentProps) {
  const { backend, drafts, project } = props;
  const key = useMemo(() => draftKey(project.projectId, props.cardIds), [project.projectId, props.cardIds]);
  const cardsById = useMemo(() => new Map(project.cards.map((card) => [card.id, card])), [project.cards]);
  const fallbackTitle = projectTitle(project.title);

  const [draft, setDraft] = useState<DocumentDraft>(() => {
    const stored = drafts.load(key);
    const order = documentCardOrder(stored?.cardOrder ?? [], props.cardIds);
    if (stored) return { ...stored, cardOrder: order };
    const cards = order.map((id) => cardsById.get(id)).filter((card): card is Card => card !== undefined);
    return newDraft(key, order, buildFromCards(cards, fallbackTitle), Date.now());
  });
  const latest = useRef(draft);
  const saveTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [sessionOnly, setSessionOnly] = useState(false);
  const [status, setStatus] = useState<Status>(null);
  const [working, setWorking] = useState<"generate" | "export" | null>(null);
  const [mode, setMode] = useState<"editor" | "preview">("editor");
  const [aiOpen, setAiOpen] = useState(false);
  const [listOpen, setListOpen] = useState(false);
  const [filter, setFilter] = useState("");
  const [shown, setShown] = useState(PAGE_SIZE);
  const [announcement, setAnnouncement] = useState("");
  const editor = useRef<HTMLTextAreaElement>(null);
  const [focusEditor, setFocusEditor] = useState(0);

  const saveNow = useCallback(() => {
    if (saveTimer.current !== null) clearTimeout(saveTimer.current);
    saveTimer.current = null;
    const next = { ...latest.current, updatedAt: Date.now() };
    latest.current = next;
    setSessionOnly(!drafts.save(next));
  }, [drafts]);

  // Every change goes through here; `keep` schedules the save (the editor's place does not).
  const change = useCallback(
    (update: (draft: DocumentDraft) => DocumentDraft, keep = true) => {
      const next = update(latest.current);
      latest.current = next;
      setDraft(next);
      if (!keep) return;
      if (saveTimer.current !== null) clearTimeout(saveTimer.current);
      saveTimer.current = setTimeout(saveNow, SAVE_DELAY_MS);
    },
    [saveNow],
  );

  useEffect(() => {
    saveNow();
    const onVisibility = () => document.visibilityState === "hidden" && saveNow();
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      document.removeEventListener("visibilitychange", onVisibility);
      saveNow();
    };
  }, [saveNow]);

  const body = bodyFormat(draft.format);
  const text = draft.draft.bodies[body];
  // When the shown text last changed: a preview of a text that has settled need not wait.
  const textChangedAt = useRef(performance.now());
  useEffect(() => {
    textChangedAt.current = performance.now();
  }, [text]);
  useEffect(() => {
    if (draft.format === "mermaid") preloadMermaid();
    // A load that fails here is tried again when the file is made, and says so then.
    if (draft.format === "pdf") void import("./pdf").then((pdf) => pdf.loadPdfLibrary()).catch(() => undefined);
  }, [draft.format]);
  const info = formatInfo(draft.format);
  const documentTitle = draft.draft.title.trim() || fallbackTitle;
  const busy = working !== null;

  const present = useMemo(
    () => draft.cardOrder.map((id) => cardsById.get(id)).filter((card): card is Card => card !== undefined),
    [draft.cardOrder, cardsById],
  );
  const missing = draft.cardOrder.length - present.length;

  // The editor's selection and scroll come back with its body, and after a generation it
  // starts at the top.
  useLayoutEffect(() => {
    const area = editor.current;
    if (!area || mode !== "editor") return;
    const position = latest.current.positions[bodyFormat(latest.current.format)];
    area.setSelectionRange(position?.start ?? 0, position?.end ?? 0);
    area.scrollTop = position?.top ?? 0;
    if (focusEditor > 0) area.focus();
  }, [body, mode, focusEditor]);

  const rememberPosition = () => {
    const area = editor.current;
    if (!area) return;
    const position = { start: area.selectionStart, end: area.selectionEnd, top: area.scrollTop };
    change((current) => ({ ...current, positions: { ...current.positions, [body]: position } }), false);
  };

  const setBody = (value: string) =>
    change((current) => ({
      ...current,
      draft: { ...current.draft, bodies: { ...current.draft.bodies, [body]: value } },
    }));

  const rebuild = () => {
    const built = buildFromCards(present, fallbackTitle).bodies[body];
    if (built === text) {
      setStatus({ text: uiText("documentMatchesCards"), error: false });
      return;
    }
    change((current) => replaceBody(current, body, built));
    setStatus({ text: uiText("documentRebuilt"), error: false });
  };

  const move = (id: string, to: number) => {
    const ids = present.map((card) => card.id);
    const from = ids.indexOf(id);
    if (from < 0 || to < 0 || to >= ids.length || to === from) return;
    ids.splice(from, 1);
    ids.splice(to, 0, id);
    const gone = draft.cardOrder.filter((other) => !cardsById.has(other));
    change((current) => ({ ...current, cardOrder: [...ids, ...gone] }));
    setAnnouncement(uiText("cardMoved", displayTitle(cardsById.get(id)!), to + 1));
  };

  const instruction = draft.instructions[body] ?? "";

  const generate = async () => {
    if (busy || !props.aiConnected) return;
    setWorking("generate");
    setStatus(null);
    try {
      const title = documentTitle.replace(/[\r\n]+/g, " ");
      const written = await props.run(uiText("generatingDraft"), () =>
        backend.generateSelectionDocument(
          project.projectId,
          present.map((card) => card.id),
          body,
          title,
          instruction.trim(),
        ),
      );
      change((current) => ({
        ...replaceBody(current, body, written),
        positions: { ...current.positions, [body]: { start: 0, end: 0, top: 0 } },
      }));
      setAiOpen(false);
      setMode("editor");
      setFocusEditor((n) => n + 1);
    } catch (error) {
      setStatus({ text: describeError(error), error: true });
    } finally {
      setWorking(null);
    }
  };

  const content = (): string => fileText(body, documentTitle, text);

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(content());
      setStatus({ text: uiText("documentCopied"), error: false });
    } catch {
      setStatus({ text: uiText("copyDocumentFailed"), error: true });
    }
  };

  const save = async () => {
    if (busy) return;
    setWorking("export");
    setStatus(null);
    saveNow();
    try {
      const format = draft.format;
      const produce = async (): Promise<FileContents> => {
        if (format !== "pdf") return content();
        const { makePdf } = await import("./pdf");
        return makePdf(documentTitle, text);
      };
      const saved = await props.run(uiText("preparingFile"), () =>
        backend.saveSelectionDocument(documentTitle, info.extension, uiText(info.name), produce),
      );
      if (saved) setStatus({ text: savedNotice(saved, uiText("fileSaved")), error: false });
    } catch (error) {
      setStatus({ text: describeError(error), error: true });
    } finally {
      setWorking(null);
    }
  };

  const onKeyDown = (event: React.KeyboardEvent) => {
    if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === "s") {
      event.preventDefault();
      void save();
    }
  };

  const footerText =
    status?.text ?? (sessionOnly ? uiText("draftSessionOnly") : uiText("exportAs", info.extension.toUpperCase()));

  const footer = (
    <div className="document-footer">
      <p className={status?.error ? "document-status error" : "document-status muted"} role="status">
        {footerText}
      </p>
      {draft.format !== "pdf" && (
        <button type="button" className="button" disabled={busy} onClick={() => void copy()}>
          {uiText("copyDocument")}
        </button>
      )}
      <button
        type="button"
        className="button button-primary"
        title={uiText("saveFileShortcut")}
        disabled={busy}
        onClick={() => void save()}
      >
        {working === "export" ? uiText("preparingFile") : uiText("saveFile")}
      </button>
    </div>
  );

  return (
    <Modal
      title={uiText("selectionDocument")}
      onClose={props.onClose}
      closable={!busy}
      wide
      className="document-dialog"
      footer={footer}
    >
      <div className="document-form" onKeyDown={onKeyDown}>
        <label className="field">
          <span className="field-label">{uiText("documentTitle")}</span>
          <input
            className="input"
            value={draft.draft.title}
            maxLength={TITLE_LIMIT}
            readOnly={busy}
            onChange={(event) => {
              const title = event.target.value;
              change((current) => ({ ...current, draft: { ...current.draft, title } }));
            }}
          />
        </label>

        <CardList
          cards={present}
          open={listOpen}
          onToggle={() => setListOpen(!listOpen)}
          filter={filter}
          onFilter={(value) => {
            setFilter(value);
            setShown(PAGE_SIZE);
          }}
          shown={shown}
          onMore={() => setShown(shown + PAGE_SIZE)}
          disabled={busy}
          onMove={move}
        />
        <p className="visually-hidden" aria-live="polite">
          {announcement}
        </p>
        {missing > 0 && (
          <p className="document-note muted small">
            {present.length === 0
              ? uiText("documentCardsRemoved")
              : uiText("documentCardsUnavailable", cardCount(currentLanguage(), missing))}
          </p>
        )}
        <div className="document-rebuild">
          <p className="muted small">{uiText("cardOrderHint")}</p>
          <button type="button" className="button button-quiet" disabled={busy} onClick={rebuild}>
            {uiText("rebuildFromCards")}
          </button>
        </div>

        <fieldset className="document-formats">
          <legend>{uiText("documentFormat")}</legend>
          {DOCUMENT_FORMATS.map((option) => (
            <label key={option.format} className="document-format">
              <input
                type="radio"
                name="document-format"
                checked={draft.format === option.format}
                disabled={busy}
                onChange={() => change((current) => ({ ...current, format: option.format }))}
              />
              <FormatIcon format={option.format} />
              <span className="document-format-name">{uiText(option.name)}</span>
              <span className="muted small">{uiText(option.hint)}</span>
              <span className="document-format-extension">.{option.extension}</span>
            </label>
          ))}
        </fieldset>

        <div className="document-tabs" role="tablist">
          {(["editor", "preview"] as const).map((tab) => (
            <button
              key={tab}
              type="button"
              role="tab"
              aria-selected={mode === tab}
              className={mode === tab ? "button button-quiet active" : "button button-quiet"}
              onClick={() => setMode(tab)}
            >
              {uiText(tab === "editor" ? "documentEditor" : "documentPreview")}
            </button>
          ))}
          {canRestore(draft, body) && (
            <button
              type="button"
              className="button button-quiet"
              disabled={busy}
              onClick={() => change((current) => restoreCheckpoint(current, body))}
            >
              {uiText("restoreDraft")}
            </button>
          )}
          {props.aiConnected ? (
            <button
              type="button"
              className="button button-quiet"
              aria-expanded={aiOpen}
              disabled={busy}
              onClick={() => setAiOpen(!aiOpen)}
            >
              <Sparkles size={15} aria-hidden="true" />
              {uiText("writeWithAi")}
            </button>
          ) : (
            <button type="button" className="button button-quiet" disabled={busy} onClick={props.onConnectAi}>
              <Sparkles size={15} aria-hidden="true" />
              {uiText("connectAi")}
            </button>
          )}
        </div>

        {aiOpen && props.aiConnected && (
          <div className="document-ai">
            <label className="field">
              <span className="field-label">{uiText("documentInstructions")}</span>
              <textarea
                className="input"
                rows={3}
                value={instruction}
                maxLength={INSTRUCTION_LIMIT}
                readOnly={busy}
                placeholder={uiText(body === "markdown" ? "documentInstructionsText" : "documentInstructionsDiagram")}
                onChange={(event) => {
                  const value = event.target.value;
                  change((current) => ({ ...current, instructions: { ...current.instructions, [body]: value } }));
                }}
                onKeyDown={(event) => {
                  if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
                    event.preventDefault();
                    void generate();
                  }
                }}
              />
            </label>
            <button type="button" className="button button-accent" disabled={busy} onClick={() => void generate()}>
              {working === "generate" ? uiText("generatingDraft") : uiText("generateDraft")}
            </button>
          </div>
        )}

        {mode === "editor" ? (
          <textarea
            ref={editor}
            className="input document-editor"
            aria-label={uiText("documentContent")}
            value={text}
            readOnly={busy}
            spellCheck={body === "markdown"}
            onChange={(event) => setBody(event.target.value)}
            onSelect={rememberPosition}
            onScroll={rememberPosition}
          />
        ) : (
          <Preview format={draft.format} title={documentTitle} text={text} changedAt={textChangedAt} />
        )}
      </div>
    </Modal>
  );
}

interface PreviewProps {
  format: DocumentFormat;
  title: string;
  text: string;
  changedAt: { readonly current: number };
}

function Preview({ format, title, text, changedAt }: PreviewProps) {
  let shown: ReactNode;
  if (text.trim() === "") shown = <p className="muted">{uiText("previewEmpty")}</p>;
  else if (format === "mermaid") shown = <MermaidPreview text={text} changedAt={changedAt} />;
  else if (format === "text") shown = <pre className="document-text-preview">{text}</pre>;
  else
    shown = (
      <>
        <h1>{title}</h1>
        <Markdown text={text} />
      </>
    );
  return (
    <div className="document-preview" role="tabpanel" aria-label={uiText("documentPreview")}>
      {shown}
    </div>
  );
}

interface CardListProps {
  cards: Card[];
  open: boolean;
  onToggle: () => void;
  filter: string;
  onFilter: (value: string) => void;
  shown: number;
  onMore: () => void;
  disabled: boolean;
  onMove: (id: string, to: number) => void;
}

function CardList(props: CardListProps) {
  const { cards } = props;
  const long = cards.length > PAGE_SIZE;
  const query = props.filter.trim().toLowerCase();
  const matches = cards
    .map((card, index) => ({ card, index }))
    .filter(
      ({ card }) =>
        query === "" || displayTitle(card).toLowerCase().includes(query) || card.id.toLowerCase().includes(query),
    );
  return (
    <div className="document-cards">
      <button type="button" className="button button-quiet" aria-expanded={props.open} onClick={props.onToggle}>
        {uiText("documentCards", cards.length)}
        <ChevronDown size={15} aria-hidden="true" />
      </button>
      {props.open && (
        <div className="document-card-list">
          {long && (
            <input
              className="input"
              type="search"
              aria-label={uiText("findDocumentCard")}
              placeholder={uiText("findDocumentCard")}
              maxLength={FILTER_LIMIT}
              value={props.filter}
              onChange={(event) => props.onFilter(event.target.value)}
            />
          )}
          <ol>
            {matches.slice(0, props.shown).map(({ card, index }) => {
              const title = displayTitle(card);
              return (
                <li key={card.id} className="document-card">
                  <span className="document-card-number">{index + 1}</span>
                  <LayerIcon name={card.layerIcon} />
                  <span className="document-card-title">{title}</span>
                  <span className="document-card-moves">
                    {long && (
                      <MoveButton
                        label={uiText("moveCardFirst", title)}
                        disabled={props.disabled || index === 0}
                        onClick={() => props.onMove(card.id, 0)}
                        icon={<ArrowUpToLine size={14} aria-hidden="true" />}
                      />
                    )}
                    <MoveButton
                      label={uiText("moveCardUp", title)}
                      disabled={props.disabled || index === 0}
                      onClick={() => props.onMove(card.id, index - 1)}
                      icon={<ArrowUp size={14} aria-hidden="true" />}
                    />
                    <MoveButton
                      label={uiText("moveCardDown", title)}
                      disabled={props.disabled || index === cards.length - 1}
                      onClick={() => props.onMove(card.id, index + 1)}
                      icon={<ArrowDown size={14} aria-hidden="true" />}
                    />
                    {long && (
                      <MoveButton
                        label={uiText("moveCardLast", title)}
                        disabled={props.disabled || index === cards.length - 1}
                        onClick={() => props.onMove(card.id, cards.length - 1)}
                        icon={<ArrowDownToLine size={14} aria-hidden="true" />}
                      />
                    )}
                  </span>
                </li>
              );
            })}
          </ol>
          {matches.length > props.shown && (
            <button type="button" className="button button-quiet" onClick={props.onMore}>
              {uiText("showMoreCards")}
            </button>
          )}
        </div>
      )}
    </div>
  );
}

function MoveButton(props: { label: string; disabled: boolean; onClick: () => void; icon: ReactNode }) {
  return (
    <button
      type="button"
      className="icon-button"
      aria-label={props.label}
      title={props.label}
      disabled={props.disabled}
      onClick={props.onClick}
    >
      {props.icon}
    </button>
  );
}
