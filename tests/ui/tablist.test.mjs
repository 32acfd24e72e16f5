import { test } from "node:test";
import assert from "node:assert/strict";

import { tabKeyTarget } from "../../ui/js/tablist.js";

test("tabKeyTarget: arrows step and wrap, Home and End go to the ends, other keys are not the list's", () => {
  const cases = [
    ["ArrowRight", 0, 5, 1],
    ["ArrowRight", 4, 5, 0],
    ["ArrowLeft", 2, 5, 1],
    ["ArrowLeft", 0, 5, 4],
    ["Home", 3, 5, 0],
    ["End", 1, 5, 4],
    ["ArrowRight", 0, 1, 0],
    ["Enter", 2, 5, null],
    ["ArrowDown", 2, 5, null],
    [" ", 2, 5, null],
    ["End", 0, 0, null],
  ];
  for (const [key, index, count, expected] of cases) assert.equal(tabKeyTarget(key, index, count), expected, `${key} from ${index} of ${count}`);
});
