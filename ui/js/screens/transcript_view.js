// The transcript as rows: time buttons, speaker names (buttons in the editable view, labels in
// the live one), the text, and the meeting's markers woven in; a transcript edited by hand into
// another form is shown as Markdown. Also the playing-row highlight and the in-place rename
// field. The meeting page binds the actions; the rules live in transcript.js and speakers.js.
import { escapeHtml } from "../format.js";
import { icons } from "../icons.js";
import { clock } from "../live.js";
import { markdownBlock } from "../markdown.js";
import { isMe, parseParagraph, playingRow, transcriptRows, weaveMarkers } from "../transcript.js";

const SEEK_TITLE = "Слушать с этого места";

function paragraphRow(row, editable, off) {
  let who = "";
  if (row.name !== null) {
    const me = isMe(row.name) ? " is-me" : "";
    who = editable
      ? `<button type="button" class="link-btn tr-who${me}" data-rename="${escapeHtml(row.name)}"${off} title="${escapeHtml(
          `Переименовать «${row.name}» во всей записи`,
        )}">${escapeHtml(row.name)}</button>`
      : `<span class="tr-who${me}">${escapeHtml(row.name)}</span>`;
  }
  return (
    `<div class="tr-row" data-ms="${row.ms}"><button type="button" class="tr-time mono-num" data-seek="${row.ms}"${off} title="${SEEK_TITLE}">${escapeHtml(row.time)}</button>` +
    `<div>${who}<p class="tr-text">${escapeHtml(row.text)}</p></div></div>`
  );
}

function markerRow(item, off) {
  const text = item.text ? `<span class="tr-mark-title">${escapeHtml(item.text)}</span>` : `<span class="muted">без подписи</span>`;
  return (
    `<div class="tr-row tr-mark" data-ms="${item.ms}"><button type="button" class="tr-time mono-num" data-seek="${item.ms}"${off} title="${SEEK_TITLE}">${clock(item.ms)}</button>` +
    `<div class="tr-mark-line"><span class="tr-mark-star" aria-label="Отметка" role="img">${icons.star}</span>${text}` +
    `<button type="button" class="link-btn link-danger tr-unmark" data-unmark="${item.index}"${off} title="Убрать отметку">убрать</button></div></div>`
  );
}

// The rows of parsed paragraphs and markers, in page order; `disabled` while a transcription
// is about to replace them.
export function rowsHtml(rows, editable, markers, disabled = false) {
  const off = disabled ? " disabled" : "";
  return weaveMarkers(rows, markers)
    .map((item) => (item.kind === "row" ? paragraphRow(item.row, editable, off) : markerRow(item, off)))
    .join("");
}

// The transcript section's body (without its heading line) as HTML.
export function renderTranscript(body, markers, disabled = false) {
  const rows = transcriptRows(body);
  if (rows === null) return markdownBlock(body);
  return `<div class="tr">${rowsHtml(rows, true, markers, disabled)}</div>`;
}

// The live rows of a running transcription: lines as the core sends them ({ms, name, text}
// in the transcript paragraph form), never with name buttons.
export function liveRowsHtml(paragraphs) {
  const rows = paragraphs.map(parseParagraph).filter((row) => row !== null);
  return rowsHtml(rows, false, []);
}

// Follows the playback position over the rows of `root`: the last row whose time has been
// reached gets `is-playing`. Rows are read once per render; each update then walks the times
// only as far as the position.
export function createHighlighter() {
  let rows = [];
  let times = [];
  let playing = null;
  return {
    attach(root) {
      rows = root ? [...root.querySelectorAll(".tr-row[data-ms]")] : [];
      times = rows.map((row) => Number(row.dataset.ms));
      playing = null;
      for (const row of rows) if (row.classList.contains("is-playing")) row.classList.remove("is-playing");
    },
    update(positionMs) {
      const index = playingRow(times, positionMs);
      const row = index >= 0 ? rows[index] : null;
      if (row === playing) return;
      playing?.classList.remove("is-playing");
      row?.classList.add("is-playing");
      playing = row;
    },
  };
}
