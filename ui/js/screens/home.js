// The home screen ("#/"): the invitation to record or to add a file (or the live panel while a
// recording runs), the notice while no AI key is stored, and the list of every meeting with
// its search. Also the add-audio step that the home screen, the drawer and file drops share.
import { api, files } from "../api.js";
import { escapeHtml, formatDate, formatDuration, meetingDurationMs } from "../format.js";
import { meetingHref } from "../routes.js";
import { live, onRecording, state } from "../state.js";
import { showToast } from "../toast.js";
import { bindRecording, recordingPanel } from "./recording.js";
import { meetingStatus, metaLine, panelKey, rowVisibility } from "../library.js";

export const NOT_AUDIO = "Это не аудиофайл — подойдут mp3, m4a, wav, aiff, flac, ogg";

// A chosen or dropped file becomes a new meeting whose page then opens.
export async function addAudioStep(path) {
  if (path === null || path === undefined || path === "") return;
  if (!files.isAudio(path)) {
    showToast(NOT_AUDIO);
    return;
  }
  showToast("Читаю файл…", "ok");
  try {
    const meeting = await api.addAudio(path);
    location.hash = meetingHref(meeting.id);
  } catch (error) {
    showToast(error);
  }
}

// The invitation to record, which index.html also holds so that it is on screen before the
// boot has run: the two must stay the same, or the home screen jumps when it takes over.
export const RECORD_HERO =
  `<section class="hero"><h1>Запиши встречу</h1>` +
  `<p class="hero-text">Zoom, Google Meet, Телемост — что угодно. Запишутся собеседники и ты, потом — расшифровка, конспект и задачи.</p>` +
  `<p><a class="ui-btn hero-btn" href="#/new">Записать</a></p></section>`;

function heroHtml(captureSupported) {
  if (state.recording) return `<section class="hero is-live">${recordingPanel()}</section>`;
  if (captureSupported) {
    return (
      RECORD_HERO +
      `<section class="hero drop"><p>Уже есть запись? Перетащи аудиофайл сюда или <button type="button" class="link-btn" data-pick-audio>выбери файл</button>.</p>` +
      `<p class="muted drop-kinds">mp3, m4a, wav, aiff, flac, ogg</p></section>`
    );
  }
  return (
    `<section class="hero drop"><h1>Добавь запись встречи</h1>` +
    `<p class="hero-text">На этой системе запись не поддерживается. Перетащи сюда аудиофайл — mp3, m4a, wav и другие.</p>` +
    `<p><button type="button" class="ui-btn" data-pick-audio>Выбрать файл</button></p></section>`
  );
}

function recordsHtml(meetings) {
  if (!meetings.length) return "";
  const rows = meetings.map((meeting) => {
    const status = meetingStatus(meeting, state.recording);
    const meta = metaLine(formatDate(meeting.created_at), formatDuration(meetingDurationMs(meeting)));
    return (
      `<a class="record" href="${escapeHtml(meetingHref(meeting.id))}" data-record>` +
      `<span class="record-title">${escapeHtml(meeting.title)}</span>` +
      `<span class="record-meta">${escapeHtml(meta)}</span>` +
      `<span class="${status.className}">${escapeHtml(status.text)}</span></a>`
    );
  });
  return (
    `<section class="records-section"><div class="records-head"><h2>Записи</h2>` +
    `<input class="input records-search" type="search" placeholder="Найти запись…" aria-label="Найти запись…" data-records-search></div>` +
    `<div class="records">${rows.join("")}</div>` +
    `<p class="muted" data-records-none hidden>Ничего не нашлось.</p></section>`
  );
}

// `reads`: the shell's own reads of the same route, when there are any, so that opening home
// asks the core for its settings and list once.
export async function renderHome(main, route, scope, reads = {}) {
  performance.mark("home");
  const [settings, list] = await Promise.all([
    reads.settings ?? api.getSettings(),
    reads.meetings ?? api.listMeetings(),
  ]);
  if (!scope.alive) return;
  const meetings = [...list];
  let view = scope.child();
  let lastKey = panelKey(state.recording, live);

  const render = () => {
    view.dispose();
    view = scope.child();
    const notice = settings.openrouter_key
      ? ""
      : '<p class="notice">Чтобы расшифровывать записи, подключи ИИ — <a href="#/settings">это минута</a>.</p>';
    main.innerHTML = `<div class="home">${heroHtml(settings.capture_supported)}${notice}${recordsHtml(meetings)}</div>`;

    const search = main.querySelector("[data-records-search]");
    search?.addEventListener("input", () => {
      const rows = [...main.querySelectorAll("[data-record]")];
      const shown = rowVisibility(rows.map((row) => row.textContent), search.value);
      rows.forEach((row, i) => (row.hidden = !shown[i]));
      main.querySelector("[data-records-none]").hidden = shown.some(Boolean);
    });
    for (const button of main.querySelectorAll("[data-pick-audio]")) {
      button.addEventListener("click", async () => {
        try {
          await addAudioStep(await files.pickAudio());
        } catch (error) {
          showToast(error);
        }
      });
    }
    bindRecording(main, view);
  };
  render();
  // Marks for the start-up benchmark: the list is in the document, then in a frame.
  performance.mark("home-rendered");
  requestAnimationFrame(() => performance.mark("home-frame"));
  lastKey = panelKey(state.recording, live);

  let seen = state.recording;
  scope.on(
    onRecording(async (recording) => {
      const key = panelKey(recording, live);
      if (!scope.alive || key === lastKey) return;
      lastKey = key;
      const stopped = seen && !recording;
      const started = !seen && recording;
      const stoppedId = seen?.meeting_id;
      seen = recording;
      if (stopped) {
        location.hash = meetingHref(stoppedId);
        return;
      }
      // A recording started elsewhere: its meeting is new to the list.
      if (started) {
        try {
          meetings.splice(0, meetings.length, ...(await api.listMeetings()));
        } catch {
          // keeps the list it has
        }
        if (!scope.alive) return;
      }
      render();
    }),
  );
}
