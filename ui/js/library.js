// The home screen's rules without its page: the status badge of a meeting row, its meta line,
// which rows a search query keeps, and when the screen must draw its live panel again. Pure
// data: no DOM.
import { matchesFilter } from "./drawer.js";

// The first badge that applies: recording, transcribed, sound without a transcript, no sound.
// Only the core's running recording counts as recording: a meeting whose stop could not
// rewrite its file still carries the flag until the next start clears it.
export function meetingStatus(meeting, recording) {
  const tracks = (meeting.audio?.length ?? 0) > 0;
  if (meeting.recording && recording?.meeting_id === meeting.id) return { text: "Идёт запись", className: "status status-live" };
  if (tracks && meeting.transcribed_at) return { text: "Расшифровано", className: "status" };
  if (tracks) return { text: "Не расшифровано", className: "status status-todo" };
  return { text: "Нет звука", className: "status" };
}

// The date and the length, leaving out empty parts.
export const metaLine = (date, duration) => [date, duration].filter((part) => part).join(" · ");

// Per row text (title, meta and badge together): whether the row stays shown for the query.
export const rowVisibility = (texts, query) => texts.map((text) => matchesFilter(text, query));

// What the home screen's live panel shows: the recording state and the panel's own marks and
// silence warnings. The screen draws itself again only when this changes, so that a mark or a
// warning appears on home as it does on the meeting's page.
export function panelKey(recording, live) {
  if (!recording) return "null";
  return JSON.stringify({ recording, marks: live?.marks ?? [], silent: [...(live?.silent ?? [])].sort() });
}
