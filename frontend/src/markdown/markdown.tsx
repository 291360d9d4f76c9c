// Markdown of cards and answers, rendered to React elements without ever passing through HTML
// text: raw HTML in the source is dropped by the Markdown-to-HTML step (it is not allowed
// through), the tree is then sanitised against an allow-list, and React builds the elements.
// Links to other cards ("card:ID") become buttons; other links only keep safe protocols.

import { toJsxRuntime } from "hast-util-to-jsx-runtime";
import type { ReactNode } from "react";
import { Fragment, jsx, jsxs } from "react/jsx-runtime";
import rehypeSanitize, { defaultSchema } from "rehype-sanitize";
import remarkGfm from "remark-gfm";
import remarkParse from "remark-parse";
import remarkRehype from "remark-rehype";
import { unified } from "unified";

const schema = {
  ...defaultSchema,
  // Element ids from the page itself, not from user text: no "user-content-" clobbering needed,
  // and none are kept.
  clobber: [],
  clobberPrefix: "",
  attributes: { ...defaultSchema.attributes, "*": (defaultSchema.attributes?.["*"] ?? []).filter((name) => name !== "id") },
  protocols: { ...defaultSchema.protocols, href: ["http", "https", "mailto", "card"] },
};

const processor = unified().use(remarkParse).use(remarkGfm).use(remarkRehype).use(rehypeSanitize, schema);

export interface MarkdownProps {
  text: string;
  onCardLink?: (cardId: string) => void;
}

const CARD_LINK = /^card:(.+)$/;
const EXTERNAL_LINK = /^(https?:|mailto:)/i;

export function renderMarkdown(text: string, onCardLink?: (cardId: string) => void): ReactNode {
  const tree = processor.runSync(processor.parse(text)) as Parameters<typeof toJsxRuntime>[0];
  return toJsxRuntime(tree, {
    Fragment,
    jsx,
    jsxs,
    components: {
      a: ({ href, children }: { href?: string; children?: ReactNode }) => {
        const card = href ? CARD_LINK.exec(href) : null;
        if (card) {
          return (
            <button type="button" className="card-link" onClick={() => onCardLink?.(decodeURIComponent(card[1]!))}>
              {children}
            </button>
          );
        }
        // Relative and fragment links would navigate the page itself; they stay plain text.
        return href && EXTERNAL_LINK.test(href) ? (
          <a href={href} target="_blank" rel="noopener noreferrer">
            {children}
          </a>
        ) : (
          <span>{children}</span>
        );
      },
    },
  });
}

export function Markdown({ text, onCardLink }: MarkdownProps) {
  return <div className="markdown">{renderMarkdown(text, onCardLink)}</div>;
}
