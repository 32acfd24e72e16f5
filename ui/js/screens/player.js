// The meeting's player: every track of the meeting in its own audio element, played together
// with the first as the clock and the others pulled back whenever they drift, the waveform of
// the whole recording with markers and the play head, 15 s jumps, speeds, keys and the mark
// button. The meeting page creates it once and re-attaches the same element after each render,
// so positions and speed survive. Not the page's logic: it reports times and new meetings.
import { api, files } from "../api.js";
import { escapeHtml } from "../format.js";
import { icons } from "../icons.js";
import { clock } from "../live.js";
import { showToast } from "../toast.js";

export const DRIFT_LIMIT_S = 0.12;
export const SPEEDS = [1, 1.25, 1.5, 2];
const speedLabel = (speed) => `${String(speed).replace(".", ",")}×`;

// Keys belong to the player only when typing or choosing is not going on.
function isTypingTarget(target) {
  if (!(target instanceof Element)) return false;
  return Boolean(target.closest("input, textarea, select, button, [contenteditable]:not([contenteditable='false'])"));
}

function cssColour(name, fallback) {
  const value = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return value || fallback;
}

export async function createPlayer(meetingId, markers, onMeeting) {
  const view = await api.playback(meetingId);
  let marks = [...markers];
  const listeners = new Set();
  const audios = view.tracks.map((track) => {
    const audio = new Audio();
    audio.preload = "auto";
    audio.src = files.src(track.path);
    return audio;
  });
  const master = audios[0];
  const el = document.createElement("div");
  el.className = "player";
  el.innerHTML =
    `<button type="button" class="player-btn player-play" data-play aria-label="Играть">${icons.play}</button>` +
    `<button type="button" class="player-btn" data-back title="Назад на 15 секунд">\u221215</button>` +
    `<button type="button" class="player-btn" data-forward title="Вперёд на 15 секунд">+15</button>` +
    `<span class="player-time mono-num" data-time></span>` +
    `<canvas class="player-wave" height="40" aria-label="Вся запись — перемотка"></canvas>` +
    `<select class="player-rate" aria-label="Скорость" data-rate>${SPEEDS.map(
      (s) => `<option value="${s}">${escapeHtml(speedLabel(s))}</option>`,
    ).join("")}</select>` +
    `<button type="button" class="player-btn player-mark" data-mark title="Отметить это место" aria-label="Отметить это место">${icons.star}</button>`;
  // In the player's element, so that they live and go with it; without controls they draw nothing.
  el.append(...audios);
  const canvas = el.querySelector("canvas");
  const playButton = el.querySelector("[data-play]");
  const timeText = el.querySelector("[data-time]");

  const durationMs = () => {
    const d = master?.duration;
    return Number.isFinite(d) && d > 0 ? d * 1000 : view.duration_ms;
  };
  const current = () => (master ? master.currentTime * 1000 : 0);
  const playing = () => Boolean(master && !master.paused);
  const tell = (ms) => {
    for (const listener of [...listeners]) listener(ms);
  };

  let lastPlaying = null;
  function draw() {
    const ratio = window.devicePixelRatio || 1;
    const width = Math.max(1, Math.round(canvas.clientWidth * ratio));
    if (canvas.width !== width) canvas.width = width;
    const height = canvas.height;
    const g = canvas.getContext("2d");
    const duration = durationMs();
    const p = duration > 0 ? Math.min(1, current() / duration) : 0;
    const peaks = view.peaks ?? [];
    g.clearRect(0, 0, width, height);
    const slot = peaks.length > 0 ? width / peaks.length : 0;
    const bar = Math.max(1, 0.7 * slot);
    const accent = cssColour("--color-accent", "#a6533c");
    const light = cssColour("--color-border-light", "#bbb");
    const ink = cssColour("--kv-ink", "#0a0a0a");
    peaks.forEach((peak, i) => {
      const h = Math.max(1, Math.sqrt(Math.max(0, peak)) * (height - 6));
      g.fillStyle = i / peaks.length <= p ? accent : light;
      g.fillRect(i * slot, (height - h) / 2, bar, h);
    });
    g.fillStyle = ink;
    if (duration > 0) {
      for (const marker of marks) g.fillRect((marker.ms / duration) * width, 0, Math.max(2, 2 * ratio), 6 * ratio);
    }
    g.fillRect(p * width, 0, Math.max(1, ratio), height);
    timeText.textContent = `${clock(current())} / ${clock(duration)}`;
    const isPlaying = playing();
    if (isPlaying !== lastPlaying) {
      lastPlaying = isPlaying;
      playButton.innerHTML = isPlaying ? icons.pause : icons.play;
      playButton.setAttribute("aria-label", isPlaying ? "Пауза" : "Играть");
    }
  }

  function seek(ms, play = false) {
    const at = Math.min(Math.max(0, ms), durationMs());
    for (const audio of audios) audio.currentTime = at / 1000;
    if (play && !playing()) start();
    draw();
    tell(at);
  }

  // An element that sat loaded but not playing starts as late as it sat: the sound server's
  // client library lets a stream's clock run on before the stream has played, and the media
  // pipeline places the first samples by that clock. Loading the element again just before it
  // plays gives it a fresh stream; its place and speed are put back, and one that had played to
  // its end starts over, as play() does.
  function reload(audio) {
    const at = audio.ended ? 0 : audio.currentTime;
    const rate = audio.playbackRate;
    audio.load();
    audio.currentTime = at;
    audio.playbackRate = rate;
  }

  async function start() {
    try {
      for (const audio of audios) reload(audio);
      await Promise.all(audios.map((audio) => audio.play()));
    } catch (error) {
      for (const audio of audios) audio.pause();
      const reason = audios.find((a) => a.error)?.error?.message || error?.message || String(error);
      showToast(`Звук не играет: ${reason}`);
    }
    draw();
  }

  function pause() {
    for (const audio of audios) audio.pause();
    draw();
  }

  const toggle = () => (playing() ? pause() : start());

  async function mark() {
    const at = current();
    try {
      const meeting = await api.addMarker(meetingId, Math.round(at));
      marks = [...meeting.markers];
      draw();
      onMeeting?.(meeting);
      showToast(`Отмечено: ${clock(at)}`, "ok");
    } catch (error) {
      showToast(error);
    }
  }

  const seekToPointer = (event) => {
    const box = canvas.getBoundingClientRect();
    if (box.width > 0) seek(((event.clientX - box.left) / box.width) * durationMs());
  };

  playButton.addEventListener("click", toggle);
  el.querySelector("[data-back]").addEventListener("click", () => seek(current() - 15000));
  el.querySelector("[data-forward]").addEventListener("click", () => seek(current() + 15000));
  el.querySelector("[data-rate]").addEventListener("change", (event) => {
    const rate = Number(event.target.value);
    for (const audio of audios) audio.playbackRate = rate;
  });
  el.querySelector("[data-mark]").addEventListener("click", mark);
  canvas.addEventListener("pointerdown", (event) => {
    canvas.setPointerCapture?.(event.pointerId);
    seekToPointer(event);
  });
  canvas.addEventListener("pointermove", (event) => {
    if (canvas.hasPointerCapture?.(event.pointerId)) seekToPointer(event);
  });

  master?.addEventListener("timeupdate", () => {
    const at = master.currentTime;
    for (const audio of audios.slice(1)) {
      if (Math.abs(audio.currentTime - at) > DRIFT_LIMIT_S) audio.currentTime = at;
    }
    draw();
    tell(at * 1000);
  });
  master?.addEventListener("ended", pause);
  master?.addEventListener("loadedmetadata", draw);

  const onKey = (event) => {
    if (!el.isConnected || isTypingTarget(event.target)) return;
    if (event.key === " ") {
      event.preventDefault();
      toggle();
    } else if (event.key === "ArrowLeft") {
      event.preventDefault();
      seek(current() - 5000);
    } else if (event.key === "ArrowRight") {
      event.preventDefault();
      seek(current() + 5000);
    }
  };
  document.addEventListener("keydown", onKey);
  window.addEventListener("resize", draw);
  draw();
  requestAnimationFrame(draw);

  return {
    el,
    audios,
    seek,
    get current() {
      return current();
    },
    // After the page put the element back: a canvas moved in the page may show stale pixels.
    redraw: draw,
    setMarkers(list) {
      marks = [...list];
      draw();
    },
    onTime(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    destroy() {
      document.removeEventListener("keydown", onKey);
      window.removeEventListener("resize", draw);
      for (const audio of audios) {
        audio.pause();
        audio.removeAttribute("src");
        audio.load();
      }
      listeners.clear();
    },
  };
}
