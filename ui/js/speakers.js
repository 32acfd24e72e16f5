// Renaming a speaker throughout a meeting's note, and the rules a new name must meet. In the
// transcript section only the paragraph heads change; in the other titled sections the name
// changes as a whole word, below their heading lines; the text before the first heading is
// never touched, and "Я" (the user's own voice) changes in the transcript heads alone. Pure
// text: no DOM, no calls to the core.

import { joinSections, splitNote, trimWhite } from "./notes.js";

export const NAME_LIMIT = 40;

// The refusal for a new speaker name, or null when the name may be used.
export function validateSpeakerName(name) {
  const trimmed = trimWhite(name);
  if (trimmed === "") return "Имя не может быть пустым";
  if (trimmed.length > NAME_LIMIT) return "Слишком длинное имя — до 40 знаков";
  if (/[*:\n\r]/.test(trimmed)) return "В имени не должно быть «*» и «:»";
  return null;
}

const escapeRegExp = (text) => text.replace(/[\\^$.*+?()[\]{}|/]/g, "\\$&");

// Rewrites the lines of a source, each through `change`, leaving the first `keep` lines as
// they are.
function mapLines(source, keep, change) {
  return source
    .split("\n")
    .map((line, i) => (i < keep ? line : change(line)))
    .join("\n");
}

// The note with `oldName` renamed to `newName` (trimmed, inserted literally), and the number of
// transcript heads that changed.
export function renameSpeaker(note, transcriptHeading, oldName, newName) {
  const name = trimWhite(newName);
  const head = new RegExp(`^(\\*\\*\\d{2}:\\d{2}:\\d{2} )${escapeRegExp(oldName)}(:\\*\\*)`);
  const word = new RegExp(`(?<![\\p{L}\\p{Nd}])${escapeRegExp(oldName)}(?![\\p{L}\\p{Nd}])`, "gu");
  let lines = 0;
  const sections = splitNote(note).map((section) => {
    if (!section.hasHeading) return section;
    let source;
    if (section.heading === transcriptHeading) {
      source = mapLines(section.source, 0, (line) =>
        line.replace(head, (_, time, colon) => {
          lines++;
          return time + name + colon;
        }),
      );
    } else if (oldName !== "Я") {
      source = mapLines(section.source, 1, (line) => line.replace(word, () => name));
    } else {
      return section;
    }
    return { ...section, source };
  });
  return { note: joinSections(sections), lines };
}

// The choices of the speaker count: automatic (null), then 1 to 8.
export const SPEAKER_COUNTS = [null, 1, 2, 3, 4, 5, 6, 7, 8];

// The question asked before regrouping into `count` speakers (null: as many as are found).
export function regroupQuestion(count) {
  const choice = count === null ? "столько говорящих, сколько найдётся" : `${count} говорящих`;
  return `Разделить расшифровку на ${choice}? Правки и переименования в расшифровке заменятся.`;
}

// The toast after a rename was saved.
export const renamedToast = (oldName, newName, lines) => `«${oldName}» теперь «${trimWhite(newName)}» — реплик: ${lines}`;
