// Markdown of cards and chat answers, rendered to React elements without ever passing through
// HTML text: raw HTML in the source is dropped by the Markdown-to-HTML step (it is not allowed
// through), the tree is then sanitised against an allow-list, the renderer's own links are added
// to the sanitised tree, and React builds the elements.

import type { Element, ElementContent, Root } from "hast";
import { toJsxRuntime } from "hast-util-to-jsx-runtime";
import {
  useEffect,
  useId,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent,
  type MouseEvent,
  type ReactNode,
} from "react";
import { Fragment, jsx, jsxs } from "react/jsx-runtime";
import rehypeSanitize from "rehype-sanitize";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import remarkParse from "remark-parse";
import remarkRehype from "remark-rehype";
import { unified } from "unified";
import type { Source } from "../backend/types";
import { currentLanguage, type Language } from "../i18n/language";
import { uiText, uiTextIn } from "../i18n/uiText";
import { isPlainWebUrl } from "../map/cardText";
import { looksLikeCommand } from "./command";
import {
  CARD_HREF,
  isMarkLink,
  markExplanations,
  markSourceMentions,
  matchSource,
  parseSourceHref,
  type Explanation,
} from "./marks";
import { highlightedCode, useHighlighter } from "./highlight";
import { loadMath, markMath, mathTypesetter, useMathTypesetter, type Typesetter } from "./math";
import { markdownSchema } from "./schema";

export type { Explanation } from "./marks";

// "HTTP://" is as much a web address as "http://", but the allow-list compares schemes exactly.
function lowerWebSchemes(root: Root): void {
  const walk = (node: Root | Element) => {
    for (const child of node.children) {
      if (child.type !== "element") continue;
      for (const name of ["href", "src"]) {
        const value = child.properties[name];
        if (typeof value === "string" && /^https?:/i.test(value))
          child.properties[name] = value.replace(/^https?:/i, (scheme) => scheme.toLowerCase());
      }
      walk(child);
    }
  };
  walk(root);
}

const processors = new Map<Language, ReturnType<typeof makeProcessor>>();

function makeProcessor(language: Language) {
  return unified()
    .use(remarkParse)
    .use(remarkGfm)
    .use(remarkMath)
    .use(remarkRehype, {
      clobberPrefix: "",
      footnoteLabel: uiTextIn(language, "footnotes"),
      footnoteBackLabel: uiTextIn(language, "footnoteBack"),
    })
    .use(() => lowerWebSchemes)
    .use(rehypeSanitize, markdownSchema);
}

function processor(language: Language) {
  let found = processors.get(language);
  if (!found) {
    found = makeProcessor(language);
    processors.set(language, found);
  }
  return found;
}

export interface MarkdownOptions {
  // Opens a linked card; the caller ignores ids that are not on the map.
  onCardLink?: (cardId: string) => void;
  // The question cards made from passages of this body.
  explanations?: readonly Explanation[];
  // The card's sources, and what opens one of them (by its index) in the sources panel.
  sources?: readonly Source[];
  onOpenSource?: (index: number) => void;
  // The sources panel's web view, when the screen has one.
  onWebSource?: (url: string) => void;
  // Opens a web address outside the page (the back-end's `openWebSource`).
  openWebSource?: (url: string) => Promise<unknown>;
  // Chat answers get table regions, footnote anchors, code headers and command buttons.
  chat?: boolean;
  // Makes the footnote ids of one message distinct from those of the others.
  idPrefix?: string;
}

const WEB_HREF = /^https?:\/\//i;
const SHELL_LANGUAGES = new Set([
  "bash",
  "bat",
  "cmd",
  "dos",
  "fish",
  "powershell",
  "ps",
  "ps1",
  "pwsh",
  "sh",
  "shell",
  "shell-session",
  "zsh",
]);
const COPY_FEEDBACK_MS = 1800;

// A click that finishes selecting text is the user selecting, not following the link.
function endsSelection(): boolean {
  const selection = window.getSelection?.();
  return !!selection && !selection.isCollapsed && selection.toString() !== "";
}

function textOf(node: Element | ElementContent): string {
  if (node.type === "text") return node.value;
  if (node.type === "element") return node.children.map(textOf).join("");
  return "";
}

function hrefOf(node: Element): string {
  const href = node.properties["href"];
  return typeof href === "string" ? href : "";
}

// Footnote ids and their anchors are prefixed per message in chat; cards keep no ids at all.
function scopeIds(root: Root, prefix: string | null): void {
  const walk = (node: Root | Element) => {
    for (const child of node.children) {
      if (child.type !== "element") continue;
      const properties = child.properties;
      if (prefix === null) delete properties["id"];
      else {
        if (typeof properties["id"] === "string") properties["id"] = prefix + properties["id"];
        const described = properties["ariaDescribedBy"];
        if (Array.isArray(described)) properties["ariaDescribedBy"] = described.map((id) => prefix + String(id));
        const href = hrefOf(child);
        if (child.tagName === "a" && href.startsWith("#")) properties["href"] = `#${prefix}${href.slice(1)}`;
      }
      walk(child);
    }
  };
  walk(root);
}

// Inline code that reads as a command becomes a copy button in chat, unless it sits in a link.
function markCommands(root: Root): void {
  const walk = (node: Root | Element, inLink: boolean) => {
    for (const child of node.children) {
      if (child.type !== "element" || child.tagName === "pre") continue;
      if (child.tagName === "code" && !inLink && looksLikeCommand(textOf(child))) child.properties["dataCommand"] = "";
      walk(child, inLink || child.tagName === "a");
    }
  };
  walk(root, false);
}

function onActivate(action: (event: MouseEvent | KeyboardEvent) => void) {
  return {
    onClick: (event: MouseEvent) => {
      if (endsSelection()) return;
      action(event);
    },
    onKeyDown: (event: KeyboardEvent) => {
      if (event.key !== "Enter") return;
      event.preventDefault();
      action(event);
    },
  };
}

type Props = { node?: Element; children?: ReactNode; [key: string]: unknown };
type RangeProps = { "data-md-from"?: unknown; "data-md-to"?: unknown };

function rangeProps(props: Record<string, unknown>): RangeProps {
  return { "data-md-from": props["data-md-from"], "data-md-to": props["data-md-to"] };
}

// On cards, each top-level block carries the range of the stored text it came from, and each
// footnote reference its own text, so that saving an edit keeps the stored bytes of every block
// the edit did not touch (and the footnotes, which are not edited in place).
function markSourceRanges(root: Root, text: string): void {
  for (const child of root.children) {
    if (
      child.type !== "element" ||
      child.position?.start.offset === undefined ||
      child.position.end.offset === undefined
    )
      continue;
    child.properties["dataMdFrom"] = child.position.start.offset;
    child.properties["dataMdTo"] = child.position.end.offset;
  }
  const walk = (node: Root | Element) => {
    for (const child of node.children) {
      if (child.type !== "element") continue;
      const link =
        child.tagName === "sup"
          ? child.children.find(
              (inner): inner is Element =>
                inner.type === "element" && inner.properties["dataFootnoteRef"] !== undefined,
            )
          : undefined;
      const { start, end } = child.position ?? {};
      if (link && start?.offset !== undefined && end?.offset !== undefined)
        child.properties["dataMd"] = text.slice(start.offset, end.offset);
      else walk(child);
    }
  };
  walk(root);
}

// What a render reads besides the text and its options: the language of the footnote labels, and
// the formula typesetter once it has loaded.
export interface RenderContext {
  language: Language;
  typeset: Typesetter | null;
}

export function renderMarkdown(
  text: string,
  options: MarkdownOptions = {},
  { language, typeset }: RenderContext = { language: currentLanguage(), typeset: mathTypesetter() },
): ReactNode {
  const engine = processor(language);
  const tree = engine.runSync(engine.parse(text)) as Root;
  if (markMath(tree, text)) {
    if (typeset) typeset(tree);
    else loadMath().catch(() => undefined);
  }
  markExplanations(tree, options.explanations ?? []);
  markSourceMentions(tree, options.sources ?? []);
  if (!options.chat) markSourceRanges(tree, text);
  scopeIds(tree, options.chat ? `${options.idPrefix ?? "m"}-` : null);
  if (options.chat) markCommands(tree);
  const sources = options.sources ?? [];
  const chat = options.chat ?? false;

  const openWeb = (url: string, event: MouseEvent | KeyboardEvent) => {
    const plain = !event.ctrlKey && !event.metaKey && !event.shiftKey && !event.altKey;
    if (plain && options.onWebSource && isPlainWebUrl(url)) options.onWebSource(url);
    else options.openWebSource?.(url).catch(() => undefined);
  };

  return toJsxRuntime(tree as Parameters<typeof toJsxRuntime>[0], {
    Fragment,
    jsx,
    jsxs,
    passNode: true,
    components: {
      a: ({ node, children, ...props }: Props) => {
        const target = typeof props["href"] === "string" ? props["href"] : "";
        const generated = node?.properties["dataGenerated"] !== undefined ? "" : undefined;
        const card = CARD_HREF.exec(target);
        if (card) {
          return (
            <span
              role="link"
              tabIndex={0}
              className="card-link"
              data-href={target}
              data-generated={generated}
              {...onActivate(() => options.onCardLink?.(card[1]!))}
            >
              {children}
            </span>
          );
        }
        const source = parseSourceHref(target);
        if (source) {
          const line = source.line ?? 1;
          return (
            <span
              role="link"
              tabIndex={0}
              className="source-link"
              title={`${source.path}:${line}`}
              data-href={target}
              data-generated={generated}
              {...onActivate(() => {
                const index = matchSource(sources, source.path, source.line);
                if (index !== null) options.onOpenSource?.(index);
              })}
            >
              {children}
            </span>
          );
        }
        if (WEB_HREF.test(target)) {
          return (
            <span
              role="link"
              tabIndex={0}
              className="web-link"
              title={target}
              data-href={target}
              {...onActivate((event) => openWeb(target, event))}
            >
              {children}
            </span>
          );
        }
        if (/^mailto:/i.test(target)) {
          return (
            <a href={target} target="_blank" rel="noopener noreferrer">
              {children}
            </a>
          );
        }
        // Footnote anchors stay page anchors in chat; other relative links would navigate the
        // page itself and stay plain text.
        if (chat && target.startsWith("#")) return <a {...props}>{children}</a>;
        return <span>{children}</span>;
      },
      img: ({ src, alt, title }: Props) => {
        const source = typeof src === "string" ? src : "";
        const altText = typeof alt === "string" ? alt : "";
        const titleText = typeof title === "string" ? title : undefined;
        if (chat && /^https:\/\//i.test(source) && isPlainWebUrl(source)) {
          return <ChatImage source={source} alt={altText} title={titleText} />;
        }
        return (
          <span className="image-mark" data-src={source || undefined} data-title={titleText}>
            {altText}
          </span>
        );
      },
      pre: ({ node, ...props }: Props) => {
        const code = node?.children.find(
          (child): child is Element => child.type === "element" && child.tagName === "code",
        );
        const classes = code?.properties["className"];
        const languageClass = Array.isArray(classes)
          ? classes.map(String).find((name) => name.startsWith("language-"))
          : undefined;
        return (
          <CodeBlock
            code={code ? textOf(code) : ""}
            language={languageClass?.slice("language-".length) ?? null}
            chat={chat}
            range={rangeProps(props)}
          />
        );
      },
      code: ({ node, children }: Props) => {
        if (!chat) return <code>{children}</code>;
        if (node?.properties["dataCommand"] !== undefined) return <CommandButton command={textOf(node).trim()} />;
        return <strong className="inline-code">{children}</strong>;
      },
      // A formula is kept whole while a card is edited in place, and saved as its stored text.
      span: ({ node, ...props }: Props) =>
        !chat && node?.properties["dataTex"] !== undefined ? (
          <span {...props} contentEditable={false} suppressContentEditableWarning />
        ) : (
          <span {...props} />
        ),
      div: ({ node, ...props }: Props) =>
        !chat && node?.properties["dataTex"] !== undefined ? (
          <div {...props} contentEditable={false} suppressContentEditableWarning />
        ) : (
          <div {...props} />
        ),
      // A footnote mark and the footnotes are kept whole while a card is edited in place.
      sup: ({ node, children, ...props }: Props) =>
        !chat && node?.properties["dataMd"] !== undefined ? (
          <sup {...props} contentEditable={false} suppressContentEditableWarning>
            {children}
          </sup>
        ) : (
          <sup {...props}>{children}</sup>
        ),
      section: ({ node: _node, children, ...props }: Props) =>
        chat ? (
          <section {...props}>{children}</section>
        ) : (
          <section {...props} contentEditable={false} suppressContentEditableWarning>
            {children}
          </section>
        ),
      table: ({ children, ...props }: Props) =>
        chat ? (
          <div className="table-scroll" role="region" aria-label={uiText("markdownTable")} tabIndex={0}>
            <table>{children}</table>
          </div>
        ) : (
          <table {...rangeProps(props)}>{children}</table>
        ),
    },
  });
}

type CopyState = "idle" | "copied" | "failed";

function useCopy(): [CopyState, (text: string) => void] {
  const [state, setState] = useState<CopyState>("idle");
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const copy = (text: string) => {
    const show = (next: CopyState) => {
      setState(next);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setState("idle"), COPY_FEEDBACK_MS);
    };
    const clipboard = navigator.clipboard;
    if (!clipboard) return show("failed");
    clipboard.writeText(text).then(
      () => show("copied"),
      () => show("failed"),
    );
  };
  return [state, copy];
}

function copyLabel(state: CopyState, idle: string): string {
  return state === "copied" ? uiText("copied") : state === "failed" ? uiText("copyFailed") : idle;
}

function CommandButton({ command }: { command: string }) {
  const [state, copy] = useCopy();
  return (
    <button
      type="button"
      className="command-copy"
      title={copyLabel(state, uiText("copyCommand"))}
      onClick={() => copy(command)}
    >
      <code>{command}</code>
    </button>
  );
}

function CodeBlock({
  code,
  language,
  chat,
  range,
}: {
  code: string;
  language: string | null;
  chat: boolean;
  range: RangeProps;
}) {
  const highlighter = useHighlighter();
  const [state, copy] = useCopy();
  const body = highlighter ? highlightedCode(highlighter, code, language) : code;
  const pre = (
    <pre {...range}>
      <code className={language ? `hljs language-${language}` : "hljs"}>{body}</code>
    </pre>
  );
  if (!chat) return pre;
  const shell = language !== null && SHELL_LANGUAGES.has(language.toLowerCase());
  const idle = uiText(shell ? "copyCommand" : "copyCode");
  return (
    <div className="code-block" onClick={shell ? () => !endsSelection() && copy(code) : undefined}>
      <div className="code-block-header">
        <span>{language ?? uiText("codeBlock")}</span>
        <button
          type="button"
          className="button button-quiet code-copy"
          onClick={(event) => {
            event.stopPropagation();
            copy(code);
          }}
        >
          {copyLabel(state, idle)}
        </button>
      </div>
      {pre}
    </div>
  );
}

// An image in a chat answer loads only when the user asks: the answer may come from a model that
// read untrusted files, and an image address would carry what it read to that host.
function ChatImage({ source, alt, title }: { source: string; alt: string; title: string | undefined }) {
  const [shown, setShown] = useState(false);
  if (shown) return <img src={source} alt={alt} title={title} referrerPolicy="no-referrer" />;
  const host = new URL(source).host;
  return (
    <span className="chat-image" data-src={source} title={title}>
      <span className="chat-image-alt">{alt !== "" ? alt : uiText("chatImage", host)}</span>
      <span className="chat-image-host">{host}</span>
      <button type="button" className="button button-quiet chat-image-load" onClick={() => setShown(true)}>
        {uiText("chatImageLoad")}
      </button>
    </span>
  );
}

export interface MarkdownProps extends MarkdownOptions {
  text: string;
}

export function Markdown({ text, ...options }: MarkdownProps) {
  const id = useId().replace(/[^A-Za-z0-9]/g, "");
  const language = currentLanguage();
  const { onCardLink, explanations, sources, onOpenSource, onWebSource, openWebSource, chat } = options;
  // A text with formulas is rendered again once the typesetter has loaded.
  const typeset = useMathTypesetter();
  const content = useMemo(
    () =>
      renderMarkdown(
        text,
        { onCardLink, explanations, sources, onOpenSource, onWebSource, openWebSource, chat, idPrefix: id },
        { language, typeset },
      ),
    [text, onCardLink, explanations, sources, onOpenSource, onWebSource, openWebSource, chat, id, language, typeset],
  );
  return <div className="markdown">{content}</div>;
}
