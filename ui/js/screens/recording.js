// The live recording panel: its markup for the current recording, its bindings (stop, stop and
// transcribe, pause, marks, the 200 ms redraw of the wave, clock, chips and size, the toasts of
// failed tracks), the silence watch that turns the recorder's events into warnings, and the
// help shown beside a refused source. Shown on the home screen and on the recorded meeting's
// page. The rules themselves (clock, size, chips, wave bars) are in live.js.
import { api, events } from "../api.js";
import { escapeHtml } from "../format.js";
import { icons } from "../icons.js";
import {
  SYSTEM_REFUSED,
  chipState,
  clock,
  permissionHelp as helpOf,
  resetSilence as resetLive,
  silenceWarnings,
  sizeEstimate,
  trackCount,
  trackFailedText,
  waveBars,
  watchRecorderEvent,
} from "../live.js";
import { jobs } from "../running_jobs.js";
import { live, recordedMs, refreshRecording, setRecording, state } from "../state.js";
import { showToast } from "../toast.js";

export { clock, recordedMs };

const now = () => Date.now();
const notifyRecording = () => setRecording(state.recording);

// A new recording starts with no warnings, wave, marks or heard moments.
export function resetSilence() {
  resetLive(live);
}

// Follows the recorder's events of the running recording for the page's whole life.
export function startSilenceWatch() {
  return events.recorder((envelope) => {
    const outcome = watchRecorderEvent(live, envelope, state.recording, now());
    if (outcome.toast) showToast(outcome.toast);
    if (outcome.notify) notifyRecording();
  });
}

// The help block beside a refused source, or "" where there is nothing to add.
export function permissionHelp(source) {
  const help = helpOf(source);
  if (!help) return "";
  return (
    `<div class="perm-help"><p class="perm-text">${escapeHtml(help.text)}</p>` +
    `<button type="button" class="ui-btn ui-btn-sm" data-privacy="${escapeHtml(help.button.what)}">${escapeHtml(help.button.label)}</button></div>`
  );
}

export function bindPermissionHelp(root) {
  for (const button of root.querySelectorAll("[data-privacy]")) {
    button.addEventListener("click", async () => {
      try {
        await api.openPrivacy(button.dataset.privacy);
      } catch (error) {
        showToast(error);
      }
    });
  }
}

function chipHtml(source, label, off) {
  const cls = off ? "src is-off" : "src";
  const text = off ? "не пишется" : "…";
  return `<span class="${cls}" data-src="${source}"><span class="dot"></span>${escapeHtml(label)} <b data-src-state>${text}</b></span>`;
}

// The panel's markup for the running recording, or "" when none runs.
export function recordingPanel() {
  const recording = state.recording;
  if (!recording) return "";
  const t = recordedMs();
  const paused = Boolean(recording.paused);
  const pausedClass = paused ? " is-paused" : "";
  const parts = [];
  parts.push(
    `<div class="rec-top"><span class="rec-badge${pausedClass}" data-rec-badge><span class="dot dot-live${pausedClass}"></span>${paused ? "Пауза" : "Идёт запись"}</span>` +
      `<span class="rec-timer mono-num" data-rec-clock>${clock(t)}</span></div>`,
  );
  parts.push('<canvas class="rec-wave" height="72" aria-label="Звук последней минуты" data-rec-wave></canvas>');
  parts.push(
    `<div class="rec-sources">${chipHtml("me", "Микрофон", false)}${chipHtml("others", "Звук компьютера", !recording.system)}` +
      `<span class="rec-size muted" data-rec-size>${escapeHtml(sizeEstimate(t, trackCount(recording)))}</span></div>`,
  );
  if (recording.system_error) {
    parts.push(`<p class="rec-warn" data-rec-system>${escapeHtml(SYSTEM_REFUSED)}</p>${permissionHelp("others")}`);
  }
  for (const text of silenceWarnings(live)) parts.push(`<p class="rec-warn" data-rec-silent>${escapeHtml(text)}</p>`);
  parts.push(
    `<div class="rec-actions"><button type="button" class="ui-btn" data-rec-stop>Остановить</button>` +
      `<button type="button" class="ui-btn" data-rec-stop-transcribe>Остановить и расшифровать</button>` +
      `<button type="button" class="link-btn" data-rec-pause>${paused ? "Продолжить" : "Пауза"}</button>` +
      `<span class="rec-spacer"></span>` +
      `<button type="button" class="ui-btn ui-btn-sm rec-mark-btn" data-rec-mark title="Отметка будет видна в расшифровке и на проигрывателе">${icons.star}Отметить момент</button></div>`,
  );
  if (live.marks.length) {
    const items = live.marks.map(
      (mark, i) =>
        `<li><span class="mono-num">${clock(mark.ms)}</span>` +
        `<input class="input" type="text" data-mark-index="${i}" maxlength="200" placeholder="что было — необязательно" value="${escapeHtml(mark.text)}"></li>`,
    );
    parts.push(`<ol class="rec-marks">${items.join("")}</ol>`);
  }
  return `<div class="rec" data-rec>${parts.join("")}</div>`;
}

function cssColour(name, fallback) {
  const value = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return value || fallback;
}

function drawWave(canvas) {
  const shown = canvas.clientWidth;
  if (!shown) return;
  const width = Math.round(shown * (window.devicePixelRatio || 1));
  if (canvas.width !== width) canvas.width = width;
  const height = canvas.height;
  const context = canvas.getContext("2d");
  if (!context) return;
  context.clearRect(0, 0, width, height);
  context.fillStyle = cssColour("--color-border", "#ddd");
  context.fillRect(0, Math.floor(height / 2), width, 1);
  context.fillStyle = cssColour("--color-accent", "#a6533c");
  for (const bar of waveBars(live.wave, width, height)) context.fillRect(bar.x, bar.y, bar.width, bar.height);
}

function redraw(root) {
  const recording = state.recording;
  if (!recording) return;
  const t = recordedMs();
  const canvas = root.querySelector("[data-rec-wave]");
  if (canvas) drawWave(canvas);
  const clockNode = root.querySelector("[data-rec-clock]");
  if (clockNode) clockNode.textContent = clock(t);
  const size = root.querySelector("[data-rec-size]");
  if (size) size.textContent = sizeEstimate(t, trackCount(recording));
  const at = now();
  for (const chip of root.querySelectorAll(".src[data-src]")) {
    if (chip.classList.contains("is-off")) continue;
    const shown = chipState(live, chip.dataset.src, { paused: Boolean(recording.paused), off: false, now: at });
    chip.classList.toggle("is-ok", shown.ok);
    const text = chip.querySelector("[data-src-state]");
    if (text && text.textContent !== shown.text) text.textContent = shown.text;
  }
}

// Binds the panel under `root` for the life of `scope`; `afterStop` runs after a stop.
export function bindRecording(root, scope, afterStop = () => {}) {
  const panel = root.querySelector("[data-rec]");
  if (!panel) return;
  const stopButtons = [...panel.querySelectorAll("[data-rec-stop], [data-rec-stop-transcribe]")];
  for (const button of stopButtons) {
    const transcribe = button.hasAttribute("data-rec-stop-transcribe");
    button.addEventListener("click", async () => {
      const id = state.recording?.meeting_id;
      const label = button.textContent;
      for (const b of stopButtons) b.disabled = true;
      button.textContent = "Останавливаю…";
      try {
        await api.recorderStop();
        await refreshRecording();
      } catch (error) {
        for (const b of stopButtons) b.disabled = false;
        button.textContent = label;
        showToast(error);
        return;
      }
      if (transcribe && id) jobs.startTranscription(id);
      afterStop();
    });
  }

  panel.querySelector("[data-rec-pause]")?.addEventListener("click", async () => {
    const recording = state.recording;
    if (!recording) return;
    try {
      await api.recorderPause(!recording.paused);
    } catch (error) {
      showToast(error);
      return;
    }
    recording.paused = !recording.paused;
    notifyRecording();
  });

  bindPermissionHelp(panel);

  panel.querySelector("[data-rec-mark]")?.addEventListener("click", async () => {
    const id = state.recording?.meeting_id;
    try {
      const meeting = await api.addMarker(id ?? "", null, "");
      live.marks = meeting.markers ?? [];
    } catch (error) {
      showToast(error);
      return;
    }
    const last = live.marks.reduce((most, mark) => Math.max(most, mark.ms), 0);
    showToast(`Отмечено: ${clock(last)}`, "ok");
    notifyRecording();
    requestAnimationFrame(() => {
      const fields = document.querySelectorAll("[data-mark-index]");
      fields[fields.length - 1]?.focus();
    });
  });

  for (const field of panel.querySelectorAll("[data-mark-index]")) {
    field.addEventListener("change", async () => {
      const id = state.recording?.meeting_id;
      const index = Number(field.dataset.markIndex);
      const markers = live.marks.map((mark, i) => (i === index ? { ...mark, text: field.value } : mark));
      try {
        const meeting = await api.setMarkers(id ?? "", markers);
        live.marks = meeting.markers ?? [];
      } catch (error) {
        showToast(error);
      }
    });
  }

  redraw(panel);
  scope.every(200, () => redraw(panel));

  scope.on(
    events.recorder((envelope) => {
      if (!envelope.meeting_id || envelope.event?.kind !== "track_failed") return;
      showToast(trackFailedText(envelope.event.data));
    }),
  );
}
