// The live recording panel's logic without its page: the clock, the file-size estimate, the
// state that the recorder's events build (sources silent for a minute, the wave of the last
// minute, the longest recorded length, when each source was last heard), the chips' states,
// the wave's bars, the tracks the core reports as stopped, and the texts of the silence
// warnings, the track failures and the help for a refused source in their Linux forms. Pure
// data: no DOM, no subscriptions; the caller hands in every event and the current moment in ms
// (never 0: 0 means "never").

import { isHeard, isSound, meterFraction, sourceOf } from "./meter.js";

const pad2 = (n) => String(n).padStart(2, "0");

// HH:MM:SS of whole seconds; hours are not wrapped and take at least two digits.
export function clock(ms) {
  const seconds = Math.floor(Math.max(0, ms) / 1000);
  const hours = Math.floor(seconds / 3600);
  return `${pad2(hours)}:${pad2(Math.floor(seconds / 60) % 60)}:${pad2(seconds % 60)}`;
}

// 16 kHz 16-bit mono: 32 bytes per ms and track.
const BYTES_PER_MS = 32;

// The estimated size of the tracks so far, in MiB as the panel writes it.
export function sizeEstimate(ms, tracks) {
  const mib = (ms * BYTES_PER_MS * tracks) / 1048576;
  if (mib < 1) return "меньше 1 МБ";
  const digits = mib < 10 ? mib.toFixed(1) : mib.toFixed(0);
  return `${digits.replace(".", ",")} МБ`;
}

// Two tracks while the computer sound is recorded, else one.
export const trackCount = (recording) => (recording?.system ? 2 : 1);

export const SILENCE_TEXTS = {
  me: "Минуту не слышно твоего микрофона. Он выключен — в системе или в Zoom — или выбран не тот.",
  others:
    "Минуту не слышно собеседников. Если они говорят, а звука нет — звук компьютера не пишется: " +
    "звук звонка должен идти на устройство вывода по умолчанию — Tarvel Hudlo записывает его монитор.",
};

export const SYSTEM_REFUSED = "Голоса собеседников не пишутся.";

export const HALTED_BADGE = "Запись остановилась";
export const HALTED_TEXT = "Ни одна дорожка больше не пишется. Останови запись — всё, что успело записаться, сохранится.";

// A source's track as the core reports it: off (not recorded at all), or recorded with the
// reason it stopped (null while it records). The core lists the tracks it records; without
// that list the microphone counts as recorded and the computer sound as `system` says.
export function trackOf(recording, source) {
  const tracks = recording?.tracks;
  if (!Array.isArray(tracks)) {
    return source === "others" && !recording?.system ? { off: true, error: null } : { off: false, error: null };
  }
  const track = tracks.find((t) => sourceOf(t.speaker) === source);
  return track ? { off: false, error: track.error ?? null } : { off: true, error: null };
}

// The tracks that stopped recording, microphone first: [{source, text}] with the failure's text.
export function failedTracks(recording) {
  return ["me", "others"]
    .map((source) => ({ source, error: trackOf(recording, source).error }))
    .filter((t) => t.error !== null)
    .map((t) => ({ source: t.source, text: trackFailedText({ speaker: { kind: t.source }, error: t.error }) }));
}

// The core still holds the recording, but none of its tracks records any more.
export function recordingHalted(recording) {
  const tracks = recording?.tracks;
  return Array.isArray(tracks) && tracks.length > 0 && tracks.every((t) => t.error != null);
}

// The help shown beside a refused source: {text, button: {label, what}} for the microphone, and
// null for the computer sound, whose capture error already says what to check here.
export function permissionHelp(source) {
  if (source !== "me") return null;
  return {
    text: "Проверь, что микрофон подключён и Tarvel Hudlo разрешён доступ к нему.",
    button: { label: "Открыть настройки звука", what: "microphone" },
  };
}

// The toast of a track that stopped writing.
export function trackFailedText(data) {
  const source = sourceOf(data.speaker) === "me" ? "микрофон" : "звук компьютера";
  return `Дорожка «${source}» перестала писаться: ${data.error}`;
}

export const WAVE_SLOTS = 300;
const WAVE_FRESH_MS = 500;
const MIC_STALE_MS = 300;

// The panel's state for one recording.
export function createLiveState() {
  return {
    silent: new Set(),
    wave: [],
    maxMs: 0,
    lastHeard: { me: 0, others: 0 },
    lastLevel: { me: { dbfs: -90, at: 0 }, others: { dbfs: -90, at: 0 } },
    marks: [],
  };
}

// A new recording starts with no silence warnings, no wave, no marks and nothing heard yet.
export function resetSilence(state) {
  state.silent.clear();
  state.wave.length = 0;
  state.marks = [];
  state.maxMs = 0;
  state.lastHeard.me = 0;
  state.lastHeard.others = 0;
}

// One level event. The microphone's events pace the wave; when it has sent none for more than
// 300 ms (no microphone track, or a failed one), the computer sound's events do.
export function applyLevel(state, source, dbfs, ms, now) {
  state.lastLevel[source] = { dbfs, at: now };
  if (isSound(dbfs)) state.lastHeard[source] = now;
  state.maxMs = Math.max(state.maxMs, ms);
  const mic = state.lastLevel.me;
  if (source !== "me" && mic.at !== 0 && now - mic.at <= MIC_STALE_MS) return;
  let loudest = -90;
  for (const level of Object.values(state.lastLevel)) {
    if (level.at !== 0 && now - level.at < WAVE_FRESH_MS) loudest = Math.max(loudest, level.dbfs);
  }
  state.wave.push(meterFraction(loudest));
  if (state.wave.length > WAVE_SLOTS) state.wave.splice(0, state.wave.length - WAVE_SLOTS);
}

// One "hudlo://recorder" payload for the silence watch, against the recording shown (null when
// none runs). Returns what the page must do: a warning toast to show (after silent and
// track_failed), whether the recording listeners are to be told (after silent and heard), and
// whether the core's recording state is to be read again (after track_failed: the core then
// reports that track as stopped).
export function watchRecorderEvent(state, envelope, recording, now) {
  const none = { toast: null, notify: false };
  const id = envelope.meeting_id;
  if (!id || !recording || id !== recording.meeting_id) return none;
  const { kind, data } = envelope.event;
  const source = sourceOf(data?.speaker);
  if (kind === "level") {
    applyLevel(state, source, data.dbfs, data.ms, now);
    return none;
  }
  if (kind === "silent") {
    state.silent.add(source);
    return { toast: SILENCE_TEXTS[source], notify: true };
  }
  if (kind === "heard") {
    state.silent.delete(source);
    return { toast: null, notify: true };
  }
  if (kind === "track_failed") return { toast: trackFailedText(data), notify: false, refresh: true };
  return none;
}

// The warnings under the panel, one per silent source, microphone first.
export const silenceWarnings = (state) => ["me", "others"].filter((s) => state.silent.has(s)).map((s) => SILENCE_TEXTS[s]);

// The recorded length shown: the longest of the level events and the core's position.
export const recordedMs = (state, recording) => Math.max(state.maxMs, recording?.position_ms ?? 0);

// A chip's state: off for a source not recorded, else heard (last heard under 3 s ago and not
// paused), paused, or silent.
export function chipState(state, source, { paused, off, now }) {
  if (off) return { text: "не пишется", ok: false, off: true };
  if (!paused && isHeard(state.lastHeard[source], now)) {
    return { text: "слышно", ok: true, off: false };
  }
  return { text: paused ? "пауза" : "тишина", ok: false, off: false };
}

// The wave's bars on a canvas of the given size, right-aligned in 300 slots:
// [{x, y, width, height}].
export function waveBars(values, width, height) {
  const slot = width / WAVE_SLOTS;
  const barWidth = Math.max(1, 0.6 * slot);
  const n = values.length;
  return values.map((value, i) => {
    const barHeight = Math.max(1, value * (height - 4));
    return { x: (WAVE_SLOTS - n + i) * slot, y: (height - barHeight) / 2, width: barWidth, height: barHeight };
  });
}
