// The shell's markup (drawer groups, badges, search, breadcrumb, live badge) and its toasts.
import { test } from "node:test";
import assert from "node:assert/strict";
import { crumbsHtml, drawerHtml, headerRightHtml, matchesFilter, meetingBadge } from "../../ui/js/drawer.js";
import { parseHash } from "../../ui/js/routes.js";
import { createToaster } from "../../ui/js/toast.js";

const meetings = [
  { id: "1", title: "Планёрка <пн>", audio: [{ duration_ms: 5 }], transcribed_at: null },
  { id: "2", title: "Ретро", audio: [{ duration_ms: 5 }], transcribed_at: "2025-01-01T00:00:00Z" },
  { id: "3", title: "Пустая", audio: [], transcribed_at: null },
];
const view = (extra = {}) => ({
  route: parseHash("#/"), meetings, recording: null, captureSupported: true, jobs: new Map(), clockText: "00:00:07",
  search: { open: false, query: "" }, ...extra,
});
const labels = (html) => [...html.matchAll(/aria-label="([^"]+)"/g)].map((m) => m[1]);

test("row badges: recording, then a job, then the not-transcribed dot", () => {
  const recording = { meeting_id: "1", paused: false };
  const cases = [
    [meetings[0], recording, undefined, { kind: "strong", text: "запись" }],
    [meetings[0], null, { kind: "transcribe" }, { kind: "count", text: "расшифровка" }],
    [meetings[1], { meeting_id: "9" }, { kind: "command" }, { kind: "count", text: "ИИ" }],
    [meetings[0], null, undefined, { kind: "dot", text: "Не расшифровано" }],
    [meetings[1], null, undefined, null],
    [meetings[2], null, undefined, null],
  ];
  for (const [meeting, rec, job, badge] of cases) assert.deepEqual(meetingBadge(meeting, rec, job), badge);
});

test("the drawer's groups in order, with the home link current on home", () => {
  const html = drawerHtml(view());
  assert.deepEqual(labels(html), ["Закрыть меню", "Меню", "Новая запись", "Записи", "Найти запись…", "Программа"]);
  assert.match(html, /href="#\/" aria-current="page"><span class="mn-icon">.*Главная/);
  assert.match(html, /Записать встречу/);
  assert.match(html, /Добавить аудиофайл/);
  assert.match(html, /Планёрка &lt;пн&gt;/);
  assert.equal((html.match(/class="mn-rule"/g) ?? []).length, 3);
  assert.doesNotMatch(html, /Записей пока нет/);
});

test("the drawer while recording, without capture, without meetings, on a meeting page", () => {
  const recording = drawerHtml(view({ recording: { meeting_id: "1", paused: true } }));
  assert.match(recording, /Запись на паузе/);
  assert.match(recording, /00:00:07/);
  assert.doesNotMatch(recording, /Записать встречу/);
  assert.match(drawerHtml(view({ recording: { meeting_id: "1", paused: false } })), /Идёт запись/);
  const noCapture = drawerHtml(view({ captureSupported: false }));
  assert.doesNotMatch(noCapture, /Записать встречу/);
  assert.match(noCapture, /Добавить аудиофайл/);
  assert.match(drawerHtml(view({ meetings: [] })), /Записей пока нет\./);
  const onMeeting = drawerHtml(view({ route: parseHash("#/m/2") }));
  assert.match(onMeeting, /href="#\/m\/2" title="Ретро" data-drawer-row aria-current="page"/);
  assert.doesNotMatch(onMeeting, /href="#\/" aria-current/);
  assert.match(drawerHtml(view({ route: parseHash("#/settings") })), /href="#\/settings" aria-current="page"/);
});

test("the drawer's search keeps rows holding the trimmed, lower-cased query", () => {
  const cases = [["Планёрка", "  план ", true], ["Ретро", "план", false], ["Ретро", "", true], ["Ретро", "   ", true]];
  for (const [text, query, shown] of cases) assert.equal(matchesFilter(text, query), shown, `${text}/${query}`);
  const html = drawerHtml(view({ search: { open: true, query: "РЕТ" } }));
  assert.match(html, /data-drawer-filter placeholder="Найти запись…" value="РЕТ"/);
  assert.equal((html.match(/data-drawer-row[^>]* hidden/g) ?? []).length, 2);
  assert.doesNotMatch(drawerHtml(view({ search: { open: false, query: "РЕТ" } })), / hidden/);
});

test("the breadcrumb and the header's live link", () => {
  assert.match(crumbsHtml(null), /class="hdr-crumb hdr-crumb-strong" href="#\/" aria-current="page"/);
  const crumbs = crumbsHtml("Настройки <b>");
  assert.match(crumbs, /<a class="hdr-crumb" href="#\/">Tarvel Hudlo<\/a><span class="hdr-slash">\/<\/span>/);
  assert.match(crumbs, /aria-current="page">Настройки &lt;b&gt;</);
  assert.equal(headerRightHtml(null, "x"), "");
  assert.match(headerRightHtml({ meeting_id: "a b", paused: false }, "00:01:00"), /href="#\/m\/a%20b".*dot-live"><\/span>Запись.*00:01:00/);
  assert.match(headerRightHtml({ meeting_id: "1", paused: true }, "t"), /dot-live is-paused"><\/span>Пауза/);
});

test("once no track records any more, the header and the drawer say so, paused or not", () => {
  const halted = { meeting_id: "1", paused: true, tracks: [{ speaker: { kind: "me" }, error: "поток закрыт" }] };
  assert.match(headerRightHtml(halted, "00:00:04"), /class="hdr-live is-halted".*dot-live is-halted"><\/span>Запись остановилась.*00:00:04/);
  const drawer = drawerHtml(view({ recording: halted }));
  assert.match(drawer, /Запись остановилась/);
  assert.doesNotMatch(drawer, /Запись на паузе/);
  const running = { ...halted, paused: false, tracks: [...halted.tracks, { speaker: { kind: "others" }, error: null }] };
  assert.match(headerRightHtml(running, "t"), /<\/span>Запись</);
});

function fakeTimers() {
  let now = 0;
  const pending = new Map();
  let next = 1;
  return {
    setTimeout(fn, ms) {
      pending.set(next, { fn, at: now + ms });
      return next++;
    },
    clearTimeout(id) {
      pending.delete(id);
    },
    advance(ms) {
      now += ms;
      for (const [id, t] of [...pending]) if (t.at <= now) { pending.delete(id); t.fn(); }
    },
  };
}

test("toasts: an error stays 8 s, an ok 2 s, and a new toast replaces the old with a fresh timer", () => {
  const timers = fakeTimers();
  const element = { textContent: "", className: "", hidden: true };
  const show = createToaster(() => element, timers);
  show(new Error("сбой"));
  assert.deepEqual(element, { textContent: "сбой", className: "toast is-error", hidden: false });
  timers.advance(7999);
  assert.equal(element.hidden, false);
  timers.advance(1);
  assert.equal(element.hidden, true);

  show("Скопировано", "ok");
  assert.equal(element.className, "toast is-ok");
  timers.advance(1999);
  assert.equal(element.hidden, false);
  timers.advance(1);
  assert.equal(element.hidden, true);

  show("первый");
  timers.advance(7000);
  show("второй", "ok");
  assert.equal(element.textContent, "второй");
  timers.advance(1500);
  assert.equal(element.hidden, false, "the first toast's timer no longer hides it");
  timers.advance(500);
  assert.equal(element.hidden, true);
});
