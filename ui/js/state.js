// The page's shared state, in memory only: the current recording, the shell's meeting list,
// the breadcrumb's title, and the listeners of the recording state. No DOM.
import { api } from "./api.js";

export const state = {
  recording: null,
  meetings: [],
  captureSupported: true,
  crumbTitle: null,
};

const recordingListeners = new Set();

export function onRecording(listener) {
  recordingListeners.add(listener);
  return () => recordingListeners.delete(listener);
}

export function setRecording(view) {
  state.recording = view ?? null;
  for (const listener of [...recordingListeners]) listener(state.recording);
}

export async function refreshRecording(status = api.recorderStatus) {
  setRecording(await status());
}

// The shell's own reading of the recorded length; the recording panel raises it with the
// recorder's level events.
let maxMs = 0;
export function raiseRecordedMs(ms) {
  if (ms > maxMs) maxMs = ms;
}
export function resetRecordedMs() {
  maxMs = 0;
}
export function recordedMs() {
  return Math.max(maxMs, state.recording?.position_ms ?? 0);
}
