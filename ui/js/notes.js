// The meeting note as the page sees it: its "## " sections, the rewrite of one section, and
// the small rules of the note tabs (their list and order, the page's mode, the texts of the
// transcription card and its progress, the label of a free request). Pure text and data: no
// DOM, no page state, no calls to the core. The split must cut every note the program writes
// exactly where the core cuts it, so the page never shows or saves a section the core would
// see differently; fence and heading lines follow the core's rules, and trimming uses the same
// Unicode white space.

// Unicode White_Space, the set the core trims by. JavaScript's own trim() differs: it also
// takes U+FEFF and leaves U+0085.
const WHITE_SPACE = new Set([
  0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0x85, 0xa0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
  0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000,
]);

const isWhite = (text, i) => WHITE_SPACE.has(text.charCodeAt(i));

export function trimWhite(text) {
  let begin = 0;
  let end = text.length;
  while (begin < end && isWhite(text, begin)) begin++;
  while (end > begin && isWhite(text, end - 1)) end--;
  return text.slice(begin, end);
}

export function trimWhiteEnd(text) {
  let end = text.length;
  while (end > 0 && isWhite(text, end - 1)) end--;
  return text.slice(0, end);
}

export const isFenceLine = (line) => line.startsWith("```") || line.startsWith("~~~");
const isHeadingLine = (line) => line.startsWith("## ") && line.length > 3;

// Lines cut at "\n"; a "\r" just before a "\n" belongs to the line ending, and a final "\n"
// starts no further line.
export function linesOf(text) {
  const parts = text.split("\n");
  const last = parts.pop();
  const lines = parts.map((line) => (line.endsWith("\r") ? line.slice(0, -1) : line));
  if (last !== "") lines.push(last);
  return lines;
}

// The note's sections in order: {heading, hasHeading, source}. The text before the first
// heading is the section with the empty heading and hasHeading false; source is the section's
// text, its heading line included, trimmed, with one final "\n". Blank sections are dropped.
export function splitNote(note) {
  const sections = [];
  let pending = { heading: "", hasHeading: false, lines: [] };
  const close = () => {
    const source = trimWhite(pending.lines.join("\n"));
    if (source !== "") {
      sections.push({ heading: pending.heading, hasHeading: pending.hasHeading, source: source + "\n" });
    }
  };
  let inFence = false;
  for (const line of linesOf(note)) {
    if (isFenceLine(line)) {
      inFence = !inFence;
      pending.lines.push(line);
    } else if (!inFence && isHeadingLine(line)) {
      close();
      pending = { heading: trimWhite(line.slice(3)), hasHeading: true, lines: [line] };
    } else {
      pending.lines.push(line);
    }
  }
  close();
  return sections;
}

// The sections' trimmed sources, one blank line apart, with one final "\n"; nothing at all
// when every source is blank.
export function joinSections(sections) {
  const bodies = sections.map((s) => trimWhite(s.source)).filter((body) => body !== "");
  return bodies.length === 0 ? "" : bodies.join("\n\n") + "\n";
}

// A fence left open at the end of a section would make every later "## " line part of it, so
// that the next save or removal of that section would take the sections after it along. Such a
// body gets a last line repeating the opening line's run of backticks or tildes.
export function closeOpenFence(body) {
  let opener = null;
  for (const line of linesOf(body)) {
    if (!isFenceLine(line)) continue;
    opener = opener === null ? line : null;
  }
  if (opener === null) return body;
  let run = 1;
  while (opener[run] === opener[0]) run++;
  return body + "\n" + opener.slice(0, run);
}

// The note with the first section headed `heading` replaced by `source`, or with the section
// appended. The empty heading stands for the text before the first heading, which goes in
// front of the note when there is none yet: appended at the end it would join the last
// section. An empty source removes the section.
export function upsertNoteSection(note, heading, source) {
  const block = closeOpenFence(trimWhite(source));
  const sections = splitNote(note);
  const untitled = heading === "";
  const index = sections.findIndex((s) => (untitled ? !s.hasHeading : s.hasHeading && s.heading === heading));
  const section = { heading, hasHeading: !untitled, source: block + "\n" };
  if (index >= 0) {
    sections[index] = section;
  } else if (untitled) {
    sections.unshift(section);
  } else {
    const last = sections[sections.length - 1];
    if (last) last.source = closeOpenFence(trimWhite(last.source));
    sections.push(section);
  }
  return joinSections(sections);
}

// The section's text without its heading line, trimmed.
export function stripHeading(source) {
  let text = source;
  if (text.startsWith("## ")) {
    const end = text.indexOf("\n");
    text = end < 0 ? "" : text.slice(end + 1);
  }
  return trimWhite(text);
}

// ---------------------------------------------------------------------------------------------
// Tabs

export const TRANSCRIPT_TAB = "Расшифровка";
export const NOTES_TAB = "Заметки";
export const CUSTOM_TAB = "+ Свой запрос";

export const AI_TABS = [
  {
    tab: "Конспект",
    command: { kind: "summary" },
    about: "О чём говорили, чем закончилось и какие решения приняли — на полстраницы.",
    button: "Сделать конспект",
    working: "ИИ пишет конспект…",
  },
  {
    tab: "Задачи",
    command: { kind: "tasks" },
    about: "Кто что взял на себя и к какому сроку — списком с галочками. И вопросы, оставшиеся без ответа.",
    button: "Выписать задачи",
    working: "ИИ выписывает задачи…",
  },
  {
    tab: "Ревью",
    command: { kind: "review" },
    about: "Взгляд со стороны: чего добились, что осталось открытым, где ушли в сторону.",
    button: "Сделать ревью",
    working: "ИИ пишет ревью…",
  },
];

export const aiTab = (label) => AI_TABS.find((t) => t.tab === label) ?? null;

// The tab labels in their order: the transcript, the three AI tabs, the note's other sections
// ("Заметки" for the text before the first heading), the tab of a running command that is not
// in the list yet, and the free request. A heading that occurs twice gives one tab, which
// shows its first section.
export function tabList(sections, runningCommandTab = null) {
  const tabs = [TRANSCRIPT_TAB, ...AI_TABS.map((t) => t.tab)];
  const add = (label) => {
    if (!tabs.includes(label)) tabs.push(label);
  };
  for (const s of sections) add(s.hasHeading ? s.heading : NOTES_TAB);
  if (runningCommandTab !== null) add(runningCommandTab);
  tabs.push(CUSTOM_TAB);
  return tabs;
}

// The section a tab shows: the first one headed by its label; "Заметки" is the text before the
// first heading.
export function sectionForTab(sections, label) {
  if (label === NOTES_TAB) {
    const untitled = sections.find((s) => !s.hasHeading);
    if (untitled) return untitled;
  }
  if (label === CUSTOM_TAB) return null;
  return sections.find((s) => s.hasHeading && s.heading === label) ?? null;
}

// What "Сохранить" writes for a tab: the heading to upsert and the section's new source.
export function editedSection(label, text) {
  const body = trimWhite(text);
  if (label === NOTES_TAB) return { heading: "", source: body };
  return { heading: label, source: `## ${label}\n\n${body}` };
}

// The command that "Сделать заново" runs on a tab: its AI command, or the label as a request.
export function redoCommand(label) {
  return aiTab(label)?.command ?? { kind: "custom", text: label };
}

// The tab shown after a section was removed: an AI tab stays (now empty), any other goes back
// to the transcript.
export const tabAfterRemoval = (label) => (aiTab(label) ? label : TRANSCRIPT_TAB);

// The heading of a tab that has no section yet.
export function emptyTabHeading(label) {
  const ready = label === "Задачи" ? "готовы" : label === "Ревью" ? "готово" : "готов";
  return `${label} ещё не ${ready}`;
}

export function initialTab(routeTab, runningCommandTab) {
  return routeTab || runningCommandTab || TRANSCRIPT_TAB;
}

// "audio" while recording or without tracks, "result" once transcribed, else "transcribe".
export function pageMode(meeting) {
  if (meeting.recording || meeting.audio.length === 0) return "audio";
  return meeting.transcribed_at ? "result" : "transcribe";
}

// ---------------------------------------------------------------------------------------------
// The free request

export const LABEL_LIMIT = 60;

// The request's command and its tab label: the trimmed text with its first character
// upper-cased, cut to 60 UTF-16 code units with trailing white space removed and "…" appended
// when longer. A cut inside a surrogate pair drops the pair's lone first half. Null for a
// blank field.
export function customRequest(fieldText) {
  const text = trimWhite(fieldText);
  if (text === "") return null;
  const first = String.fromCodePoint(text.codePointAt(0));
  let label = first.toUpperCase() + text.slice(first.length);
  if (label.length > LABEL_LIMIT) {
    let cut = label.slice(0, LABEL_LIMIT);
    const lastUnit = cut.charCodeAt(cut.length - 1);
    if (lastUnit >= 0xd800 && lastUnit <= 0xdbff) cut = cut.slice(0, -1);
    label = trimWhiteEnd(cut) + "…";
  }
  return { command: { kind: "custom", text }, label };
}

// ---------------------------------------------------------------------------------------------
// Transcription card and progress

// durationText is the page's formatted meeting length ("" when unknown).
export function transcribeCardText(durationText, durationMs) {
  const lead = durationText ? `${durationText} звука. ` : "";
  const long = durationMs >= 600000 ? " — это займёт несколько минут" : "";
  return `${lead}Речь превратится в текст с временем и говорящими${long}.`;
}

export function stageTitle(stage, durationText = "") {
  if (stage === "voices") return "Разделяю по голосам";
  return durationText ? `Расшифровываю ${durationText} звука` : "Расшифровываю";
}

export const progressPercent = (done, total) => (total > 0 ? Math.round((done / total) * 100) : 0);

const STAY_FREE = ". Можно уйти с экрана — расшифровка продолжится.";

// The note under the progress bar when the live section is drawn.
export function progressNote(job) {
  let text;
  if (job.stage === "voices") text = `Сравниваю голоса: ${job.done} из ${job.total} реплик`;
  else if (job.total > 0) text = `Готово ${job.done} из ${job.total} кусков`;
  else text = "Готовлю звук…";
  return text + STAY_FREE;
}

// The note after a progress event: a speech stage that reports no chunks at all found no
// speech.
export function progressNoteAfterEvent(job) {
  return job.total > 0 || job.stage === "voices" ? progressNote(job) : "В записи не нашлось речи.";
}
