// What the sanitiser lets through: the Markdown step's own elements, and then, for typeset
// formulas, the elements and attributes KaTeX writes.

import { defaultSchema } from "rehype-sanitize";

type Schema = typeof defaultSchema;

export const markdownSchema: Schema = {
  ...defaultSchema,
  // The only ids in the tree are the footnotes' own (raw HTML never gets this far); they are
  // made unique per message, or dropped on cards.
  clobber: [],
  clobberPrefix: "",
  protocols: {
    ...defaultSchema.protocols,
    href: ["http", "https", "mailto", "card", "source"],
    src: ["http", "https"],
  },
  attributes: {
    ...defaultSchema.attributes,
    // The formulas' own marks, so that they can be told from code.
    code: [["className", /^language-./, "math-inline", "math-display"]],
  },
};

const MATHML = [
  "math",
  "semantics",
  "annotation",
  "mrow",
  "mi",
  "mn",
  "mo",
  "ms",
  "mtext",
  "mspace",
  "msup",
  "msub",
  "msubsup",
  "mfrac",
  "msqrt",
  "mroot",
  "mover",
  "munder",
  "munderover",
  "mtable",
  "mtr",
  "mtd",
  "mlabeledtr",
  "mstyle",
  "mpadded",
  "mphantom",
  "menclose",
  "merror",
  "mglyph",
];

const MATHML_ATTRIBUTES = [
  "accent",
  "accentunder",
  "columnalign",
  "columnlines",
  "columnspacing",
  "depth",
  "display",
  "displaystyle",
  "encoding",
  "fence",
  "height",
  "largeop",
  "linebreak",
  "linethickness",
  "lspace",
  "mathbackground",
  "mathcolor",
  "mathsize",
  "mathvariant",
  "maxsize",
  "minsize",
  "notation",
  "rowlines",
  "rowspacing",
  "rspace",
  "scriptlevel",
  "separator",
  "stretchy",
  "valign",
  "voffset",
  "width",
  "xmlns",
];

// The second pass over a tree with typeset formulas. Styles and classes are let through on
// KaTeX's elements only: the first pass has already taken them from everything else.
export const typesetSchema: Schema = {
  ...markdownSchema,
  tagNames: [...(markdownSchema.tagNames ?? []), ...MATHML, "svg", "path", "line"],
  attributes: {
    ...markdownSchema.attributes,
    span: [
      ...(markdownSchema.attributes?.["span"] ?? []),
      "className",
      "style",
      "ariaHidden",
      "dataTex",
      "dataMd",
      "dataMathError",
    ],
    div: [...(markdownSchema.attributes?.["div"] ?? []), "className", "dataTex", "dataMd", "dataMathError"],
    svg: ["xmlns", "width", "height", "viewBox", "preserveAspectRatio", "style"],
    path: ["d"],
    line: ["x1", "y1", "x2", "y2", "strokeWidth"],
    ...Object.fromEntries(MATHML.map((tag) => [tag, MATHML_ATTRIBUTES])),
  },
};
