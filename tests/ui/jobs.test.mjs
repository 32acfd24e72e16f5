// The page's job bookkeeping: one job per meeting, progress and answers from events, errors
// kept except for cancellations, and the toast after a transcription.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createJobs, transcriptionToast } from "../../ui/js/jobs.js";

function deferred() {
  let resolve, reject;
  const promise = new Promise((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

function setup() {
  const calls = { transcribe: [], runCommand: [] };
  const pending = [];
  const toasts = [];
  const events = [];
  const jobs = createJobs({
    transcribe: (id) => (calls.transcribe.push(id), pending.push(deferred()), pending.at(-1).promise),
    runCommand: (id, command) => (calls.runCommand.push([id, command]), pending.push(deferred()), pending.at(-1).promise),
    showToast: (text, kind) => toasts.push([text, kind]),
  });
  jobs.listen((id, event) => events.push([id, event]));
  return { jobs, calls, pending, toasts, events };
}

test("the toast after a transcription, first rule that applies", () => {
  const cases = [
    [{ failed: 2, last_error: "таймаут", voices_error: "x", voices: 3 }, ["Не распозналось кусков: 2. таймаут", "error"]],
    [{ failed: 1, last_error: null, voices_error: null, voices: 0 }, ["Не распозналось кусков: 1. ", "error"]],
    [{ failed: 0, voices_error: "нет модели", voices: 3 }, ["Расшифровка готова, но по голосам не разделилась: нет модели", "error"]],
    [{ failed: 0, voices_error: null, voices: 2 }, ["Расшифровка готова. Говорящих по голосам: 2", "ok"]],
    [{ failed: 0, voices_error: null, voices: 1 }, ["Расшифровка готова", "ok"]],
  ];
  for (const [result, toast] of cases) assert.deepEqual(transcriptionToast(result), toast);
});

test("a transcription registers, follows progress and lines, and ends with done and its toast", async () => {
  const t = setup();
  const run = t.jobs.startTranscription("m");
  assert.deepEqual(t.jobs.get("m"), { kind: "transcribe", stage: "speech", done: 0, total: 0, lines: [] });
  await t.jobs.startTranscription("m");
  assert.deepEqual(t.calls.transcribe, ["m"], "a second start while one runs sends nothing");
  t.jobs.onProgress({ meeting_id: "m", stage: "speech", done: 1, total: 4, lines: ["[00:01] Я: привет"] });
  t.jobs.onProgress({ meeting_id: "m", stage: "voices", done: 0, total: 2, lines: [] });
  t.jobs.onProgress({ meeting_id: "other", stage: "speech", done: 1, total: 1, lines: ["x"] });
  t.jobs.onAnswer({ meeting_id: "m", heading: "Конспект", text: "ignored" });
  assert.deepEqual(t.jobs.get("m"), { kind: "transcribe", stage: "voices", done: 0, total: 2, lines: ["[00:01] Я: привет"] });
  t.pending[0].resolve({ failed: 0, voices_error: null, voices: 2 });
  await run;
  assert.equal(t.jobs.get("m"), undefined);
  assert.deepEqual(t.events.map(([, e]) => e.type), ["progress", "lines", "progress", "stage", "done"]);
  assert.deepEqual(t.events.at(-1), ["m", { type: "done", kind: "transcribe" }]);
  assert.deepEqual(t.toasts, [["Расшифровка готова. Говорящих по голосам: 2", "ok"]]);
});

test("a failed job keeps its error; a cancelled one leaves no error and no toast", async () => {
  const cases = [
    ["startTranscription", "сеть недоступна", "сеть недоступна"],
    ["startTranscription", "Расшифровка отменена", undefined],
    ["startCommand", "нет ключа", "нет ключа"],
    ["startCommand", "Отменено", undefined],
  ];
  for (const [start, text, kept] of cases) {
    const t = setup();
    t.jobs.errors.set("m", "old");
    const run = t.jobs[start]("m", { kind: "summary" }, "Конспект");
    assert.equal(t.jobs.error("m"), undefined, "a start clears the old error");
    t.pending[0].reject(new Error(text));
    await run;
    assert.equal(t.jobs.error("m"), kept, `${start}: ${text}`);
    assert.deepEqual(t.toasts, []);
    assert.equal(t.jobs.get("m"), undefined);
  }
});

test("a command collects its answer pieces and ends with its heading", async () => {
  const t = setup();
  const run = t.jobs.startCommand("m", { kind: "summary" }, "Конспект");
  assert.deepEqual(t.calls.runCommand, [["m", { kind: "summary" }]]);
  t.jobs.onAnswer({ meeting_id: "m", heading: "Конспект", text: "## Итоги" });
  t.jobs.onAnswer({ meeting_id: "m", heading: "Конспект", text: "\n\nВсё." });
  t.jobs.onProgress({ meeting_id: "m", stage: "speech", done: 1, total: 1, lines: [] });
  assert.deepEqual(t.jobs.get("m"), { kind: "command", tab: "Конспект", answer: "## Итоги\n\nВсё." });
  t.pending[0].resolve({ heading: "Конспект" });
  await run;
  assert.deepEqual(t.events.at(-1), ["m", { type: "done", kind: "command", heading: "Конспект" }]);
  const failed = setup();
  const again = failed.jobs.startCommand("m", { kind: "tasks" }, "Задачи");
  failed.pending[0].reject(new Error("x"));
  await again;
  assert.deepEqual(failed.events.at(-1), ["m", { type: "done", kind: "command" }]);
});

test("jobs of different meetings run side by side", () => {
  const t = setup();
  t.jobs.startTranscription("a");
  t.jobs.startCommand("b", { kind: "review" }, "Ревью");
  assert.equal(t.jobs.get("a").kind, "transcribe");
  assert.equal(t.jobs.get("b").kind, "command");
});
