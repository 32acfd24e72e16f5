// Formatting and escaping shared by every screen (the recording clock is in live.js). No DOM.

export function escapeHtml(text) {
  if (text === null || text === undefined) return "";
  return String(text)
    .replaceAll("&", "&amp;")
    .replaceAll("<", "&lt;")
    .replaceAll(">", "&gt;")
    .replaceAll('"', "&quot;")
    .replaceAll("'", "&#39;");
}

export function errorText(value) {
  if (typeof value === "string") return value;
  if (value instanceof Error) return value.message;
  if (value && typeof value === "object" && typeof value.message === "string") return value.message;
  return String(value);
}

export function formatDuration(ms) {
  if (!(ms > 0)) return "";
  if (ms < 60000) return "меньше минуты";
  const n = Math.round(ms / 60000);
  if (n < 60) return `${n} мин`;
  return `${Math.floor(n / 60)} ч ${n % 60} мин`;
}

export function meetingDurationMs(meeting) {
  let longest = 0;
  for (const track of meeting?.audio ?? []) longest = Math.max(longest, track.duration_ms ?? 0);
  return longest;
}

const dateFormat = new Intl.DateTimeFormat("ru-RU", {
  day: "numeric",
  month: "short",
  hour: "2-digit",
  minute: "2-digit",
});

export function formatDate(text) {
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return String(text ?? "");
  return dateFormat.format(date);
}
