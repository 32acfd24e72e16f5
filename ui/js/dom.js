// Small helpers over the page's elements, shared by the screens.
import { showToast } from "./toast.js";

export function requireElement(root, selector) {
  const element = root.querySelector(selector);
  if (!element) throw new Error(`нет элемента ${selector}`);
  return element;
}

export async function withBusyButton(button, label, action) {
  const before = button.innerHTML;
  const wasDisabled = button.disabled;
  button.disabled = true;
  button.textContent = label;
  try {
    return await action();
  } finally {
    button.innerHTML = before;
    button.disabled = wasDisabled;
  }
}

export async function copyText(text, message = "Скопировано") {
  try {
    await navigator.clipboard.writeText(text);
    showToast(message, "ok");
  } catch (error) {
    showToast(error);
  }
}

// Where the focus is inside `root`, so that it can be found again once `root` is drawn anew:
// the element, and how to find its counterpart (its first data-* attribute, else its tag, and
// its place among the elements that match that).
export function focusMark(root) {
  const element = document.activeElement;
  if (!element || element === root || !root.contains(element)) return null;
  const data = [...element.attributes].find((attribute) => attribute.name.startsWith("data-"));
  const selector = !data
    ? element.localName
    : data.value === ""
      ? `[${data.name}]`
      : `[${data.name}="${CSS.escape(data.value)}"]`;
  return { element, selector, index: [...root.querySelectorAll(selector)].indexOf(element) };
}

// Puts the focus back where `mark` says, unless something else has taken it meanwhile: on the
// same element when it is in the page again, else on its counterpart, else on `fallback`.
export function restoreFocus(root, mark, fallback = null) {
  if (!mark) return;
  const now = document.activeElement;
  if (now && now !== document.body && now !== mark.element && now.isConnected) return;
  const again = mark.element.isConnected
    ? mark.element
    : (root.querySelectorAll(mark.selector)[mark.index] ?? (fallback ? root.querySelector(fallback) : null));
  again?.focus({ preventScroll: true });
}
