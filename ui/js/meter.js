// Sound levels as the page shows them: a level in dBFS on the meter's scale (−60 dBFS empty,
// −5 dBFS full), what counts as sound (above −45 dBFS), how long a source still counts as
// heard after its last sound, and the rows of the new-recording screen's sound check fed by
// the check's level events. Pure data: no DOM; times are moments in ms handed in by the caller.

export const METER_FLOOR_DBFS = -60;
export const METER_SPAN_DB = 55;
export const SOUND_DBFS = -45;
export const HEARD_FOR_MS = 3000;

const clamp = (value, low, high) => Math.min(high, Math.max(low, value));

// The level on the meter's scale, 0..1.
export const meterFraction = (dbfs) => clamp((dbfs - METER_FLOOR_DBFS) / METER_SPAN_DB, 0, 1);

// The meter's fill width in percent, 0..100.
export const meterPercent = (dbfs) => clamp(((dbfs - METER_FLOOR_DBFS) / METER_SPAN_DB) * 100, 0, 100);

export const isSound = (dbfs) => dbfs > SOUND_DBFS;

// Whether a source whose last sound came at `lastSound` (0 = never) is heard at `now`.
export const isHeard = (lastSound, now) => lastSound > 0 && now - lastSound < HEARD_FOR_MS;

// The page's name of a source: "me" for the microphone, "others" for any other speaker.
export const sourceOf = (speaker) => (speaker?.kind === "me" ? "me" : "others");

export const CHECK_ROWS = [
  { source: "me", title: "Микрофон", hint: "скажи что-нибудь" },
  { source: "others", title: "Звук компьютера", hint: "включи любой звук — видео или музыку" },
];

// The sound check's state: per row, whether its source failed to open and when it was last
// heard.
export function createCheck() {
  return {
    me: { failed: null, lastSound: 0 },
    others: { failed: null, lastSound: 0 },
  };
}

// Marks the sources that did not open, from the check's result; a failed start is the failure
// of both, with its text. Returns the failed sources with their texts.
export function applyCheckStart(check, view, failure = null) {
  const errors = failure !== null ? { me: failure, others: failure } : { me: view.mic_error, others: view.system_error };
  const failed = [];
  for (const source of ["me", "others"]) {
    if (errors[source] == null) continue;
    check[source].failed = errors[source];
    failed.push({ source, error: errors[source] });
  }
  return failed;
}

// Takes one "hudlo://recorder" payload. Only the check's own level events (empty meeting id)
// count, and none for a failed row. Returns {source, percent} for the row's meter, or null.
export function applyCheckLevel(check, envelope, now) {
  const event = envelope.event;
  if (envelope.meeting_id !== "" || event?.kind !== "level") return null;
  const source = sourceOf(event.data.speaker);
  const row = check[source];
  if (row.failed !== null) return null;
  if (isSound(event.data.dbfs)) row.lastSound = now;
  return { source, percent: meterPercent(event.data.dbfs) };
}

// A check row's state at `now`: hearing or not, and its state text.
export function checkRowState(check, source, now) {
  const row = check[source];
  if (row.failed !== null) return { hearing: false, text: "не пишется" };
  const hearing = isHeard(row.lastSound, now);
  return { hearing, text: hearing ? "слышно" : "тишина" };
}
