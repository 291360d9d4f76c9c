// The PDF of a document, made in the page from its title and Markdown body: A4 pages in DejaVu
// Sans (it covers Cyrillic), laid out block by block from the Markdown tree. The PDF library and
// the font files are fetched once the PDF format is chosen, or else the first time a PDF is made.

import type { BlockContent, DefinitionContent, ListItem, PhrasingContent, Root, RootContent } from "mdast";
import type { TDocumentDefinitions } from "pdfmake/interfaces";
import remarkGfm from "remark-gfm";
import remarkParse from "remark-parse";
import { unified } from "unified";
import sansBoldObliqueUrl from "dejavu-fonts-ttf/ttf/DejaVuSans-BoldOblique.ttf?url";
import sansBoldUrl from "dejavu-fonts-ttf/ttf/DejaVuSans-Bold.ttf?url";
import sansObliqueUrl from "dejavu-fonts-ttf/ttf/DejaVuSans-Oblique.ttf?url";
import sansUrl from "dejavu-fonts-ttf/ttf/DejaVuSans.ttf?url";
import monoUrl from "dejavu-fonts-ttf/ttf/DejaVuSansMono.ttf?url";

// pdfmake's content nodes, loosely: the builder writes only the shapes below.
type Node = string | { [key: string]: unknown };

const TEXT_COLOUR = "#20283a";
const CODE_BACKGROUND = "#eef1f7";
const CODE_COLOUR = "#24304d";
const QUOTE_COLOUR = "#516077";
const LINK_COLOUR = "#244eb5";
const RULE_COLOUR = "#cbd2e0";
const FOOTER_COLOUR = "#687589";

const parser = unified().use(remarkParse).use(remarkGfm);

// Only plain web addresses without credentials become links.
export function safeLink(url: string): string | null {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  if (parsed.protocol !== "http:" && parsed.protocol !== "https:") return null;
  if (parsed.username !== "" || parsed.password !== "") return null;
  return url;
}

function inlines(nodes: readonly PhrasingContent[]): Node[] {
  return nodes.flatMap((node): Node[] => {
    switch (node.type) {
      case "text":
        return [node.value];
      case "break":
        return ["\n"];
      case "inlineCode":
        return [{ text: node.value, font: "DejaVuMono", background: CODE_BACKGROUND, color: CODE_COLOUR }];
      case "strong":
        return [{ text: inlines(node.children), bold: true }];
      case "emphasis":
        return [{ text: inlines(node.children), italics: true }];
      case "delete":
        return inlines(node.children);
      case "link": {
        const target = safeLink(node.url);
        const text = inlines(node.children);
        return target === null ? text : [{ text, link: target, color: LINK_COLOUR, decoration: "underline" }];
      }
      case "linkReference":
        return inlines(node.children);
      case "image":
      case "imageReference":
        return node.alt ? [node.alt] : [];
      case "html":
        return [node.value];
      default:
        return [];
    }
  });
}

function listItem(item: ListItem): Node {
  return { stack: item.children.flatMap((child) => block(child, true)) };
}

function block(node: RootContent | BlockContent | DefinitionContent, inList = false): Node[] {
  switch (node.type) {
    case "heading":
      return [
        {
          text: inlines(node.children),
          fontSize: Math.max(12, 21 - 2 * node.depth),
          bold: true,
          margin: [0, 10, 0, 5],
        },
      ];
    case "paragraph":
      return [{ text: inlines(node.children), margin: [0, 0, 0, inList ? 2 : 7] }];
    case "code":
      return [
        {
          table: {
            widths: ["*"],
            body: [
              [
                {
                  text: node.value,
                  font: "DejaVuMono",
                  fontSize: 9,
                  color: CODE_COLOUR,
                  fillColor: CODE_BACKGROUND,
                  preserveLeadingSpaces: true,
                },
              ],
            ],
          },
          layout: "noBorders",
          margin: [8, 2, 0, 9],
        },
      ];
    case "blockquote":
      return [
        {
          stack: node.children.flatMap((child) => block(child)),
          italics: true,
          color: QUOTE_COLOUR,
          margin: [14, 4, 0, 6],
        },
      ];
    case "list": {
      const items = node.children.map(listItem);
      return [
        node.ordered
          ? { ol: items, start: node.start ?? 1, margin: [0, 0, 0, 8] }
          : { ul: items, margin: [0, 0, 0, 8] },
      ];
    }
    case "thematicBreak":
      return [
        {
          canvas: [{ type: "line", x1: 0, y1: 0, x2: 480, y2: 0, lineWidth: 1, lineColor: RULE_COLOUR }],
          margin: [0, 0, 0, 8],
        },
      ];
    case "html":
      return [{ text: node.value, margin: [0, 0, 0, 7] }];
    default:
      // Tables, definitions and footnotes have no place in the printed pages.
      return [];
  }
}

// The document as pdfmake reads it.
export function pdfDefinition(title: string, markdown: string): TDocumentDefinitions {
  const tree = parser.parse(markdown) as Root;
  const definition = {
    pageSize: "A4",
    pageMargins: [52, 50, 52, 49],
    info: { title },
    defaultStyle: { font: "DejaVuSans", fontSize: 11, lineHeight: 1.24, color: TEXT_COLOUR },
    content: [
      { text: title, fontSize: 25, bold: true, margin: [0, 0, 0, 14] },
      ...tree.children.flatMap((node) => block(node)),
    ],
    footer: (page: number, pages: number) => ({
      text: `${page} / ${pages}`,
      alignment: "right",
      fontSize: 9,
      color: FOOTER_COLOUR,
      margin: [52, 12, 52, 0],
    }),
  };
  return definition as unknown as TDocumentDefinitions;
}

const FONT_FILES = {
  "DejaVuSans.ttf": sansUrl,
  "DejaVuSans-Bold.ttf": sansBoldUrl,
  "DejaVuSans-Oblique.ttf": sansObliqueUrl,
  "DejaVuSans-BoldOblique.ttf": sansBoldObliqueUrl,
  "DejaVuSansMono.ttf": monoUrl,
};

function base64(bytes: ArrayBuffer): string {
  const view = new Uint8Array(bytes);
  let binary = "";
  for (let i = 0; i < view.length; i += 0x8000) binary += String.fromCharCode(...view.subarray(i, i + 0x8000));
  return btoa(binary);
}

type PdfMake = typeof import("pdfmake/build/pdfmake");
let library: Promise<PdfMake> | null = null;

// pdfmake with the fonts in its file system, loaded once; a failed load is tried again next time.
export function loadPdfLibrary(): Promise<PdfMake> {
  library ??= (async () => {
    const [module, ...files] = await Promise.all([
      import("pdfmake/build/pdfmake"),
      ...Object.entries(FONT_FILES).map(async ([name, url]) => {
        const response = await fetch(url);
        if (!response.ok) throw new Error(`${name}: ${response.status}`);
        return [name, base64(await response.arrayBuffer())] as const;
      }),
    ]);
    const pdfMake = ((module as { default?: PdfMake }).default ?? module) as PdfMake;
    pdfMake.addVirtualFileSystem(Object.fromEntries(files));
    pdfMake.setFonts({
      DejaVuSans: {
        normal: "DejaVuSans.ttf",
        bold: "DejaVuSans-Bold.ttf",
        italics: "DejaVuSans-Oblique.ttf",
        bolditalics: "DejaVuSans-BoldOblique.ttf",
      },
      DejaVuMono: {
        normal: "DejaVuSansMono.ttf",
        bold: "DejaVuSansMono.ttf",
        italics: "DejaVuSansMono.ttf",
        bolditalics: "DejaVuSansMono.ttf",
      },
    });
    return pdfMake;
  })().catch((error: unknown) => {
    library = null;
    throw error;
  });
  return library;
}

export async function makePdf(title: string, markdown: string): Promise<Uint8Array> {
  const pdfMake = await loadPdfLibrary();
  const buffer = await pdfMake.createPdf(pdfDefinition(title, markdown)).getBuffer();
  return new Uint8Array(buffer.buffer, buffer.byteOffset, buffer.byteLength);
}
