import { describe, test } from "node:test";
import assert from "node:assert/strict";

import { meetingStatus, metaLine, panelKey, rowVisibility } from "../../ui/js/library.js";
import { createLiveState } from "../../ui/js/live.js";

const track = { file: "me.wav", speaker: { kind: "me" }, duration_ms: 1000 };

describe("home list", () => {
  test("the status badge is the first rule that applies", () => {
    const recording = { meeting_id: "m" };
    const cases = [
      [{ id: "m", recording: true, audio: [track], transcribed_at: "2025-01-01T10:00:00Z" }, "Идёт запись", "status status-live"],
      [{ id: "m", recording: false, audio: [track], transcribed_at: "2025-01-01T10:00:00Z" }, "Расшифровано", "status"],
      [{ id: "m", recording: false, audio: [track], transcribed_at: null }, "Не расшифровано", "status status-todo"],
      [{ id: "m", recording: false, audio: [], transcribed_at: "2025-01-01T10:00:00Z" }, "Нет звука", "status"],
    ];
    for (const [meeting, text, className] of cases) assert.deepEqual(meetingStatus(meeting, recording), { text, className });
  });

  test("a meeting still flagged as recording that the core no longer records is not shown as recording", () => {
    const flagged = { id: "m", recording: true, audio: [track], transcribed_at: null };
    const stale = { text: "Не расшифровано", className: "status status-todo" };
    assert.deepEqual(meetingStatus(flagged, null), stale);
    assert.deepEqual(meetingStatus(flagged, { meeting_id: "other" }), stale);
  });

  test("the meta line leaves out empty parts", () => {
    assert.equal(metaLine("14 мар., 09:30", "12 мин"), "14 мар., 09:30 · 12 мин");
    assert.equal(metaLine("14 мар., 09:30", ""), "14 мар., 09:30");
    assert.equal(metaLine("", ""), "");
  });

  test("the search matches title, date and status text, trimmed and in any case", () => {
    const rows = ["Планёрка14 мар., 09:30 · 12 минНе расшифровано", "Созвон15 мар., 10:00Расшифровано"];
    assert.deepEqual(rowVisibility(rows, "  не РАСШИФРОВАНО "), [true, false]);
    assert.deepEqual(rowVisibility(rows, "15 мар"), [false, true]);
    assert.deepEqual(rowVisibility(rows, ""), [true, true]);
    assert.deepEqual(rowVisibility(rows, "нет такого"), [false, false]);
  });

  test("the live panel is drawn again when the recording, its marks or its warnings change", () => {
    const live = createLiveState();
    const recording = { meeting_id: "m", paused: false, system: true, system_error: null, position_ms: 0 };
    const first = panelKey(recording, live);
    assert.equal(panelKey({ ...recording }, live), first, "an equal state is no change");
    assert.notEqual(panelKey({ ...recording, paused: true }, live), first);
    live.marks = [{ ms: 1000, text: "" }];
    const marked = panelKey(recording, live);
    assert.notEqual(marked, first);
    live.silent.add("me");
    assert.notEqual(panelKey(recording, live), marked);
    assert.equal(panelKey(null, live), "null");
  });
});
