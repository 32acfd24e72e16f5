import { describe, test } from "node:test";
import assert from "node:assert/strict";

import { regroupQuestion, renamedToast, renameSpeaker, validateSpeakerName } from "../../ui/js/speakers.js";

describe("validateSpeakerName", () => {
  const cases = [
    ["", "Имя не может быть пустым"],
    ["   \t", "Имя не может быть пустым"],
    ["я".repeat(41), "Слишком длинное имя — до 40 знаков"],
    ["  " + "я".repeat(40) + "  ", null],
    ["Анна: менеджер", "В имени не должно быть «*» и «:»"],
    ["**Анна**", "В имени не должно быть «*» и «:»"],
    ["Анна\nБорис", "В имени не должно быть «*» и «:»"],
    ["Анна\rБорис", "В имени не должно быть «*» и «:»"],
    ["Анна $1", null],
  ];
  for (const [name, message] of cases) {
    test(JSON.stringify(name), () => assert.equal(validateSpeakerName(name), message));
  }
  test("the length counts UTF-16 code units", () => {
    assert.equal(validateSpeakerName("😀".repeat(20)), null);
    assert.equal(validateSpeakerName("😀".repeat(20) + "a"), "Слишком длинное имя — до 40 знаков");
  });
});

describe("renameSpeaker", () => {
  const note = [
    "Спикер 1 обещал прислать план.",
    "",
    "## Расшифровка",
    "",
    "**00:00:01 Я:** Начнём. Я готов.",
    "",
    "**00:00:05 Спикер 1:** Да. Спикер 1 это я.",
    "",
    "**00:01:00 Спикер 10:** А я Спикер 10.",
    "",
    "**00:02:00 Спикер 1:** Ещё.",
    "",
    "## Задачи про Спикер 1",
    "",
    "- [ ] Спикер 1: план",
    "- [ ] Спикер 10: бюджет",
    "- [ ] Спикер 1а и Спикер 12 не он, (Спикер 1) — он",
    "- [ ] Я сам",
    "",
  ].join("\n");

  test("transcript heads and whole words below the headings of other sections", () => {
    const { note: renamed, lines } = renameSpeaker(note, "Расшифровка", "Спикер 1", "  Анна ");
    assert.equal(lines, 2);
    assert.equal(
      renamed,
      [
        "Спикер 1 обещал прислать план.",
        "",
        "## Расшифровка",
        "",
        "**00:00:01 Я:** Начнём. Я готов.",
        "",
        "**00:00:05 Анна:** Да. Спикер 1 это я.",
        "",
        "**00:01:00 Спикер 10:** А я Спикер 10.",
        "",
        "**00:02:00 Анна:** Ещё.",
        "",
        "## Задачи про Спикер 1",
        "",
        "- [ ] Анна: план",
        "- [ ] Спикер 10: бюджет",
        "- [ ] Спикер 1а и Спикер 12 не он, (Анна) — он",
        "- [ ] Я сам",
        "",
      ].join("\n"),
    );
  });

  test("\"Я\" changes in the transcript heads only", () => {
    const { note: renamed, lines } = renameSpeaker(note, "Расшифровка", "Я", "Олег");
    assert.equal(lines, 1);
    assert.equal(renamed, note.replace("**00:00:01 Я:**", "**00:00:01 Олег:**"));
  });

  test("a dollar sign in the new name is written literally", () => {
    const { note: renamed } = renameSpeaker(note, "Расшифровка", "Спикер 10", "$& $1 $$");
    assert.match(renamed, /\*\*00:01:00 \$& \$1 \$\$:\*\* А я Спикер 10\./);
    assert.match(renamed, /- \[ \] \$& \$1 \$\$: бюджет/);
  });

  test("characters special to patterns in the old name are plain text", () => {
    const text = "## Расшифровка\n\n**00:00:01 А.Б (1)+:** x\n\n**00:00:02 АxБ (1)+:** y\n";
    const { note: renamed, lines } = renameSpeaker(text, "Расшифровка", "А.Б (1)+", "В");
    assert.equal(lines, 1);
    assert.equal(renamed, "## Расшифровка\n\n**00:00:01 В:** x\n\n**00:00:02 АxБ (1)+:** y\n");
  });

  test("a head that only looks like one inside a paragraph is not a head", () => {
    const text = "## Расшифровка\n\n**00:00:01 Я:** он сказал **00:00:02 Спикер 1:** дважды\n";
    const { note: renamed, lines } = renameSpeaker(text, "Расшифровка", "Спикер 1", "Анна");
    assert.equal(lines, 0);
    assert.equal(renamed, text);
  });

  test("the note comes back in its normal form", () => {
    const { note: renamed } = renameSpeaker("## Расшифровка\r\n\r\n**00:00:01 Я:** a\r\n\r\n\r\n## B\n", "Расшифровка", "Я", "Ты");
    assert.equal(renamed, "## Расшифровка\n\n**00:00:01 Ты:** a\n\n## B\n");
  });
});

describe("regrouping and rename texts", () => {
  test("the question names the count, or as many as are found", () => {
    assert.equal(regroupQuestion(3), "Разделить расшифровку на 3 говорящих? Правки и переименования в расшифровке заменятся.");
    assert.equal(
      regroupQuestion(null),
      "Разделить расшифровку на столько говорящих, сколько найдётся? Правки и переименования в расшифровке заменятся.",
    );
  });
  test("the toast after a rename", () => {
    assert.equal(renamedToast("Спикер 1", " Анна ", 4), "«Спикер 1» теперь «Анна» — реплик: 4");
  });
});
