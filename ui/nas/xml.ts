// A small XML reader for WebDAV answers. It keeps elements and text only,
// names reduced to their local part (the text after the last prefix), since
// multistatus bodies from different servers use any prefix or default
// namespace for the same elements. It refuses text that is not well-formed,
// so a broken answer reads as nothing rather than as half a listing.

export interface XmlElement {
  /** Local name: "d:response", "D:response" and "response" all give "response". */
  name: string;
  children: XmlElement[];
  /** Text and child elements in document order. */
  nodes: (XmlElement | string)[];
}

export class XmlParseError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "XmlParseError";
  }
}

const NAME = /[A-Za-z_:\u00C0-\uFFFF][A-Za-z0-9_:.\-\u00B7\u00C0-\uFFFF]*/y;
const ENTITIES: Record<string, string> = { lt: "<", gt: ">", amp: "&", quot: '"', apos: "'" };

export function localName(qualified: string): string {
  const colon = qualified.lastIndexOf(":");
  return colon < 0 ? qualified : qualified.slice(colon + 1);
}

export function textOf(element: XmlElement): string {
  let out = "";
  for (const node of element.nodes) out += typeof node === "string" ? node : textOf(node);
  return out;
}

function decodeEntities(raw: string, at: number): string {
  if (!raw.includes("&")) return raw;
  return raw.replace(/&([^;&]*);|&/g, (whole, body: string | undefined) => {
    if (body === undefined) throw new XmlParseError(`bare "&" near ${at}`);
    if (body.startsWith("#x") || body.startsWith("#X")) {
      const code = /^[0-9a-fA-F]+$/.test(body.slice(2)) ? parseInt(body.slice(2), 16) : NaN;
      if (!(code >= 0 && code <= 0x10ffff)) throw new XmlParseError(`bad character reference ${whole}`);
      return String.fromCodePoint(code);
    }
    if (body.startsWith("#")) {
      const code = /^[0-9]+$/.test(body.slice(1)) ? parseInt(body.slice(1), 10) : NaN;
      if (!(code >= 0 && code <= 0x10ffff)) throw new XmlParseError(`bad character reference ${whole}`);
      return String.fromCodePoint(code);
    }
    const named = ENTITIES[body];
    if (named === undefined) throw new XmlParseError(`unknown entity ${whole}`);
    return named;
  });
}

/** The document's root element; throws XmlParseError when the text is not well-formed. */
export function parseXml(text: string): XmlElement {
  let i = 0;
  const n = text.length;
  const stack: { qname: string; element: XmlElement }[] = [];
  let root: XmlElement | null = null;

  const fail = (what: string): never => {
    throw new XmlParseError(`${what} at ${i}`);
  };
  const skipUntil = (end: string, what: string) => {
    const found = text.indexOf(end, i);
    if (found < 0) fail(`unterminated ${what}`);
    i = found + end.length;
  };
  const readName = (): string => {
    NAME.lastIndex = i;
    const match = NAME.exec(text);
    if (!match) fail("expected a name");
    i += match![0].length;
    return match![0];
  };
  const skipSpace = () => {
    for (let c = text.charCodeAt(i); c === 0x20 || c === 0x09 || c === 0x0a || c === 0x0d; c = text.charCodeAt(i)) i++;
  };

  if (text.charCodeAt(0) === 0xfeff) i = 1;
  while (i < n) {
    const lt = text.indexOf("<", i);
    const chunk = text.slice(i, lt < 0 ? n : lt);
    if (chunk) {
      const top = stack[stack.length - 1];
      if (top) top.element.nodes.push(decodeEntities(chunk, i));
      else if (chunk.trim()) fail("text outside the root element");
      else decodeEntities(chunk, i);
    }
    if (lt < 0) break;
    i = lt;
    if (text.startsWith("<?", i)) {
      skipUntil("?>", "processing instruction");
    } else if (text.startsWith("<!--", i)) {
      skipUntil("-->", "comment");
    } else if (text.startsWith("<![CDATA[", i)) {
      const top = stack[stack.length - 1];
      if (!top) fail("CDATA outside the root element");
      const start = i + 9;
      skipUntil("]]>", "CDATA section");
      top!.element.nodes.push(text.slice(start, i - 3));
    } else if (text.startsWith("<!DOCTYPE", i)) {
      if (root || stack.length) fail("misplaced DOCTYPE");
      // Internal subsets are not expected from a WebDAV server; skip to the closing bracket.
      let depth = 0;
      for (; i < n; i++) {
        if (text[i] === "[") depth++;
        else if (text[i] === "]") depth--;
        else if (text[i] === ">" && depth <= 0) break;
      }
      if (i >= n) fail("unterminated DOCTYPE");
      i++;
    } else if (text.startsWith("</", i)) {
      i += 2;
      const qname = readName();
      skipSpace();
      if (text[i] !== ">") fail("expected >");
      i++;
      const open = stack.pop();
      if (!open || open.qname !== qname) fail(`mismatched end tag </${qname}>`);
    } else {
      i++;
      const qname = readName();
      const seen = new Set<string>();
      for (;;) {
        const before = i;
        skipSpace();
        if (text[i] === ">" || text.startsWith("/>", i)) break;
        if (i === before) fail("expected white space before an attribute");
        const attr = readName();
        if (seen.has(attr)) fail(`duplicate attribute ${attr}`);
        seen.add(attr);
        skipSpace();
        if (text[i] !== "=") fail("expected =");
        i++;
        skipSpace();
        const quote = text[i];
        if (quote !== '"' && quote !== "'") fail("expected a quoted value");
        const end = text.indexOf(quote!, i + 1);
        if (end < 0) fail("unterminated attribute value");
        const value = text.slice(i + 1, end);
        if (value.includes("<")) fail("< in an attribute value");
        decodeEntities(value, i);
        i = end + 1;
      }
      const element: XmlElement = { name: localName(qname), children: [], nodes: [] };
      const parent = stack[stack.length - 1];
      if (parent) {
        parent.element.children.push(element);
        parent.element.nodes.push(element);
      } else if (root) {
        fail("a second root element");
      } else {
        root = element;
      }
      if (text.startsWith("/>", i)) {
        i += 2;
      } else {
        i++;
        stack.push({ qname, element });
      }
    }
  }
  if (stack.length) fail(`unclosed element <${stack[stack.length - 1]!.qname}>`);
  if (!root) fail("no root element");
  return root!;
}
