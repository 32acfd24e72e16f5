// The page's tables over the bridge: `api` (one entry per core command, with its argument
// object), `events` (the core's three events) and `files` (the window's native services:
// dialogs, drops, the media addresses). No DOM.
import * as shared from "./bridge.js";

export const AUDIO_EXTENSIONS = ["mp3", "m4a", "wav", "aiff", "aif", "flac", "ogg", "aac", "mp4", "mkv", "caf"];

export function makeApi(invoke) {
  return {
    getSettings: () => invoke("get_settings"),
    saveSettings: (settings) => invoke("save_settings", { settings }),
    setOpenrouterKey: (key) => invoke("set_openrouter_key", { key }),
    checkOpenrouterKey: () => invoke("check_openrouter_key"),
    deleteOpenrouterKey: () => invoke("delete_openrouter_key"),
    listMeetings: () => invoke("list_meetings"),
    getMeeting: (id) => invoke("get_meeting", { id }),
    saveNote: (id, text) => invoke("save_note", { id, text }),
    removeSection: (id, heading) => invoke("remove_section", { id, heading }),
    cancelJob: (id) => invoke("cancel_job", { id }),
    setStorageDir: (path) => invoke("set_storage_dir", { path }),
    openFolder: (id) => invoke("open_folder", { id }),
    renameMeeting: (id, title) => invoke("rename_meeting", { id, title }),
    deleteMeeting: (id) => invoke("delete_meeting", { id }),
    addAudio: (path) => invoke("add_audio", { path }),
    transcribe: (id) => invoke("transcribe_meeting", { id }),
    regroupSpeakers: (id, count) => invoke("regroup_speakers", { id, count }),
    runCommand: (id, command) => invoke("run_command", { id, command }),
    recorderStatus: () => invoke("recorder_status"),
    addMarker: (id, ms, text = "") => invoke("add_marker", { id, ms, text }),
    setMarkers: (id, markers) => invoke("set_markers", { id, markers }),
    playback: (id) => invoke("playback", { id }),
    audioCheckStart: () => invoke("audio_check_start"),
    audioCheckStop: () => invoke("audio_check_stop"),
    openPrivacy: (what) => invoke("open_privacy", { what }),
    recorderStart: () => invoke("recorder_start"),
    recorderPause: (paused) => invoke("recorder_pause", { paused }),
    recorderStop: () => invoke("recorder_stop"),
  };
}

export function makeEvents(on) {
  return {
    recorder: (handler) => on("hudlo://recorder", handler),
    progress: (handler) => on("hudlo://progress", handler),
    answer: (handler) => on("hudlo://answer", handler),
  };
}

export function isAudio(path) {
  const text = String(path ?? "");
  const dot = text.lastIndexOf(".");
  if (dot < 0) return false;
  return AUDIO_EXTENSIONS.includes(text.slice(dot + 1).toLowerCase());
}

// The media server's address of a local file: its base (with the token) and the absolute
// path, each component percent-encoded.
export function mediaAddress(base, path) {
  const parts = String(path).split("/").filter((part, i) => i > 0 || part !== "");
  return base + parts.map(encodeURIComponent).join("/");
}

export function makeFiles({ connect, service, on }) {
  let base = null;
  return {
    pickAudio: () => service("pick_audio"),
    pickFolder: () => service("pick_folder"),
    onDrop: (handler) => on("hudlo://drop", (paths) => handler(paths)),
    isAudio,
    // Usable once the bridge is connected (boot connects before any screen renders).
    src(path) {
      if (base === null) throw new Error("окно ещё не подключено");
      return mediaAddress(base, path);
    },
    async ready() {
      const info = await connect();
      base = info.media;
    },
  };
}

export const api = makeApi(shared.invoke);
export const events = makeEvents(shared.on);
export const files = makeFiles(shared);
