// The screens the router shows. Each is render(main, route, scope) -> promise. These are the
// shell's placeholders; the library, new-recording, meeting and settings screens replace them.
import { escapeHtml } from "./format.js";
import { renderMeeting } from "./screens/meeting.js";

function page(title, text) {
  return `<div class="page"><h1>${escapeHtml(title)}</h1>${text ? `<p class="hero-text">${escapeHtml(text)}</p>` : ""}</div>`;
}

export const screens = {
  async home(main) {
    main.innerHTML = page("Записи", "");
  },
  async new(main) {
    main.innerHTML = page("Новая запись", "");
  },
  async settings(main) {
    main.innerHTML = page("Настройки", "");
  },
  meeting: renderMeeting,
};
