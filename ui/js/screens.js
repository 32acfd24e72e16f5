// The screens the router shows. Each is render(main, route, scope) -> promise. Home belongs to
// the boot's own modules, so that its first frame waits for nothing more; the other screens
// (the meeting page brings marked and DOMPurify) load on their first visit, or earlier through
// `warmScreens` once home has been drawn.
import { renderHome } from "./screens/home.js";

const loaders = {
  new: () => import("./screens/new_recording.js").then((module) => module.renderNewRecording),
  settings: () => import("./screens/settings.js").then((module) => module.renderSettings),
  meeting: () => import("./screens/meeting.js").then((module) => module.renderMeeting),
};

const later = (load) => async (main, route, scope) => (await load())(main, route, scope);

export const screens = {
  home: renderHome,
  new: later(loaders.new),
  settings: later(loaders.settings),
  meeting: later(loaders.meeting),
};

// Fetches and compiles the other screens in the background, so that the first visit of one
// does not wait for its modules. A failure here is left to that visit to show.
export function warmScreens() {
  for (const load of Object.values(loaders)) load().catch(() => {});
}
