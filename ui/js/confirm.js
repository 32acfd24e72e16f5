// The confirmation prompt, drawn by the page: a modal dialog with a message, a confirm and a
// cancel button. Resolves to true only when the user confirms; Escape and the cancel button
// answer false.
import { escapeHtml } from "./format.js";

export function confirmAction(message, { confirm = "Да", cancel = "Отмена" } = {}) {
  return new Promise((resolve) => {
    const dialog = document.createElement("dialog");
    dialog.className = "confirm";
    dialog.innerHTML =
      `<p class="confirm-text">${escapeHtml(message)}</p>` +
      `<div class="confirm-actions"><button type="button" class="ui-btn ui-btn-sm" data-confirm-cancel>${escapeHtml(cancel)}</button>` +
      `<button type="button" class="ui-btn ui-btn-sm is-primary" data-confirm-ok>${escapeHtml(confirm)}</button></div>`;
    let answered = false;
    const finish = (answer) => {
      if (answered) return;
      answered = true;
      dialog.close();
      dialog.remove();
      resolve(answer);
    };
    dialog.querySelector("[data-confirm-ok]").addEventListener("click", () => finish(true));
    dialog.querySelector("[data-confirm-cancel]").addEventListener("click", () => finish(false));
    dialog.addEventListener("cancel", (event) => {
      event.preventDefault();
      finish(false);
    });
    document.body.append(dialog);
    dialog.showModal();
    dialog.querySelector("[data-confirm-cancel]").focus();
  });
}
