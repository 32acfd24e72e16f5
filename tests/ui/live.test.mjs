import { describe, test } from "node:test";
import assert from "node:assert/strict";

import {
  applyLevel,
  chipState,
  clock,
  createLiveState,
  failedTracks,
  permissionHelp,
  recordedMs,
  recordingHalted,
  resetSilence,
  silenceWarnings,
  sizeEstimate,
  trackCount,
  trackFailedText,
  trackOf,
  watchRecorderEvent,
  waveBars,
  SILENCE_TEXTS,
} from "../../ui/js/live.js";
import {
  applyCheckLevel,
  applyCheckStart,
  checkRowState,
  createCheck,
  isSound,
  meterFraction,
  meterPercent,
} from "../../ui/js/meter.js";

const me = { kind: "me" };
const others = { kind: "others" };
const level = (meeting_id, speaker, dbfs, ms = 0) => ({ event: { data: { dbfs, ms, speaker }, kind: "level" }, meeting_id });

describe("the level on the meter", () => {
  const cases = [
    [-90, 0, false], [-60, 0, false], [-45, 100 * 15 / 55, false], [-44.9, 100 * 15.1 / 55, true],
    [-32.5, 50, true], [-5, 100, true], [0, 100, true],
  ];
  for (const [dbfs, percent, sound] of cases) {
    test(`${dbfs} dBFS`, () => {
      assert.ok(Math.abs(meterPercent(dbfs) - percent) < 1e-9);
      assert.ok(Math.abs(meterFraction(dbfs) - percent / 100) < 1e-9);
      assert.equal(isSound(dbfs), sound);
    });
  }
});

describe("clock", () => {
  const cases = [[0, "00:00:00"], [999, "00:00:00"], [65000, "00:01:05"], [3599999, "00:59:59"], [3600000, "01:00:00"],
    [90000000, "25:00:00"], [360000000, "100:00:00"]];
  for (const [ms, text] of cases) test(`${ms} ms`, () => assert.equal(clock(ms), text));
});

describe("sizeEstimate", () => {
  const cases = [
    [30 * 60000, 2, "110 МБ"],
    [2 * 60000, 1, "3,7 МБ"],
    [15000, 1, "меньше 1 МБ"],
    [32768, 1, "1,0 МБ"],
    [327680 - 1, 1, "10,0 МБ"],
    [327680, 1, "10 МБ"],
  ];
  for (const [ms, tracks, text] of cases) test(`${ms} ms, ${tracks} tracks`, () => assert.equal(sizeEstimate(ms, tracks), text));
  test("two tracks only while the computer sound is recorded", () => {
    assert.equal(trackCount({ system: true }), 2);
    assert.equal(trackCount({ system: false }), 1);
  });
});

describe("the sound check's rows", () => {
  test("a level above −45 dBFS is heard for 3 s, exactly −45 is not", () => {
    const check = createCheck();
    assert.deepEqual(applyCheckLevel(check, level("", me, -45), 1000), { source: "me", percent: meterPercent(-45) });
    assert.deepEqual(checkRowState(check, "me", 1000), { hearing: false, text: "тишина" });
    applyCheckLevel(check, level("", me, -44.9), 2000);
    assert.deepEqual(checkRowState(check, "me", 4999), { hearing: true, text: "слышно" });
    assert.deepEqual(checkRowState(check, "me", 5000), { hearing: false, text: "тишина" });
    assert.equal(checkRowState(check, "others", 2000).text, "тишина");
  });
  test("events of a recording and other kinds are not the check's", () => {
    const check = createCheck();
    assert.equal(applyCheckLevel(check, level("m1", me, -10), 1000), null);
    assert.equal(applyCheckLevel(check, { event: { data: { speaker: me }, kind: "heard" }, meeting_id: "" }, 1000), null);
    assert.equal(check.me.lastSound, 0);
  });
  test("a refused source is marked and its levels are skipped", () => {
    const check = createCheck();
    const failed = applyCheckStart(check, { mic_error: null, system_error: "нет монитора «spk.monitor»", os: "macos" });
    assert.deepEqual(failed, [{ source: "others", error: "нет монитора «spk.monitor»" }]);
    assert.equal(applyCheckLevel(check, level("", { kind: "voice", n: 1 }, -10), 1000), null);
    assert.equal(checkRowState(check, "others", 1000).text, "не пишется");
    assert.equal(applyCheckLevel(check, level("", me, -10), 1000).source, "me");
  });
  test("a failed check start fails both sources with its text", () => {
    const check = createCheck();
    assert.deepEqual(applyCheckStart(check, null, "сбой"), [{ source: "me", error: "сбой" }, { source: "others", error: "сбой" }]);
  });
});

describe("the silence watch", () => {
  const recording = { meeting_id: "m1", paused: false, system: true, position_ms: 0 };

  test("silent shows its warning until heard, for that source only", () => {
    const state = createLiveState();
    const silent = { event: { data: { seconds: 60, speaker: me }, kind: "silent" }, meeting_id: "m1" };
    assert.deepEqual(watchRecorderEvent(state, silent, recording, 1000), { toast: SILENCE_TEXTS.me, notify: true });
    assert.deepEqual(silenceWarnings(state), [SILENCE_TEXTS.me]);
    const heardOthers = { event: { data: { speaker: others }, kind: "heard" }, meeting_id: "m1" };
    assert.deepEqual(watchRecorderEvent(state, heardOthers, recording, 2000), { toast: null, notify: true });
    assert.deepEqual(silenceWarnings(state), [SILENCE_TEXTS.me]);
    const heardMe = { event: { data: { speaker: me }, kind: "heard" }, meeting_id: "m1" };
    watchRecorderEvent(state, heardMe, recording, 3000);
    assert.deepEqual(silenceWarnings(state), []);
  });

  test("events of the sound check, of another meeting or without a recording change nothing", () => {
    const state = createLiveState();
    const none = { toast: null, notify: false };
    assert.deepEqual(watchRecorderEvent(state, level("", me, -10, 5000), recording, 1000), none);
    assert.deepEqual(watchRecorderEvent(state, level("m2", me, -10, 5000), recording, 1000), none);
    assert.deepEqual(watchRecorderEvent(state, level("m1", me, -10, 5000), null, 1000), none);
    assert.deepEqual(state, createLiveState());
  });

  test("levels raise the recorded length, which never goes back", () => {
    const state = createLiveState();
    watchRecorderEvent(state, level("m1", me, -30, 4000), recording, 1000);
    watchRecorderEvent(state, level("m1", others, -30, 3800), recording, 1100);
    assert.equal(recordedMs(state, { ...recording, position_ms: 3000 }), 4000);
    assert.equal(recordedMs(state, { ...recording, position_ms: 4200 }), 4200);
    assert.equal(recordedMs(createLiveState(), null), 0);
  });

  test("a level of exactly −45 dBFS does not refresh last heard", () => {
    const state = createLiveState();
    applyLevel(state, "me", -44.9, 200, 1000);
    applyLevel(state, "me", -45, 400, 1200);
    assert.equal(state.lastHeard.me, 1000);
  });

  test("the microphone paces the wave; the computer sound only when the microphone is quiet", () => {
    const state = createLiveState();
    applyLevel(state, "others", -20, 200, 1000); // no microphone level yet: it counts
    applyLevel(state, "me", -60, 200, 1100); // the loudest fresh level: others' −20
    applyLevel(state, "others", -5, 400, 1200); // the microphone is fresh: no value
    applyLevel(state, "me", -50, 400, 1700); // others' last level is 500 ms old: left out
    applyLevel(state, "others", -32.5, 600, 2001); // the microphone is 301 ms old: counts
    assert.deepEqual(state.wave, [meterFraction(-20), meterFraction(-20), meterFraction(-50), 0.5]);
  });

  test("the wave keeps the last 300 values", () => {
    const state = createLiveState();
    for (let i = 0; i < 305; i++) applyLevel(state, "me", i < 5 ? -60 : -5, i * 200, 1000 + i * 200);
    assert.equal(state.wave.length, 300);
    assert.ok(state.wave.every((v) => v === 1));
  });

  test("resetSilence starts a new recording's state", () => {
    const state = createLiveState();
    applyLevel(state, "me", -10, 9000, 1000);
    state.silent.add("others");
    state.marks = [{ ms: 1, text: "" }];
    resetSilence(state);
    assert.deepEqual(
      { silent: [...state.silent], wave: state.wave, maxMs: state.maxMs, lastHeard: state.lastHeard, marks: state.marks },
      { silent: [], wave: [], maxMs: 0, lastHeard: { me: 0, others: 0 }, marks: [] },
    );
  });
});

describe("the tracks the core reports", () => {
  const track = (speaker, error = null) => ({ speaker, error });
  const view = (tracks, system = true) => ({ meeting_id: "m1", paused: false, system, position_ms: 0, tracks });

  test("each source is off, recording, or stopped with its reason; the recording halts with its last track", () => {
    const cases = [
      [view([track(me), track(others)]), { off: false, error: null }, { off: false, error: null }, false],
      [view([track(me, "поток закрыт"), track(others)]), { off: false, error: "поток закрыт" }, { off: false, error: null }, false],
      [view([track(me, "a"), track(others, "b")]), { off: false, error: "a" }, { off: false, error: "b" }, true],
      // The microphone did not open: the computer sound alone, and then its failure, halt it.
      [view([track(others)]), { off: true, error: null }, { off: false, error: null }, false],
      [view([track(others, "b")]), { off: true, error: null }, { off: false, error: "b" }, true],
      [view([track(me, "a")], false), { off: false, error: "a" }, { off: true, error: null }, true],
      // A view without its tracks: the microphone records, the computer sound as `system` says.
      [{ meeting_id: "m1", system: false }, { off: false, error: null }, { off: true, error: null }, false],
    ];
    for (const [recording, mine, theirs, halted] of cases) {
      const name = JSON.stringify(recording.tracks ?? null);
      assert.deepEqual(trackOf(recording, "me"), mine, name);
      assert.deepEqual(trackOf(recording, "others"), theirs, name);
      assert.equal(recordingHalted(recording), halted, name);
    }
    assert.equal(recordingHalted(null), false);
  });

  test("stopped tracks carry their failure's text, microphone first", () => {
    assert.deepEqual(failedTracks(view([track(others, "нет монитора"), track(me, "поток закрыт")])), [
      { source: "me", text: "Дорожка «микрофон» перестала писаться: поток закрыт" },
      { source: "others", text: "Дорожка «звук компьютера» перестала писаться: нет монитора" },
    ]);
    assert.deepEqual(failedTracks(view([track(me), track(others)])), []);
  });

  test("a failed track of the recording shown is announced and asks for the core's state again", () => {
    const failed = (id) => ({ event: { data: { error: "e", speaker: me }, kind: "track_failed" }, meeting_id: id });
    const state = createLiveState();
    assert.deepEqual(watchRecorderEvent(state, failed("m1"), view([track(me)]), 1000), {
      toast: "Дорожка «микрофон» перестала писаться: e",
      notify: false,
      refresh: true,
    });
    assert.deepEqual(watchRecorderEvent(state, failed("m2"), view([track(me)]), 1000), { toast: null, notify: false });
    assert.deepEqual(watchRecorderEvent(state, failed("m1"), null, 1000), { toast: null, notify: false });
  });
});

describe("chips", () => {
  const state = createLiveState();
  applyLevel(state, "me", -20, 200, 10000);
  const cases = [
    [{ paused: false, off: false, now: 12999 }, "me", { text: "слышно", ok: true, off: false }],
    [{ paused: false, off: false, now: 13000 }, "me", { text: "тишина", ok: false, off: false }],
    [{ paused: true, off: false, now: 10001 }, "me", { text: "пауза", ok: false, off: false }],
    [{ paused: false, off: false, now: 10001 }, "others", { text: "тишина", ok: false, off: false }],
    [{ paused: true, off: true, now: 10001 }, "others", { text: "не пишется", ok: false, off: true }],
  ];
  for (const [options, source, chip] of cases) {
    test(`${source} ${JSON.stringify(options)}`, () => assert.deepEqual(chipState(state, source, options), chip));
  }
});

describe("waveBars", () => {
  test("values are right-aligned in 300 slots, at least 1 unit high, centred", () => {
    const bars = waveBars([0, 1], 600, 72);
    assert.deepEqual(bars, [
      { x: 596, y: 35.5, width: 1.2, height: 1 },
      { x: 598, y: 2, width: 1.2, height: 68 },
    ]);
    assert.equal(waveBars([0.5], 150, 72)[0].width, 1);
  });
});

describe("texts in their Linux forms", () => {
  test("the microphone's help opens the sound settings; the computer sound has none", () => {
    assert.deepEqual(permissionHelp("me"), {
      text: "Проверь, что микрофон подключён и Tarvel Hudlo разрешён доступ к нему.",
      button: { label: "Открыть настройки звука", what: "microphone" },
    });
    assert.equal(permissionHelp("others"), null);
  });
  test("no silence text sends the user to a Mac's settings", () => {
    assert.ok(SILENCE_TEXTS.others.startsWith("Минуту не слышно собеседников. Если они говорят, а звука нет — звук компьютера не пишется: "));
    for (const text of Object.values(SILENCE_TEXTS)) assert.doesNotMatch(text, /Mac/);
  });
  test("track failures name the source", () => {
    assert.equal(trackFailedText({ speaker: me, error: "поток закрыт" }), "Дорожка «микрофон» перестала писаться: поток закрыт");
    assert.equal(trackFailedText({ speaker: others, error: "e" }), "Дорожка «звук компьютера» перестала писаться: e");
  });
});
