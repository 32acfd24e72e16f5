import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { marked } from "marked";

import { countRenderedBoxes, countTaskLines, taskBoxes, toggleTask } from "../../ui/js/tasks.js";

// The page renders Markdown with GitHub's flavour on and single line breaks kept as they are.
const render = (markdown) => marked.parse(markdown, { gfm: true, breaks: false, async: false });

describe("toggleTask", () => {
  const body = [
    "## Задачи",
    "",
    "- [ ] первая",
    "```",
    "- [ ] в коде",
    "```",
    "* [x] вторая",
    "~~~md",
    "- [X] в тильдах",
    "~~~",
    "  + [X] третья",
    "1. [ ] четвёртая",
    "12) [x] пятая",
    "- не задача [ ]",
  ].join("\n");

  const cases = [
    [0, "- [ ] первая", "- [x] первая"],
    [1, "* [x] вторая", "* [ ] вторая"],
    [2, "  + [X] третья", "  + [ ] третья"],
    [3, "1. [ ] четвёртая", "1. [x] четвёртая"],
    [4, "12) [x] пятая", "12) [ ] пятая"],
  ];
  for (const [n, before, after] of cases) {
    test(`box ${n} outside fences flips, and only it`, () => {
      const flipped = toggleTask(body, n);
      assert.equal(flipped, body.replace(before, after));
    });
  }

  test("a box past the last one changes nothing", () => {
    assert.equal(toggleTask(body, 5), body);
    assert.equal(countTaskLines(body), 5);
  });

  test("flipping twice gives the body back, with a lower-case x", () => {
    assert.equal(toggleTask(toggleTask("- [X] a", 0), 0), "- [x] a");
  });
});

describe("taskBoxes: ticking is offered only where the view's boxes are toggleTask's", () => {
  const cases = [
    ["plain task list", "## Задачи\n\n- [ ] a\n- [x] b\n  - [ ] nested\n1. [ ] c\n", 3 + 1, 4, true],
    ["boxes in fenced code count on neither side", "## Задачи\n\n- [ ] a\n```\n- [ ] code\n```\n", 1, 1, true],
    ["no boxes at all", "## Конспект\n\nтекст\n", 0, 0, true],
    ["a box in a quoted list", "## Задачи\n\n- [ ] a\n> - [ ] quoted\n", 2, 1, false],
    ["a box without text is no task to marked", "## Задачи\n\n- [ ]\n- [ ]x\n", 0, 2, false],
    ["a box in indented code", "## Задачи\n\nтекст\n\n    - [ ] code\n", 0, 1, false],
    ["a box inside an indented fence", "## Задачи\n\n  ```\n- [ ] x\n  ```\n", 0, 1, false],
    ["a check box written as HTML", "## Задачи\n\n- [ ] a\n\n<input type=\"checkbox\">\n", 2, 1, false],
  ];
  for (const [name, source, rendered, lines, enabled] of cases) {
    test(name, () => assert.deepEqual(taskBoxes(source, render), { rendered, lines, enabled }));
  }

  test("the heading line is not rendered as part of the section", () => {
    let seen = null;
    taskBoxes("## Задачи\n\n- [ ] a\n", (md) => ((seen = md), render(md)));
    assert.equal(seen, "- [ ] a");
  });

  test("countRenderedBoxes finds check boxes only", () => {
    assert.equal(countRenderedBoxes('<input type="text"><input disabled="" type="checkbox"><INPUT TYPE=checkbox>'), 2);
    assert.equal(countRenderedBoxes('<input type="checkboxes">'), 0);
  });
});
