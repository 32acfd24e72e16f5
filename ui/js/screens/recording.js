// The live recording panel: its markup for the current recording, its bindings (stop, stop and
// transcribe, pause, marks, the 200 ms redraw of the wave, clock, chips and size), the watch
// that turns the recorder's events into warnings and failed tracks, and the help shown beside
// a refused source. Shown on the home screen and on the recorded meeting's page. The rules
// themselves (clock, size, chips, wave bars, stopped tracks) are in live.js.
import { api, events } from "../api.js";
import { escapeHtml } from "../format.js";
import { icons } from "../icons.js";
import {
  HALTED_BADGE,
  HALTED_TEXT,
  SYSTEM_REFUSED,
  chipState,
  clock,
  failedTracks,
  permissionHelp as helpOf,
  recordingHalted,
  resetSilence as resetLive,
  silenceWarnings,
  sizeEstimate,
  trackCount,
  trackOf,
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

// Follows the recorder's events of the running recording for the page's whole life, on every
// screen: a failed track is announced wherever the user is, and read back from the core, which
// then reports it as stopped.
export function startSilenceWatch() {
  return events.recorder((envelope) => {
    const outcome = watchRecorderEvent(live, envelope, state.recording, now());
    if (outcome.toast) showToast(outcome.toast);
    if (outcome.notify) notifyRecording();
    if (outcome.refresh) refreshRecording().catch(() => {});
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

// A track that stopped keeps its chip in the failure's colour, with the reason as its title.
function chipHtml(source, label, recording) {
  const track = trackOf(recording, source);
  const failed = !track.off && track.error !== null;
  const cls = track.off ? "src is-off" : failed ? "src is-failed" : "src";
  const text = track.off || failed ? "не пишется" : "…";
  const title = failed ? ` title="${escapeHtml(track.error)}"` : "";
  return `<span class="${cls}" data-src="${source}"${title}><span class="dot"></span>${escapeHtml(label)} <b data-src-state>${text}</b></span>`;
}

// The panel's markup for the running recording, or "" when none runs.
export function recordingPanel() {
  const recording = state.recording;
  if (!recording) return "";
  const t = recordedMs();
  const paused = Boolean(recording.paused);
  const halted = recordingHalted(recording);
  const badgeClass = halted ? " is-halted" : paused ? " is-paused" : "";
  const badgeText = halted ? HALTED_BADGE : paused ? "Пауза" : "Идёт запись";
  const parts = [];
  parts.push(
    `<div class="rec-top"><span class="rec-badge${badgeClass}" data-rec-badge><span class="dot dot-live${badgeClass}"></span>${badgeText}</span>` +
      `<span class="rec-timer mono-num" data-rec-clock>${clock(t)}</span></div>`,
  );
  parts.push('<canvas class="rec-wave" height="72" aria-label="Звук последней минуты" data-rec-wave></canvas>');
  parts.push(
    `<div class="rec-sources">${chipHtml("me", "Микрофон", recording)}${chipHtml("others", "Звук компьютера", recording)}` +
      `<span class="rec-size muted" data-rec-size>${escapeHtml(sizeEstimate(t, trackCount(recording)))}</span></div>`,
  );
  if (halted) parts.push(`<p class="rec-warn" data-rec-halted>${escapeHtml(HALTED_TEXT)}</p>`);
  for (const failed of failedTracks(recording)) parts.push(`<p class="rec-warn" data-rec-failed>${escapeHtml(failed.text)}</p>`);
  if (recording.system_error) {
    parts.push(`<p class="rec-warn" data-rec-system>${escapeHtml(SYSTEM_REFUSED)}</p>${permissionHelp("others")}`);
  }
  for (const text of silenceWarnings(live)) parts.push(`<p class="rec-warn" data-rec-silent>${escapeHtml(text)}</p>`);
  // With no track left recording only the stop is of use.
  const stopClass = halted ? "ui-btn is-primary" : "ui-btn";
  const pause = halted ? "" : `<button type="button" class="link-btn" data-rec-pause>${paused ? "Продолжить" : "Пауза"}</button>`;
  parts.push(
    `<div class="rec-actions"><button type="button" class="${stopClass}" data-rec-stop>Остановить</button>` +
      `<button type="button" class="ui-btn" data-rec-stop-transcribe>Остановить и расшифровать</button>` +
      pause +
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
    if (chip.classList.contains("is-off") || chip.classList.contains("is-failed")) continue;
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
      let failure = null;
      try {
        await api.recorderStop();
      } catch (error) {
        failure = error;
      }
      // A failed stop may still have ended the recording (a full disk keeps meeting.json from
      // being rewritten): the page follows what the core now holds.
      try {
        await refreshRecording();
      } catch {
        // A stop that succeeded has ended the recording, whatever the status could not say.
        if (!failure) setRecording(null);
      }
      if (failure) {
        showToast(failure);
        if (state.recording?.meeting_id === id) {
          for (const b of stopButtons) b.disabled = false;
          button.textContent = label;
          return;
        }
      } else if (transcribe && id) {
        jobs.startTranscription(id);
      }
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
}
