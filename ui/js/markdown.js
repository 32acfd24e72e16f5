// All Markdown of the page goes through this one function: marked (GitHub-flavoured, line
// breaks off), then DOMPurify with the rules of markdown_rules.js. Every innerHTML of outside
// Markdown is made here, and every block of it sits in a container marked `data-md`, inside
// which the page binds nothing but what it put there itself (task boxes).
import { marked } from "../vendor/marked.js";
import DOMPurify from "../vendor/purify.js";
import { FORBIDDEN_ELEMENTS, markdownKeepsAttribute } from "./markdown_rules.js";

// An instance of its own, so that its hook serves the page's Markdown only.
const purifier = DOMPurify(globalThis.window);
purifier.addHook("uponSanitizeAttribute", (_node, data) => {
  if (!markdownKeepsAttribute(data.attrName)) data.keepAttr = false;
});
const OPTIONS = { ALLOW_DATA_ATTR: false, FORBID_TAGS: [...FORBIDDEN_ELEMENTS] };

export function renderMarkdown(text) {
  const html = marked.parse(String(text ?? ""), { gfm: true, breaks: false, async: false });
  return purifier.sanitize(html, OPTIONS);
}

// The Markdown as a block of the page: `attributes` are the page's own, on the container.
export const markdownBlock = (text, attributes = "") => `<div class="md" data-md ${attributes}>${renderMarkdown(text)}</div>`;

// The elements below `root` matching `selector` that are the page's own, not inside rendered
// Markdown (its containers are the page's own).
export const ownElements = (root, selector) =>
  [...root.querySelectorAll(selector)].filter((el) => !el.parentElement?.closest("[data-md]"));
