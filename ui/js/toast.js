// The toast: one line at the bottom of the window. An error stays 8 s, an ok 2 s; a new toast
// replaces the text and restarts the timer. No DOM of its own: it is given its element.
import { errorText } from "./format.js";

export const TOAST_MS = { error: 8000, ok: 2000 };

export function createToaster(getElement, timers = globalThis) {
  let timer = null;
  return function showToast(message, kind = "error") {
    const element = getElement();
    if (!element) return;
    element.textContent = kind === "error" ? errorText(message) : String(message);
    element.className = `toast ${kind === "error" ? "is-error" : "is-ok"}`;
    element.hidden = false;
    if (timer !== null) timers.clearTimeout(timer);
    timer = timers.setTimeout(() => {
      element.hidden = true;
      timer = null;
    }, TOAST_MS[kind] ?? TOAST_MS.error);
  };
}

export const showToast = createToaster(() => globalThis.document?.getElementById("toast"));
