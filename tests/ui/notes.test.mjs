import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";

import {
  closeOpenFence,
  customRequest,
  editedSection,
  emptyTabHeading,
  joinSections,
  pageMode,
  progressNote,
  progressNoteAfterEvent,
  progressPercent,
  redoCommand,
  sectionForTab,
  splitNote,
  stageTitle,
  stripHeading,
  tabAfterRemoval,
  tabList,
  transcribeCardText,
  trimWhite,
  upsertNoteSection,
} from "../../ui/js/notes.js";

const fixtures = new URL("../fixtures/notes/", import.meta.url);

// The sections as the core reports them: a heading or null, and the body without its newline.
const asCore = (sections) =>
  sections.map((s) => ({ heading: s.hasHeading ? s.heading : null, body: s.source.slice(0, -1) }));

describe("splitNote agrees with the core on the notes the program writes", () => {
  const names = readdirSync(fixtures).filter((f) => f.endsWith(".md"));
  test("there are fixtures", () => assert.ok(names.length >= 5));
  for (const name of names) {
    test(name, () => {
      const note = readFileSync(new URL(name, fixtures), "utf8");
      const expected = JSON.parse(readFileSync(new URL(name.replace(/\.md$/, ".json"), fixtures), "utf8"));
      const sections = splitNote(note);
      for (const s of sections) assert.ok(s.source.endsWith("\n") && !s.source.endsWith("\n\n"));
      assert.deepEqual(asCore(sections), expected);
      assert.equal(joinSections(sections), expected.map((s) => s.body).join("\n\n") + "\n");
    });
  }
});

describe("upsertNoteSection agrees with the core on the edits the page saves", () => {
  const edits = JSON.parse(readFileSync(new URL("edits.json", fixtures), "utf8"));
  for (const edit of edits) {
    test(edit.name, () => assert.equal(upsertNoteSection(edit.note, edit.heading, edit.body), edit.expected));
  }
});

describe("splitNote", () => {
  const cases = [
    ["blank lines between sections shrink at the join", "intro\n\n## A\ntext a\n\n\n## B\n\ntext b\n",
      [{ heading: null, body: "intro" }, { heading: "A", body: "## A\ntext a" }, { heading: "B", body: "## B\n\ntext b" }]],
    ["a fence that never closes swallows every later heading", "## A\n~~~~\n## B\n## C\n",
      [{ heading: "A", body: "## A\n~~~~\n## B\n## C" }]],
    ["a tilde line closes a backtick fence", "## A\n```\n## X\n~~~\n## B\n",
      [{ heading: "A", body: "## A\n```\n## X\n~~~" }, { heading: "B", body: "## B" }]],
    ["CRLF endings are line endings", "## A\r\nx\r\n## B\r\n",
      [{ heading: "A", body: "## A\nx" }, { heading: "B", body: "## B" }]],
    ["\"##\" and a no-break space is no heading line", "##\u00a0Итог\nт\n", [{ heading: null, body: "##\u00a0Итог\nт" }]],
    ["an empty note", "", []],
    ["a blank note", " \n\t\n", []],
  ];
  for (const [name, note, expected] of cases) {
    test(name, () => assert.deepEqual(asCore(splitNote(note)), expected));
  }
  test("the heading after \"## \" is trimmed of Unicode white space, JavaScript's extra U+FEFF kept", () => {
    assert.deepEqual(asCore(splitNote("## \u3000Итог\u0085\nт\n")), [{ heading: "Итог", body: "## \u3000Итог\u0085\nт" }]);
    assert.equal(splitNote("## Итог\ufeff\n")[0].heading, "Итог\ufeff");
  });
});

describe("trimWhite", () => {
  test("trims Unicode White_Space, not U+FEFF", () => {
    assert.equal(trimWhite("\u0085\u2028 a b\u3000\u202f\t"), "a b");
    assert.equal(trimWhite("\ufeffa\ufeff"), "\ufeffa\ufeff");
    assert.equal(trimWhite(" \n "), "");
  });
});

describe("upsertNoteSection", () => {
  const cases = [
    ["replaces the first section of that heading only", "## Расшифровка\n\nтекст\n\n## A\n1\n\n## A\n2\n", "A", "## A\n\nновое\n",
      "## Расшифровка\n\nтекст\n\n## A\n\nновое\n\n## A\n2\n"],
    ["appends a missing section one blank line apart", "intro\n## A\na\n", "B", "\n## B\nb\n\n", "intro\n\n## A\na\n\n## B\nb\n"],
    ["an empty source removes the section", "## A\n1\n\n\n## B\nb", "A", " \n\t", "## B\nb\n"],
    ["the heading matches exactly", "##   Итог  \nт\n", "итог", "## итог\nx", "##   Итог  \nт\n\n## итог\nx\n"],
    ["the empty heading is the text before the first heading", "старое\n\n## A\na\n", "", "новое", "новое\n\n## A\na\n"],
    ["the empty heading goes in front when there is no such text", "## A\na\n", "", "заметка", "заметка\n\n## A\na\n"],
    ["into an empty note", "", "A", "## A\nx", "## A\nx\n"],
    ["removing the only section leaves the empty text", "## A\nx\n", "A", "", ""],
    ["a fenced heading is content", "## A\n```md\n## Итог\n```\n", "Итог", "## Итог\nx", "## A\n```md\n## Итог\n```\n\n## Итог\nx\n"],
  ];
  for (const [name, note, heading, source, expected] of cases) {
    test(name, () => assert.equal(upsertNoteSection(note, heading, source), expected));
  }
});

// A section saved with a code fence left open would swallow every section after it; the core
// closes it with the opening run of fence characters, in the block it writes and in the section
// it appends after, and the page must write the same note.
describe("upsertNoteSection closes a fence left open, as the core does", () => {
  const cases = [
    ["in the block that replaces a section", "## Конспект\n\nстарое\n\n## Задачи\n\n- [ ] x\n", "Конспект",
      "## Конспект\n\nКод:\n```\nx = 1\n", "## Конспект\n\nКод:\n```\nx = 1\n```\n\n## Задачи\n\n- [ ] x\n"],
    ["with the opening run of backticks", "", "A", "## A\n````js\nx = 1\n", "## A\n````js\nx = 1\n````\n"],
    ["with the run of the line that opened the last fence", "", "A", "## A\n````js\n```\n```py\n", "## A\n````js\n```\n```py\n```\n"],
    ["with tildes", "", "A", "## A\n~~~~ text\nx", "## A\n~~~~ text\nx\n~~~~\n"],
    ["in the last section before an appended one", "## Ревью\n\n```\nоборвано\n", "Конспект", "## Конспект\n\nновое",
      "## Ревью\n\n```\nоборвано\n```\n\n## Конспект\n\nновое\n"],
    ["closed fences stay as they are", "## A\n```\nx\n```\n", "B", "## B\n~~~\ny\n~~~", "## A\n```\nx\n```\n\n## B\n~~~\ny\n~~~\n"],
  ];
  for (const [name, note, heading, source, expected] of cases) {
    test(name, () => assert.equal(upsertNoteSection(note, heading, source), expected));
  }

  test("the same open block saved twice keeps the section after it", () => {
    const block = "## Конспект\n\nКод:\n```\nx = 1\n";
    let note = "## Конспект\n\nстарое\n\n## Задачи\n\n- [ ] x\n";
    note = upsertNoteSection(note, "Конспект", block);
    note = upsertNoteSection(note, "Конспект", block);
    assert.deepEqual(splitNote(note).map((s) => s.heading), ["Конспект", "Задачи"]);
  });

  test("a repeated append into a note whose last section is open adds one section each time", () => {
    let note = "## Ревью\n\n```\nоборвано\n";
    note = upsertNoteSection(note, "Конспект", "## Конспект\n\nодин");
    note = upsertNoteSection(note, "Конспект", "## Конспект\n\nдва");
    assert.deepEqual(splitNote(note).map((s) => s.heading), ["Ревью", "Конспект"]);
    assert.equal(sectionForTab(splitNote(note), "Конспект").source, "## Конспект\n\nдва\n");
  });

  test("closeOpenFence counts a tilde line as closing a backtick fence", () => {
    assert.equal(closeOpenFence("```\nx\n~~~"), "```\nx\n~~~");
    assert.equal(closeOpenFence("```\nx\n~~~\n```py"), "```\nx\n~~~\n```py\n```");
  });
});

describe("stripHeading", () => {
  const cases = [
    ["## Конспект\n\nтекст\n", "текст"],
    ["## Конспект", ""],
    ["без заголовка\n", "без заголовка"],
    ["### Детали\nx\n", "### Детали\nx"],
  ];
  for (const [source, expected] of cases) test(JSON.stringify(source), () => assert.equal(stripHeading(source), expected));
});

describe("customRequest", () => {
  test("a blank field starts nothing", () => {
    assert.equal(customRequest("   \n"), null);
  });
  test("the label starts upper-case; the command carries the trimmed text", () => {
    assert.deepEqual(customRequest("  напиши письмо  "), {
      command: { kind: "custom", text: "напиши письмо" },
      label: "Напиши письмо",
    });
  });
  test("80 Cyrillic letters give the first 60 and an ellipsis", () => {
    const text = "б".repeat(80);
    assert.equal(customRequest(text).label, "Б" + "б".repeat(59) + "…");
  });
  test("exactly 60 code units are kept whole", () => {
    assert.equal(customRequest("я".repeat(60)).label, "Я" + "я".repeat(59));
  });
  test("trailing white space at the cut is removed", () => {
    assert.equal(customRequest("a".repeat(57) + "   " + "b".repeat(10)).label, "A" + "a".repeat(56) + "…");
  });
  test("a cut inside a surrogate pair leaves no half of it", () => {
    const label = customRequest("x".repeat(59) + "😀" + "tail").label;
    assert.equal(label, "X" + "x".repeat(58) + "…");
    assert.ok(label.isWellFormed());
  });
});

describe("tabs", () => {
  const sections = splitNote(
    "заметка\n\n## Расшифровка\n\nт\n\n## Письмо\n\nп\n\n## Задачи\n\n- [ ] x\n\n## Письмо\n\nвторое\n",
  );
  test("the tab list in its order", () => {
    assert.deepEqual(tabList(sections), [
      "Расшифровка", "Конспект", "Задачи", "Ревью", "Заметки", "Письмо", "+ Свой запрос",
    ]);
  });
  test("a running command's tab not in the list comes before the free request", () => {
    assert.deepEqual(tabList(sections, "Напиши…").slice(-2), ["Напиши…", "+ Свой запрос"]);
    assert.equal(tabList(sections, "Задачи").length, 7);
  });
  test("a tab shows the first section of its heading; Заметки the text before any heading", () => {
    assert.equal(sectionForTab(sections, "Письмо").source, "## Письмо\n\nп\n");
    assert.equal(sectionForTab(sections, "Заметки").source, "заметка\n");
    assert.equal(sectionForTab(sections, "Конспект"), null);
    assert.equal(sectionForTab(sections, "+ Свой запрос"), null);
  });
  test("saving a tab writes its heading line, or none for Заметки", () => {
    assert.deepEqual(editedSection("Письмо", "  текст \n"), { heading: "Письмо", source: "## Письмо\n\nтекст" });
    assert.deepEqual(editedSection("Заметки", "новое"), { heading: "", source: "новое" });
    const note = "заметка\n\n## Расшифровка\n\nт\n";
    const { heading, source } = editedSection("Заметки", "- [ ] новая");
    assert.equal(upsertNoteSection(note, heading, source), "- [ ] новая\n\n## Расшифровка\n\nт\n");
  });
  test("redo, removal and empty headings", () => {
    assert.deepEqual(redoCommand("Задачи"), { kind: "tasks" });
    assert.deepEqual(redoCommand("Письмо"), { kind: "custom", text: "Письмо" });
    assert.equal(tabAfterRemoval("Конспект"), "Конспект");
    assert.equal(tabAfterRemoval("Письмо"), "Расшифровка");
    assert.equal(emptyTabHeading("Задачи"), "Задачи ещё не готовы");
    assert.equal(emptyTabHeading("Ревью"), "Ревью ещё не готово");
    assert.equal(emptyTabHeading("Конспект"), "Конспект ещё не готов");
  });
});

describe("page mode and the transcription card", () => {
  const track = { file: "me.wav", speaker: { kind: "me" }, duration_ms: 1000 };
  const cases = [
    [{ recording: true, audio: [track], transcribed_at: "x" }, "audio"],
    [{ recording: false, audio: [], transcribed_at: null }, "audio"],
    [{ recording: false, audio: [track], transcribed_at: "2026-12-19T05:00:00+03:00" }, "result"],
    [{ recording: false, audio: [track], transcribed_at: null }, "transcribe"],
  ];
  for (const [meeting, mode] of cases) test(mode, () => assert.equal(pageMode(meeting), mode));

  test("card text", () => {
    assert.equal(transcribeCardText("", 0), "Речь превратится в текст с временем и говорящими.");
    assert.equal(transcribeCardText("5 мин", 300000), "5 мин звука. Речь превратится в текст с временем и говорящими.");
    assert.equal(
      transcribeCardText("10 мин", 600000),
      "10 мин звука. Речь превратится в текст с временем и говорящими — это займёт несколько минут.",
    );
  });

  test("stage, percentage and progress note", () => {
    assert.equal(stageTitle("speech", "1 ч 5 мин"), "Расшифровываю 1 ч 5 мин звука");
    assert.equal(stageTitle("speech"), "Расшифровываю");
    assert.equal(stageTitle("voices", "5 мин"), "Разделяю по голосам");
    assert.equal(progressPercent(1, 3), 33);
    assert.equal(progressPercent(0, 0), 0);
    const tail = ". Можно уйти с экрана — расшифровка продолжится.";
    assert.equal(progressNote({ stage: "speech", done: 0, total: 0 }), "Готовлю звук…" + tail);
    assert.equal(progressNote({ stage: "speech", done: 2, total: 9 }), "Готово 2 из 9 кусков" + tail);
    assert.equal(progressNote({ stage: "voices", done: 4, total: 10 }), "Сравниваю голоса: 4 из 10 реплик" + tail);
    assert.equal(progressNoteAfterEvent({ stage: "speech", done: 0, total: 0 }), "В записи не нашлось речи.");
    assert.equal(progressNoteAfterEvent({ stage: "voices", done: 0, total: 0 }), "Сравниваю голоса: 0 из 0 реплик" + tail);
  });
});
