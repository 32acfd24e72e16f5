import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { marked } from "marked";

import { FORBIDDEN_ELEMENTS, markdownKeepsAttribute, markdownKeepsElement } from "../../ui/js/markdown_rules.js";

const render = (markdown) => marked.parse(markdown, { gfm: true, breaks: false, async: false });

describe("rendered Markdown carries nothing the page binds to or styles itself with", () => {
  const attributes = ["data-run", "data-transcribe", "data-delete", "DATA-TAB", "data-", "id", "ID", "name", "style", "Style", "class", "form", "for"];
  for (const name of attributes) test(`attribute ${name} goes`, () => assert.equal(markdownKeepsAttribute(name), false));

  for (const tag of ["button", "BUTTON", "form", "style"]) test(`element ${tag} goes`, () => assert.equal(markdownKeepsElement(tag), false));

  test("names that merely contain a forbidden one stay", () => {
    for (const name of ["href", "title", "alt", "src", "align", "hidden", "identity", "named"]) assert.equal(markdownKeepsAttribute(name), true, name);
  });
});

describe("ordinary Markdown keeps what marked makes of it", () => {
  const sample = [
    "# Итоги",
    "",
    "- [ ] первая задача",
    "- [x] вторая задача",
    "",
    "1. пункт",
    "",
    "> цитата",
    "",
    "| a | b |",
    "|:-:|--:|",
    "| 1 | 2 |",
    "",
    "~~было~~ **жирный** _курсив_ `код` [ссылка](#/ \"подсказка\") ![картинка](p.png) <https://example.org>",
    "",
    "```js",
    "x = 1",
    "```",
    "",
    "---",
  ].join("\n");
  const html = render(sample);
  const tags = [...html.matchAll(/<([a-z0-9]+)/g)].map((m) => m[1]);
  const attributes = [...html.matchAll(/<[a-z0-9]+((?:\s+[a-z-]+(?:="[^"]*")?)*)\s*\/?>/g)].flatMap((m) =>
    [...m[1].matchAll(/([a-z-]+)(?:=|\s|$)/g)].map((a) => a[1]),
  );

  test("every element, task boxes (input) included", () => {
    assert.ok(tags.includes("input") && tags.includes("table") && tags.includes("del"), tags.join());
    for (const tag of tags) assert.equal(markdownKeepsElement(tag), true, tag);
  });

  test("every attribute but the code block's language class", () => {
    assert.ok(["type", "checked", "disabled", "href", "title", "src", "alt", "align"].every((name) => attributes.includes(name)));
    assert.deepEqual(
      attributes.filter((name) => !markdownKeepsAttribute(name)),
      ["class"],
      "only the fence's language-js class, which nothing styles, is dropped",
    );
  });

  test("the forbidden elements are none that Markdown itself writes", () => {
    for (const tag of FORBIDDEN_ELEMENTS) assert.equal(tags.includes(tag), false, tag);
  });
});
