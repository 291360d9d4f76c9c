// Mermaid measures its labels one at a time while it lays a diagram out, and every measurement
// makes the browser lay the drawing out again. Many labels of a diagram are alike (edge labels
// above all), so while one diagram is drawn an element measured again gets the first answer.
//
// An answer is given again only for an element that the browser cannot tell from the one first
// measured: the same markup (the whole text element for a part of one, since a text is laid out
// as a whole), the same ancestors up to the document with the same attributes, the same style
// sheets, every font loaded, and no style rule that looks at siblings or other elements' contents
// matching it, its contents or its ancestors. Anything else is measured by the browser.

// Selectors that can style an element by what is beside it or inside another element.
const POSITIONAL = /:(?:nth-|first-|last-|only-|has\(|empty)|[+~]/;

const LARGEST_KEY_ELEMENTS = 64;

type Box = { x: number; y: number; width: number; height: number };

// The selectors of the page's rules that may depend on siblings or contents, as one list; "" when
// there are none, null when a style sheet cannot be read (another origin) or a selector cannot be
// matched outside its sheet.
function positionalSelectors(probe: Element): string | null {
  const found: string[] = [];
  const visit = (rules: CSSRuleList) => {
    for (const rule of rules) {
      if (rule instanceof CSSStyleRule && POSITIONAL.test(rule.selectorText)) found.push(rule.selectorText);
      if (rule instanceof CSSImportRule) {
        if (rule.styleSheet) visit(rule.styleSheet.cssRules);
      } else if ("cssRules" in rule) visit((rule as CSSGroupingRule).cssRules);
    }
  };
  try {
    for (const sheet of document.styleSheets) visit(sheet.cssRules);
    for (const sheet of document.adoptedStyleSheets ?? []) visit(sheet.cssRules);
    const list = found.join(", ");
    if (list !== "") probe.matches(list);
    return list;
  } catch {
    return null;
  }
}

// An element's name and attributes, each with its length so that no two differ in the same words.
function startOf(element: Element): string {
  let written = `<${element.nodeName}`;
  for (const { name, value } of element.attributes) written += ` ${name.length}:${name}${value.length}:${value}`;
  return written;
}

// An element with everything inside it: elements and the text they hold.
function writtenOut(element: Element): string {
  let written = startOf(element);
  for (let child = element.firstChild; child !== null; child = child.nextSibling) {
    if (child instanceof Element) written += writtenOut(child);
    else if (child instanceof CharacterData && !(child instanceof Comment))
      written += ` ${child.data.length}"${child.data}`;
  }
  return `${written}>`;
}

function fontsLoaded(): boolean {
  return document.fonts?.status === "loaded";
}

// Answers Mermaid's label measurements inside `host` from earlier ones while `draw` runs.
export async function withMeasureCache<T>(host: Element, draw: () => Promise<T>): Promise<T> {
  if (typeof SVGTextContentElement === "undefined" || typeof SVGGraphicsElement === "undefined") return draw();
  const textPrototype = SVGTextContentElement.prototype;
  const graphicsPrototype = SVGGraphicsElement.prototype;
  const measureLength = textPrototype.getComputedTextLength;
  const measureBox = graphicsPrototype.getBBox;
  const answers = new Map<string, number | Box>();
  let sheetCount = -1;
  let positional: string | null = null;
  let active = true;
  const forget = () => answers.clear();

  // The key of `element`'s measurement, or null when it must be measured.
  const keyOf = (element: Element, kind: string): string | null => {
    if (!active || !host.contains(element)) return null;
    if (!fontsLoaded()) {
      forget();
      return null;
    }
    if (document.styleSheets.length !== sheetCount) {
      sheetCount = document.styleSheets.length;
      positional = positionalSelectors(host);
      forget();
    }
    if (positional === null) return null;
    const text = element.closest("text");
    const node = text !== null && host.contains(text) ? text : element;
    // A large group is measured once anyway, and writing it out would cost more than measuring it.
    if (node.getElementsByTagName("*").item(LARGEST_KEY_ELEMENTS) !== null) return null;
    // Such elements take their shape from elements elsewhere in the drawing.
    if (node.matches("use, textPath") || node.querySelector("use, textPath") !== null) return null;
    if (positional !== "" && (node.matches(positional) || node.querySelector(positional) !== null)) return null;
    let key = kind;
    for (let part: Element = element; part !== node; part = part.parentElement!)
      key += `/${Array.prototype.indexOf.call(part.parentElement!.children, part)}`;
    key += writtenOut(node);
    for (let up = node.parentElement; up !== null; up = up.parentElement) {
      if (positional !== "" && up.matches(positional)) return null;
      key += startOf(up);
    }
    return key;
  };

  function cachedLength(this: SVGTextContentElement): number {
    const key = keyOf(this, "length");
    if (key === null) return measureLength.call(this);
    const known = answers.get(key);
    if (typeof known === "number") return known;
    const length = measureLength.call(this);
    if (fontsLoaded()) answers.set(key, length);
    return length;
  }

  function cachedBox(this: SVGGraphicsElement, options?: SVGBoundingBoxOptions): DOMRect {
    const owner = this.ownerSVGElement;
    const key = options === undefined && owner !== null ? keyOf(this, "box") : null;
    if (key === null) return measureBox.call(this, options);
    const known = answers.get(key);
    if (typeof known === "object") {
      // A rectangle of the same kind the browser gives, so that the caller may change it.
      const box = owner!.createSVGRect();
      box.x = known.x;
      box.y = known.y;
      box.width = known.width;
      box.height = known.height;
      return box;
    }
    const box = measureBox.call(this);
    if (fontsLoaded()) answers.set(key, { x: box.x, y: box.y, width: box.width, height: box.height });
    return box;
  }

  textPrototype.getComputedTextLength = cachedLength;
  graphicsPrototype.getBBox = cachedBox;
  window.addEventListener("resize", forget);
  try {
    return await draw();
  } finally {
    active = false;
    window.removeEventListener("resize", forget);
    if (textPrototype.getComputedTextLength === cachedLength) textPrototype.getComputedTextLength = measureLength;
    if (graphicsPrototype.getBBox === cachedBox) graphicsPrototype.getBBox = measureBox;
  }
}
