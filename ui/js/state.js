// The page's shared state, in memory only: the current recording, the shell's meeting list,
// the breadcrumb's title, and the listeners of the recording state. No DOM.
import { api } from "./api.js";
import { createLiveState, recordedMs as liveRecordedMs } from "./live.js";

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

// The recording panel's live state (the longest length the recorder's events reported): the
// panel feeds it, the shell's clocks read it.
export const live = createLiveState();
export function recordedMs() {
  return liveRecordedMs(live, state.recording);
}
