import { test } from "node:test";
import assert from "node:assert/strict";
import { errorText, escapeHtml, formatDate, formatDuration, meetingDurationMs } from "../../ui/js/format.js";

test("formatDuration", () => {
  const cases = [
    [0, ""], [-5, ""], [1, "меньше минуты"], [59999, "меньше минуты"], [60000, "1 мин"], [89999, "1 мин"],
    [90000, "2 мин"], [3599999, "1 ч 0 мин"], [3600000, "1 ч 0 мин"], [5400000, "1 ч 30 мин"], [36000000, "10 ч 0 мин"],
  ];
  for (const [ms, text] of cases) assert.equal(formatDuration(ms), text, String(ms));
});

test("escapeHtml replaces the five characters and makes null empty", () => {
  assert.equal(escapeHtml(`<a href="x" title='y'>&</a>`), "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;");
  assert.equal(escapeHtml(null), "");
  assert.equal(escapeHtml(undefined), "");
  assert.equal(escapeHtml(5), "5");
});

test("errorText", () => {
  assert.equal(errorText("нет"), "нет");
  assert.equal(errorText(new Error("сбой")), "сбой");
  assert.equal(errorText({ message: "m" }), "m");
  assert.equal(errorText(42), "42");
});

test("meetingDurationMs is the longest track", () => {
  assert.equal(meetingDurationMs({ audio: [] }), 0);
  assert.equal(meetingDurationMs({ audio: [{ duration_ms: 5 }, { duration_ms: 9 }, { duration_ms: 2 }] }), 9);
});

test("formatDate shows day, short month, hours and minutes", () => {
  const text = formatDate("2025-03-14T09:05:07+00:00");
  assert.match(text, /14/);
  assert.match(text, /мар/);
  assert.match(text, /\d\d:\d\d/);
});
