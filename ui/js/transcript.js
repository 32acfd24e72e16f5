// Reading the transcript section back into rows: the paragraph pattern the core writes
// ("**HH:MM:SS Name:** text", or "**HH:MM:SS** text" in the live lines of other speakers),
// the rows it yields, the meeting's markers woven in between them at their times, and the row
// that playback has reached. Pure data: no DOM; the screens turn these rows into markup.

// The whole paragraph: the time, an optional name (no "*", as short as possible) and its
// colon inside the bold head, then the text, line breaks included.
export const PARAGRAPH = /^\*\*(\d{2}:\d{2}:\d{2})(?: ([^*]+?):)?\*\*\s*([\s\S]*)$/;

const CLOCK = /^(\d+):(\d{2}):(\d{2})$/;

// "HH:MM:SS" in ms, or null when the text is no such time.
export function parseClock(text) {
  const m = CLOCK.exec(text);
  if (!m) return null;
  const [hours, minutes, seconds] = m.slice(1).map(Number);
  return ((hours * 60 + minutes) * 60 + seconds) * 1000;
}

// One paragraph as a row {time, ms, name, text}; name is null in a head without one. Null
// when the paragraph does not follow the pattern.
export function parseParagraph(paragraph) {
  const m = PARAGRAPH.exec(paragraph);
  if (!m) return null;
  return { time: m[1], ms: parseClock(m[1]), name: m[2] ?? null, text: m[3] };
}

// The body's paragraphs: cut at blank lines (white space between two line breaks), trimmed,
// empty ones dropped.
export function splitParagraphs(body) {
  return body
    .split(/\n\s*\n/)
    .map((p) => p.trim())
    .filter((p) => p !== "");
}

// The rows of a transcript body (the section without its heading line), or null when any
// paragraph breaks the pattern and the body is to be shown as Markdown instead. An empty body
// gives no rows.
export function transcriptRows(body) {
  const rows = [];
  for (const paragraph of splitParagraphs(body)) {
    const row = parseParagraph(paragraph);
    if (row === null) return null;
    rows.push(row);
  }
  return rows;
}

export const isMe = (name) => name === "Я";

// The rows in page order with the markers woven in: before each row, the markers earlier than
// its time that are not shown yet; after the last row, all the rest. Markers keep their list
// order among equal times, and each carries its index in the meeting's marker list (which a
// removal needs). Items are {kind: "row", row} or {kind: "marker", ms, text, index}.
export function weaveMarkers(rows, markers) {
  const pending = markers
    .map((marker, index) => ({ kind: "marker", ms: marker.ms, text: marker.text, index }))
    .sort((a, b) => a.ms - b.ms || a.index - b.index);
  const items = [];
  let next = 0;
  for (const row of rows) {
    while (next < pending.length && pending[next].ms < row.ms) items.push(pending[next++]);
    items.push({ kind: "row", row });
  }
  while (next < pending.length) items.push(pending[next++]);
  return items;
}

// The playing row among rows whose times are given in page order: the last one passed while
// walking them as long as their time is at most the position. -1 when none is passed, and
// always while the player stands at 0.
export function playingRow(times, positionMs) {
  if (positionMs <= 0) return -1;
  let playing = -1;
  for (let i = 0; i < times.length && times[i] <= positionMs; i++) playing = i;
  return playing;
}
