// The page's bridge and its api table against a fake core.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createBridge, NO_CORE } from "../../ui/js/bridge.js";
import { makeApi, makeEvents, makeFiles, mediaAddress, isAudio } from "../../ui/js/api.js";

function fakeHost(answer = () => null) {
  const sent = [];
  const host = {
    webkit: {
      messageHandlers: {
        hudlo: {
          postMessage: async (message) => {
            sent.push(message);
            if (message.kind === "service" && message.name === "connect") return { media: "http://127.0.0.1:9/tok/" };
            return answer(message);
          },
        },
      },
    },
  };
  return { host, sent, commands: () => sent.filter((m) => m.kind === "command") };
}

const table = [
  ["getSettings", [], "get_settings", {}],
  ["saveSettings", [{ language: "ru" }], "save_settings", { settings: { language: "ru" } }],
  ["setOpenrouterKey", ["k"], "set_openrouter_key", { key: "k" }],
  ["checkOpenrouterKey", [], "check_openrouter_key", {}],
  ["deleteOpenrouterKey", [], "delete_openrouter_key", {}],
  ["listMeetings", [], "list_meetings", {}],
  ["getMeeting", ["m1"], "get_meeting", { id: "m1" }],
  ["saveNote", ["m1", "t"], "save_note", { id: "m1", text: "t" }],
  ["removeSection", ["m1", "Задачи"], "remove_section", { id: "m1", heading: "Задачи" }],
  ["cancelJob", ["m1"], "cancel_job", { id: "m1" }],
  ["setStorageDir", [null], "set_storage_dir", { path: null }],
  ["openFolder", [null], "open_folder", { id: null }],
  ["renameMeeting", ["m1", "T"], "rename_meeting", { id: "m1", title: "T" }],
  ["deleteMeeting", ["m1"], "delete_meeting", { id: "m1" }],
  ["addAudio", ["/a.mp3"], "add_audio", { path: "/a.mp3" }],
  ["transcribe", ["m1"], "transcribe_meeting", { id: "m1" }],
  ["regroupSpeakers", ["m1", null], "regroup_speakers", { id: "m1", count: null }],
  ["runCommand", ["m1", { kind: "summary" }], "run_command", { id: "m1", command: { kind: "summary" } }],
  ["recorderStatus", [], "recorder_status", {}],
  ["addMarker", ["m1", null], "add_marker", { id: "m1", ms: null, text: "" }],
  ["addMarker", ["m1", 5, "x"], "add_marker", { id: "m1", ms: 5, text: "x" }],
  ["setMarkers", ["m1", [{ ms: 1, text: "" }]], "set_markers", { id: "m1", markers: [{ ms: 1, text: "" }] }],
  ["playback", ["m1"], "playback", { id: "m1" }],
  ["audioCheckStart", [], "audio_check_start", {}],
  ["audioCheckStop", [], "audio_check_stop", {}],
  ["openPrivacy", ["screen"], "open_privacy", { what: "screen" }],
  ["recorderStart", [], "recorder_start", {}],
  ["recorderPause", [true], "recorder_pause", { paused: true }],
  ["recorderStop", [], "recorder_stop", {}],
];

test("every api entry sends its command with its argument object", async () => {
  const fake = fakeHost(() => "ok");
  const api = makeApi(createBridge(fake.host).invoke);
  for (const [entry, args, name, object] of table) {
    assert.equal(await api[entry](...args), "ok");
    const last = fake.commands().at(-1);
    assert.deepEqual(last, { kind: "command", name, args: object }, entry);
  }
  const named = new Set(table.map(([entry]) => entry));
  assert.deepEqual([...named].sort(), Object.keys(api).sort(), "the table covers the whole api");
  assert.equal(new Set(table.map(([, , name]) => name)).size, 28);
});

test("a failed command rejects with the core's text, whatever form the view gives it", async () => {
  for (const thrown of ["встреча «x» не найдена", new Error("встреча «x» не найдена")]) {
    const fake = fakeHost(() => {
      throw thrown;
    });
    const bridge = createBridge(fake.host);
    await assert.rejects(bridge.invoke("get_meeting", { id: "x" }), { message: "встреча «x» не найдена" });
  }
});

test("outside the window every use fails with the no-core text", async () => {
  const bridge = createBridge({});
  await assert.rejects(bridge.connect(), { message: NO_CORE });
  await assert.rejects(bridge.invoke("list_meetings"), { message: NO_CORE });
  assert.equal(NO_CORE, "Tarvel Hudlo запущен без ядра");
});

test("the bridge connects once for all calls", async () => {
  const fake = fakeHost();
  const bridge = createBridge(fake.host);
  await Promise.all([bridge.invoke("a"), bridge.invoke("b"), bridge.connect()]);
  assert.equal(fake.sent.filter((m) => m.name === "connect").length, 1);
});

test("events reach their subscribers as parsed payloads, in order, until unsubscribed", async () => {
  const fake = fakeHost();
  const bridge = createBridge(fake.host);
  const events = makeEvents(bridge.on);
  const seen = [];
  const stop = await events.progress((p) => seen.push(p.n));
  const other = [];
  await events.answer((p) => other.push(p));
  fake.host.hudloDeliver("hudlo://progress", '{"n":1}');
  fake.host.hudloDeliver("hudlo://progress", '{"n":2}');
  stop();
  fake.host.hudloDeliver("hudlo://progress", '{"n":3}');
  assert.deepEqual(seen, [1, 2]);
  assert.deepEqual(other, []);
});

test("a throwing subscriber does not keep the event from the others", async () => {
  const fake = fakeHost();
  const bridge = createBridge(fake.host);
  const seen = [];
  const quiet = console.error;
  console.error = () => {};
  await bridge.on("hudlo://answer", () => {
    throw new Error("boom");
  });
  await bridge.on("hudlo://answer", (p) => seen.push(p.text));
  fake.host.hudloDeliver("hudlo://answer", '{"text":"a"}');
  console.error = quiet;
  assert.deepEqual(seen, ["a"]);
});

test("files: dialogs are the window's services, drops an event, src the media server's address", async () => {
  const fake = fakeHost((m) => (m.name === "pick_audio" ? "/x/a.mp3" : null));
  const bridge = createBridge(fake.host);
  const files = makeFiles(bridge);
  assert.throws(() => files.src("/a"), /не подключено/);
  await files.ready();
  assert.equal(await files.pickAudio(), "/x/a.mp3");
  assert.equal(await files.pickFolder(), null);
  assert.deepEqual(fake.sent.filter((m) => m.kind === "service").map((m) => m.name), ["connect", "pick_audio", "pick_folder"]);
  const dropped = [];
  await files.onDrop((paths) => dropped.push(paths));
  fake.host.hudloDeliver("hudlo://drop", '["/a.wav","/b c.mp3"]');
  assert.deepEqual(dropped, [["/a.wav", "/b c.mp3"]]);
  assert.equal(files.src("/home/я/a b#?.wav"), "http://127.0.0.1:9/tok/home/%D1%8F/a%20b%23%3F.wav");
});

test("mediaAddress and isAudio", () => {
  assert.equal(mediaAddress("B/", "/a/b"), "B/a/b");
  const cases = [
    ["/a/talk.MP3", true], ["x.flac", true], ["x.Aif", true], ["x.caf", true], ["x.txt", false],
    ["mp3", false], ["/a.b/c", false], ["", false], [null, false],
  ];
  for (const [path, audio] of cases) assert.equal(isAudio(path), audio, String(path));
});
