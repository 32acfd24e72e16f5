import { describe, test } from "node:test";
import assert from "node:assert/strict";

import { keyReport, languageOptions, offersDefaultFolder, settingsToSave, sttOptions } from "../../ui/js/settings_logic.js";

const selected = (options) => options.filter((o) => o.selected).map((o) => o.value);

describe("choices", () => {
  const languages = [["ru", ["ru"]], ["en", ["en"]], ["", [""]], ["de", ["ru"]], [" ru", ["ru"]]];
  for (const [stored, chosen] of languages) {
    test(`language ${JSON.stringify(stored)}`, () => {
      const options = languageOptions(stored);
      assert.equal(options.length, 3);
      assert.deepEqual(selected(options), chosen);
    });
  }

  test("a stored model of the two offered is selected", () => {
    const options = sttOptions("openai/whisper-large-v3-turbo");
    assert.deepEqual(options.map((o) => o.label), ["Точнее — полная модель Whisper", "Быстрее и дешевле — Whisper turbo"]);
    assert.deepEqual(selected(options), ["openai/whisper-large-v3-turbo"]);
  });
  test("another stored model is a third option, selected", () => {
    const options = sttOptions("vendor/model-x");
    assert.deepEqual(options[2], { value: "vendor/model-x", label: "Другая: vendor/model-x", selected: true });
    assert.deepEqual(selected(options), ["vendor/model-x"]);
  });
});

describe("keyReport", () => {
  const cases = [
    [{ label: "k", limit_remaining: 12.5, usage: 0, is_free_tier: false }, "Ключ работает · остаток лимита $12.50 · потрачено $0.00"],
    [{ label: null, limit_remaining: null, usage: null, is_free_tier: false }, "Ключ работает"],
    [{ label: null, limit_remaining: null, usage: 3.456, is_free_tier: true }, "Ключ работает · потрачено $3.46 · бесплатный уровень"],
  ];
  for (const [info, text] of cases) test(text, () => assert.equal(keyReport(info), text));
});

describe("settingsToSave", () => {
  test("models trimmed, language as chosen, the hidden fields as loaded", () => {
    const loaded = { ai_model: "old", stt_model: "old", language: "de", warning_text: " Коллеги… ", storage_dir: " /data " };
    assert.deepEqual(settingsToSave(loaded, { ai_model: "  a/b ", stt_model: " vendor/x ", language: "" }), {
      ai_model: "a/b",
      stt_model: "vendor/x",
      language: "",
      warning_text: " Коллеги… ",
      storage_dir: " /data ",
    });
  });
  test("the default folder is offered only while the library is elsewhere", () => {
    assert.equal(offersDefaultFolder({ meetings_dir: "/a", default_meetings_dir: "/a" }), false);
    assert.equal(offersDefaultFolder({ meetings_dir: "/b", default_meetings_dir: "/a" }), true);
  });
});
