// The new-recording screen ("#/new"): the sound check of the microphone and of the computer
// sound for as long as the screen is shown, and the start button. Also the start step.
import { api, events } from "../api.js";
import { escapeHtml } from "../format.js";
import { CHECK_ROWS, applyCheckLevel, applyCheckStart, checkRowState, createCheck } from "../meter.js";
import { meetingHref } from "../routes.js";
import { refreshRecording, state } from "../state.js";
import { showToast } from "../toast.js";
import { bindPermissionHelp, permissionHelp, resetSilence } from "./recording.js";

// Starts a recording and opens its meeting; a failure is shown and changes nothing.
export async function startStep() {
  try {
    resetSilence();
    const meeting = await api.recorderStart();
    await refreshRecording();
    location.hash = meetingHref(meeting.id);
  } catch (error) {
    showToast(error);
  }
}

const rowHtml = (row) =>
  `<div class="check-row" data-check="${row.source}"><span class="check-title">${escapeHtml(row.title)}</span>` +
  `<div class="meter-bar"><div class="meter-fill"></div></div><span class="check-state">тишина</span>` +
  `<div class="check-hint">${escapeHtml(row.hint)}</div></div>`;

// The hint of a refused source: its help with the error text under it, or the text alone. The
// error text comes from the audio server (device names) and is escaped like every other text.
export function refusedHintHtml(source, error) {
  const help = permissionHelp(source);
  if (!help) return escapeHtml(error);
  return `${help}<small class="muted check-error">${escapeHtml(error)}</small>`;
}

export async function renderNewRecording(main, route, scope) {
  if (state.recording) {
    location.replace(meetingHref(state.recording.meeting_id));
    return;
  }
  const settings = await api.getSettings();
  if (!scope.alive) return;
  if (!settings.capture_supported) {
    main.innerHTML =
      '<div class="page"><section class="card"><h2>Новая запись</h2>' +
      "<p>На этой системе запись не поддерживается. Добавь готовый аудиофайл — перетащи его в окно или выбери в меню.</p></section></div>";
    return;
  }
  const notice = settings.openrouter_key
    ? ""
    : '<p class="notice">Записать можно и без ИИ. Чтобы потом расшифровать, подключи его в <a href="#/settings">настройках</a>.</p>';
  main.innerHTML =
    '<div class="page"><section class="card prep"><h2>Новая запись</h2>' +
    `<p class="field-label">Проверка звука</p><div class="check-rows">${CHECK_ROWS.map(rowHtml).join("")}</div>` +
    '<p class="muted">Лучше в наушниках — так голоса собеседников не попадут в микрофон второй раз.</p>' +
    notice +
    '<p><button type="button" class="ui-btn hero-btn" data-start>Начать запись</button></p></section></div>';

  const start = main.querySelector("[data-start]");
  start.addEventListener("click", async () => {
    start.disabled = true;
    start.textContent = "Начинаю…";
    await startStep();
    if (scope.alive && !state.recording) {
      start.disabled = false;
      start.textContent = "Начать запись";
    }
  });

  const check = createCheck();
  let failed;
  try {
    failed = applyCheckStart(check, await api.audioCheckStart());
  } catch (error) {
    failed = applyCheckStart(check, null, error?.message ?? String(error));
  }
  if (!scope.alive) {
    api.audioCheckStop().catch(() => {});
    return;
  }
  scope.on(() => api.audioCheckStop().catch(() => {}));

  const rowOf = (source) => main.querySelector(`[data-check="${source}"]`);
  for (const { source, error } of failed) {
    const row = rowOf(source);
    row.classList.add("is-error");
    row.querySelector(".check-state").textContent = "не пишется";
    row.querySelector(".check-hint").innerHTML = refusedHintHtml(source, error);
    bindPermissionHelp(row);
  }

  const showRows = () => {
    const at = Date.now();
    for (const { source } of CHECK_ROWS) {
      if (check[source].failed !== null) continue;
      const row = rowOf(source);
      const shown = checkRowState(check, source, at);
      row.classList.toggle("is-ok", shown.hearing);
      const text = row.querySelector(".check-state");
      if (text.textContent !== shown.text) text.textContent = shown.text;
    }
  };
  scope.on(
    events.recorder((envelope) => {
      if (!scope.alive) return;
      const level = applyCheckLevel(check, envelope, Date.now());
      if (!level) return;
      rowOf(level.source).querySelector(".meter-fill").style.width = `${level.percent}%`;
      showRows();
    }),
  );
  scope.every(250, showRows);
}
