import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

import { splitNote, stripHeading } from "../../ui/js/notes.js";
import { parseClock, parseParagraph, playingRow, transcriptRows, weaveMarkers } from "../../ui/js/transcript.js";

describe("parseParagraph", () => {
  const cases = [
    ["**00:01:05 Я:** Привет", { time: "00:01:05", ms: 65000, name: "Я", text: "Привет" }],
    ["**00:00:00** да", { time: "00:00:00", ms: 0, name: null, text: "да" }],
    ["**00:00:07 Спикер 2:**", { time: "00:00:07", ms: 7000, name: "Спикер 2", text: "" }],
    ["**00:00:07 Спикер 2:**\nвторая строка\nтретья", { time: "00:00:07", ms: 7000, name: "Спикер 2", text: "вторая строка\nтретья" }],
    // The name is as short as possible: the first ":**" ends the head.
    ["**00:00:01 Анна: да:** нет", { time: "00:00:01", ms: 1000, name: "Анна: да", text: "нет" }],
    ["**99:59:59 Я:** x", { time: "99:59:59", ms: 359999000, name: "Я", text: "x" }],
  ];
  for (const [paragraph, row] of cases) test(JSON.stringify(paragraph), () => assert.deepEqual(parseParagraph(paragraph), row));

  const broken = [
    "**100:00:00 Я:** three hour digits",
    "**0:00:01 Я:** one hour digit",
    "**00:00:01 Я** no colon",
    "**00:00:01 *Я*:** star in the name",
    "**00:00:01 :** empty name",
    "00:00:01 Я: not bold",
    "Речи в записи не нашлось.",
    "text **00:00:01 Я:** later",
  ];
  for (const paragraph of broken) test(`no row: ${paragraph}`, () => assert.equal(parseParagraph(paragraph), null));
});

describe("parseClock", () => {
  const cases = [["00:00:00", 0], ["00:59:59", 3599000], ["01:02:03", 3723000], ["100:00:00", 360000000], ["1:2:3", null], ["x", null]];
  for (const [text, ms] of cases) test(text, () => assert.equal(parseClock(text), ms));
});

describe("transcriptRows", () => {
  test("the core's transcript section reads back as its rows", () => {
    const note = readFileSync(new URL("../fixtures/notes/transcript.md", import.meta.url), "utf8");
    const rows = transcriptRows(stripHeading(splitNote(note)[0].source));
    assert.deepEqual(rows.map((r) => [r.ms, r.name]), [[1000, "Я"], [5000, "Спикер 1"], [3723000, "Спикер 2"]]);
  });
  test("paragraphs are cut at blank lines, white space inside them included", () => {
    const rows = transcriptRows("**00:00:01 Я:** a\n \t\n\n**00:00:02 Я:** b\nc\n");
    assert.deepEqual(rows.map((r) => r.text), ["a", "b\nc"]);
  });
  test("one paragraph off the pattern shows the whole body as Markdown", () => {
    assert.equal(transcriptRows("**00:00:01 Я:** a\n\nправка от руки\n"), null);
    assert.equal(transcriptRows("Речи в записи не нашлось."), null);
    assert.equal(transcriptRows("**00:00:01 Я:** a\n\n**100:00:00 Я:** b"), null);
  });
  test("an empty body gives no rows", () => {
    assert.deepEqual(transcriptRows(""), []);
  });
});

describe("weaveMarkers", () => {
  const rows = [{ ms: 1000 }, { ms: 5000 }, { ms: 9000 }];
  const shape = (items) => items.map((i) => (i.kind === "row" ? `row ${i.row.ms}` : `mark ${i.ms} ${i.text} #${i.index}`));

  test("markers go before the first row later than them, in time order, list order among equals", () => {
    const markers = [
      { ms: 5000, text: "b" },
      { ms: 0, text: "start" },
      { ms: 5000, text: "a" },
      { ms: 1000, text: "same time" },
      { ms: 12000, text: "after the end" },
    ];
    assert.deepEqual(shape(weaveMarkers(rows, markers)), [
      "mark 0 start #1",
      "row 1000",
      "mark 1000 same time #3",
      "row 5000",
      "mark 5000 b #0",
      "mark 5000 a #2",
      "row 9000",
      "mark 12000 after the end #4",
    ]);
  });
  test("without rows every marker is shown", () => {
    assert.deepEqual(shape(weaveMarkers([], [{ ms: 3, text: "" }])), ["mark 3  #0"]);
  });
});

describe("playingRow", () => {
  const times = [0, 1000, 1000, 5000, 9000];
  const cases = [[0, -1], [1, 0], [999, 0], [1000, 2], [4999, 2], [5000, 3], [60000, 4]];
  for (const [position, row] of cases) test(`at ${position} ms`, () => assert.equal(playingRow(times, position), row));
  test("no rows", () => assert.equal(playingRow([], 5000), -1));
});
