// The shell's markup as text: the drawer's rows and badges, its search filter, the breadcrumb
// and the header's live link. No DOM: shell.js inserts what these return and binds it.
import { escapeHtml } from "./format.js";
import { icons } from "./icons.js";
import { HALTED_BADGE, recordingHalted } from "./live.js";
import { meetingHref } from "./routes.js";

// The badge of one meeting row: "запись" while it records, "расшифровка" or "ИИ" while a job
// runs for it, a dot when it has tracks but no transcript, else none.
export function meetingBadge(meeting, recording, job) {
  if (recording && recording.meeting_id === meeting.id) return { kind: "strong", text: "запись" };
  if (job?.kind === "transcribe") return { kind: "count", text: "расшифровка" };
  if (job?.kind === "command") return { kind: "count", text: "ИИ" };
  if ((meeting.audio?.length ?? 0) > 0 && !meeting.transcribed_at) return { kind: "dot", text: "Не расшифровано" };
  return null;
}

function badgeHtml(badge) {
  if (!badge) return "";
  if (badge.kind === "dot") return `<span class="mn-dot" title="${escapeHtml(badge.text)}"></span>`;
  const strong = badge.kind === "strong" ? " is-strong" : "";
  return `<span class="mn-count${strong}">${escapeHtml(badge.text)}</span>`;
}

function link(href, icon, label, current, extra = "") {
  const aria = current ? ' aria-current="page"' : "";
  return `<a class="mn-link" href="${escapeHtml(href)}"${aria}><span class="mn-icon">${icon}</span><span class="mn-label">${escapeHtml(label)}</span>${extra}</a>`;
}

// Keeps a row when its lower-cased text holds the trimmed, lower-cased query.
export function matchesFilter(text, query) {
  const q = String(query ?? "").trim().toLowerCase();
  return q === "" || String(text ?? "").toLowerCase().includes(q);
}

// `view`: {route, meetings, recording, captureSupported, jobs (id -> job), clockText,
// search: {open, query}}.
export function drawerHtml(view) {
  const { route, recording } = view;
  const rule = '<hr class="mn-rule">';
  const parts = [];
  parts.push(
    `<div class="drawer-top"><a class="drawer-home" href="#/">Tarvel Hudlo</a>` +
      `<button type="button" class="drawer-close" data-drawer-close aria-label="Закрыть меню">${icons.close}</button></div>`,
  );
  parts.push(`<nav class="mn" aria-label="Меню">${link("#/", icons.home, "Главная", route.screen === "home")}</nav>`);
  parts.push(rule);
  let record = "";
  if (recording) {
    const label = recordingHalted(recording) ? HALTED_BADGE : recording.paused ? "Запись на паузе" : "Идёт запись";
    const current = route.screen === "meeting" && route.id === recording.meeting_id;
    record = link(meetingHref(recording.meeting_id), icons.record, label, current,
      `<span class="mn-count is-strong mono-num" data-clock>${escapeHtml(view.clockText)}</span>`);
  } else if (view.captureSupported) {
    record = link("#/new", icons.mic, "Записать встречу", route.screen === "new");
  }
  parts.push(
    `<nav class="mn" aria-label="Новая запись">${record}` +
      `<button type="button" class="mn-link" data-drawer-add><span class="mn-icon">${icons.file}</span><span class="mn-label">Добавить аудиофайл</span></button></nav>`,
  );
  parts.push(rule);
  const search = view.search ?? { open: false, query: "" };
  const rows = (view.meetings ?? []).map((m) => {
    const current = route.screen === "meeting" && route.id === m.id;
    const aria = current ? ' aria-current="page"' : "";
    const hidden = search.open && !matchesFilter(m.title, search.query) ? " hidden" : "";
    const badge = badgeHtml(meetingBadge(m, recording, view.jobs?.get?.(m.id)));
    return `<a class="mn-link" href="${escapeHtml(meetingHref(m.id))}" title="${escapeHtml(m.title)}" data-drawer-row${aria}${hidden}><span class="mn-label">${escapeHtml(m.title)}</span>${badge}</a>`;
  });
  const field = search.open
    ? `<input class="input drawer-filter" type="search" data-drawer-filter placeholder="Найти запись…" value="${escapeHtml(search.query)}">`
    : "";
  parts.push(
    `<nav class="mn" aria-label="Записи"><div class="mn-title"><span>Записи</span>` +
      `<button type="button" class="drawer-icon" data-drawer-search title="Найти запись…" aria-label="Найти запись…">${icons.search}</button></div>` +
      field +
      (rows.length ? rows.join("") : '<p class="drawer-empty">Записей пока нет.</p>') +
      `</nav>`,
  );
  parts.push(rule);
  parts.push(`<nav class="mn" aria-label="Программа">${link("#/settings", icons.settings, "Настройки", route.screen === "settings")}</nav>`);
  return parts.join("");
}

export function crumbsHtml(label) {
  if (label === null || label === undefined || label === "") {
    return '<a class="hdr-crumb hdr-crumb-strong" href="#/" aria-current="page"><strong>Tarvel Hudlo</strong></a>';
  }
  return (
    '<a class="hdr-crumb" href="#/">Tarvel Hudlo</a><span class="hdr-slash">/</span>' +
    `<strong class="hdr-crumb hdr-crumb-strong" aria-current="page">${escapeHtml(label)}</strong>`
  );
}

// The live link while recording; once no track records any more it says so instead.
export function headerRightHtml(recording, clockText) {
  if (!recording) return "";
  const halted = recordingHalted(recording);
  const state = halted ? " is-halted" : recording.paused ? " is-paused" : "";
  const word = halted ? HALTED_BADGE : recording.paused ? "Пауза" : "Запись";
  return (
    `<a class="hdr-live${halted ? " is-halted" : ""}" href="${escapeHtml(meetingHref(recording.meeting_id))}">` +
    `<span class="dot dot-live${state}"></span>${word}` +
    `<span class="mono-num" data-clock>${escapeHtml(clockText)}</span></a>`
  );
}
