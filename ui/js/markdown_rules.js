// What rendered Markdown may carry. Note Markdown comes from AI answers that a meeting's
// participants can steer and from pasted text, and it is shown inside the page's own markup, so
// it may hold nothing the page finds its parts by, binds its actions to or styles itself with:
// no data-* attributes, ids, names, classes or inline styles, no buttons, forms or style sheets,
// nothing that ties it to a form or a control elsewhere. Task boxes stay: they are inputs with
// type, checked and disabled, and the meeting page binds them itself. Pure rules: no DOM; the
// sanitiser applies them.

export const FORBIDDEN_ELEMENTS = Object.freeze(["button", "form", "style"]);

const FORBIDDEN_ATTRIBUTES = new Set(["id", "name", "class", "style", "form", "for"]);

// Whether an attribute of this name survives in rendered Markdown (names in any case).
export function markdownKeepsAttribute(name) {
  const lower = String(name).toLowerCase();
  return !lower.startsWith("data-") && !FORBIDDEN_ATTRIBUTES.has(lower);
}

export const markdownKeepsElement = (tag) => !FORBIDDEN_ELEMENTS.includes(String(tag).toLowerCase());
