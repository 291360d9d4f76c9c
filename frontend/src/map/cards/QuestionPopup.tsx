// A question about a passage the user selected in a card body or a message: a small form next to
// the selection. The screen decides where the question goes.

import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { uiText } from "../../i18n/uiText";
import { nthIndexOf } from "../../markdown/marks";

export interface SelectionQuestion {
  passage: string;
  // How many times the passage appears in the element before the selection.
  occurrence: number;
  // The typed question, or null for a plain "explain this".
  question: string | null;
}

// The message a passage question sends to the map assistant: the question (or "explain this"),
// then the passage after an empty line, cut to its first 3,200 characters.
export function passageMessage(asked: SelectionQuestion): string {
  const passage = [...asked.passage].slice(0, 3200).join("");
  return `${asked.question ?? uiText("explainSelection")}\n\n${uiText("selectedPassage")}:\n${passage}`;
}

export const PASSAGE_LIMIT = 1200;
export const QUESTION_LIMIT = 1200;
const EDGE = 8;
const HIGHLIGHT = "question-selection";

// The selected passage of `element`, trimmed and cut to the limit, and how many times the same text
// appears in the element before the selection starts; null when the selection is not inside it.
export function selectedPassage(element: HTMLElement, range: Range): { passage: string; occurrence: number } | null {
  if (!element.contains(range.commonAncestorContainer)) return null;
  const passage = [...range.toString().trim()].slice(0, PASSAGE_LIMIT).join("");
  if (passage === "") return null;
  const before = document.createRange();
  before.selectNodeContents(element);
  before.setEnd(range.startContainer, range.startOffset);
  const text = before.toString();
  let occurrence = 0;
  while (nthIndexOf(text, passage, occurrence) >= 0) occurrence++;
  return { passage, occurrence };
}

interface Place {
  left: number;
  top: number;
}

// Below the selection when the form fits there, else above; always inside the view.
export function formPlace(
  selection: { left: number; top: number; bottom: number },
  form: { width: number; height: number },
  view: { width: number; height: number },
): Place {
  const below = selection.bottom + EDGE;
  const top = below + form.height + EDGE <= view.height ? below : selection.top - EDGE - form.height;
  const clamp = (value: number, size: number, limit: number) =>
    Math.min(Math.max(value, EDGE), Math.max(limit - size - EDGE, EDGE));
  return { left: clamp(selection.left, form.width, view.width), top: clamp(top, form.height, view.height) };
}

function setHighlight(range: Range | null) {
  const highlights = (globalThis as { CSS?: { highlights?: Map<string, unknown> } }).CSS?.highlights;
  const Highlight = (globalThis as { Highlight?: new (range: Range) => unknown }).Highlight;
  if (!highlights) return;
  if (range && Highlight) highlights.set(HIGHLIGHT, new Highlight(range));
  else highlights.delete(HIGHLIGHT);
}

export function QuestionPopup({
  children,
  onAsk,
}: {
  children: ReactNode;
  onAsk: (question: SelectionQuestion) => void;
}) {
  const host = useRef<HTMLDivElement>(null);
  const form = useRef<HTMLFormElement>(null);
  const field = useRef<HTMLInputElement>(null);
  const [selected, setSelected] = useState<{ passage: string; occurrence: number; range: Range } | null>(null);
  const [menu, setMenu] = useState<Place | null>(null);
  const [question, setQuestion] = useState("");
  const [copyFailed, setCopyFailed] = useState(false);
  const [place, setPlace] = useState<Place>({ left: EDGE, top: EDGE });

  const close = () => {
    setSelected(null);
    setMenu(null);
    setQuestion("");
    setCopyFailed(false);
    setHighlight(null);
    window.getSelection()?.removeAllRanges();
  };

  const pick = () => {
    const selection = window.getSelection();
    if (!host.current || !selection || selection.isCollapsed || selection.rangeCount === 0) return;
    const range = selection.getRangeAt(0).cloneRange();
    const found = selectedPassage(host.current, range);
    if (!found) return;
    setSelected({ ...found, range });
    setHighlight(range);
  };

  useLayoutEffect(() => {
    if (!selected) return;
    const rect = selected.range.getBoundingClientRect();
    const box = form.current?.getBoundingClientRect();
    setPlace(
      formPlace(
        rect,
        { width: box?.width ?? 320, height: box?.height ?? 96 },
        { width: window.innerWidth, height: window.innerHeight },
      ),
    );
  }, [selected]);

  useEffect(() => {
    if (!selected) return;
    const onPointer = (event: PointerEvent) => {
      const target = event.target as Node;
      if (form.current?.contains(target) || (menu && document.querySelector(".selection-menu")?.contains(target)))
        return;
      close();
    };
    window.addEventListener("pointerdown", onPointer);
    return () => window.removeEventListener("pointerdown", onPointer);
  });
  useEffect(() => () => setHighlight(null), []);

  const copyPassage = () => {
    if (!selected) return;
    const text = selected.range.toString();
    const clipboard = navigator.clipboard;
    const failed = () => setCopyFailed(true);
    if (!clipboard) return failed();
    clipboard.writeText(text).then(() => setMenu(null), failed);
  };

  const submit = () => {
    if (!selected) return;
    const asked = {
      passage: selected.passage,
      occurrence: selected.occurrence,
      question: question.trim() === "" ? null : question.trim(),
    };
    close();
    onAsk(asked);
  };

  return (
    <div
      ref={host}
      className="question-host"
      onMouseUp={(event) => !form.current?.contains(event.target as Node) && setTimeout(pick)}
      onKeyUp={(event) => event.shiftKey && !form.current?.contains(event.target as Node) && pick()}
      onContextMenu={(event) => {
        if (!selected) return;
        event.preventDefault();
        setMenu({ left: event.clientX, top: event.clientY });
      }}
    >
      {children}
      {selected && (
        <form
          ref={form}
          className="question-popup"
          aria-label={uiText("selectionQuestion")}
          style={{ left: place.left, top: place.top }}
          onSubmit={(event) => {
            event.preventDefault();
            submit();
          }}
          onKeyDown={(event) => {
            if (event.key === "Escape") {
              event.stopPropagation();
              close();
            } else if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "c") {
              const input = field.current;
              if (input && input.selectionStart !== input.selectionEnd) return;
              event.preventDefault();
              copyPassage();
            }
          }}
          onBlur={(event) => {
            if (!event.currentTarget.contains(event.relatedTarget as Node | null) && event.relatedTarget !== null)
              close();
          }}
        >
          <input
            ref={field}
            className="input"
            autoFocus
            maxLength={QUESTION_LIMIT}
            placeholder={uiText("selectionQuestionField")}
            aria-label={uiText("selectionQuestionField")}
            value={question}
            onChange={(event) => setQuestion(event.target.value)}
          />
          <button type="submit" className="button button-accent">
            {uiText(question.trim() === "" ? "explain" : "sendQuestion")}
          </button>
          {copyFailed && (
            <p className="question-popup-error" role="alert">
              {uiText("selectionCopyFailed")}
            </p>
          )}
        </form>
      )}
      {selected && menu && (
        <div className="selection-menu" role="menu" style={{ left: menu.left, top: menu.top }}>
          <button type="button" role="menuitem" onClick={copyPassage}>
            {uiText("copy")}
          </button>
        </div>
      )}
    </div>
  );
}
