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
