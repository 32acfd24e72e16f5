// The screens the router shows. Each is render(main, route, scope) -> promise. The meeting
// screen is still the shell's placeholder.
import { escapeHtml } from "./format.js";
import { renderHome } from "./screens/home.js";
import { renderNewRecording } from "./screens/new_recording.js";
import { renderSettings } from "./screens/settings.js";
import { state } from "./state.js";

function page(title, text) {
  return `<div class="page"><h1>${escapeHtml(title)}</h1>${text ? `<p class="hero-text">${escapeHtml(text)}</p>` : ""}</div>`;
}

export const screens = {
  home: renderHome,
  new: renderNewRecording,
  settings: renderSettings,
  async meeting(main, route) {
    state.crumbTitle = route.id;
    main.innerHTML = page(route.id, "");
  },
};
