// The screens the router shows. Each is render(main, route, scope) -> promise.
import { renderHome } from "./screens/home.js";
import { renderMeeting } from "./screens/meeting.js";
import { renderNewRecording } from "./screens/new_recording.js";
import { renderSettings } from "./screens/settings.js";

export const screens = {
  home: renderHome,
  new: renderNewRecording,
  settings: renderSettings,
  meeting: renderMeeting,
};
