// All Markdown of the page goes through this one function: marked (GitHub-flavoured, line
// breaks off), then DOMPurify. Every innerHTML of outside Markdown is made here.
import { marked } from "../vendor/marked.js";
import DOMPurify from "../vendor/purify.js";

export function renderMarkdown(text) {
  const html = marked.parse(String(text ?? ""), { gfm: true, breaks: false, async: false });
  return DOMPurify.sanitize(html);
}
