// The meeting page: its title and meta line, one of three bodies (no audio, the transcription
// card with its live progress, or the note as tabs with the transcript view, the AI answers
// streaming in, editing and task boxes), the footer, and the player under the page. The page
// state lives with the route's scope; jobs live on in the shell's job map when the page is left.
import { api } from "../api.js";
import { confirmAction } from "../confirm.js";
import { copyText, focusMark, restoreFocus } from "../dom.js";
import { escapeHtml, formatDate, formatDuration, meetingDurationMs } from "../format.js";
import { createFrameTask } from "../frames.js";
import { markdownBlock, ownElements, renderMarkdown } from "../markdown.js";
import {
  CUSTOM_TAB,
  TRANSCRIPT_TAB,
  aiTab,
  customRequest,
  editedSection,
  emptyTabHeading,
  initialTab,
  pageMode,
  progressNote,
  progressNoteAfterEvent,
  progressPercent,
  redoCommand,
  sectionForTab,
  splitNote,
  stageTitle,
  stripHeading,
  tabAfterRemoval,
  tabList,
  transcribeCardText,
  upsertNoteSection,
} from "../notes.js";
import { reloadShell, renderShell } from "../shell.js";
import { onRecording, state } from "../state.js";
import { taskBoxes, toggleTask } from "../tasks.js";
import { regroupQuestion, renameSpeaker, renamedToast, SPEAKER_COUNTS, validateSpeakerName } from "../speakers.js";
import { bindTabList } from "../tablist.js";
import { showToast } from "../toast.js";
import { jobs } from "../running_jobs.js";
import { createPlayer } from "./player.js";
import { bindRecording, recordingPanel } from "./recording.js";
import { createHighlighter, liveRowsHtml, renderTranscript } from "./transcript_view.js";

const EXAMPLES = ["выпиши все цифры и даты", "какие риски прозвучали", "составь повестку следующей встречи"];

// The text of a note section as the page shows it: rendered Markdown, read back as the browser
// shows it, with long runs of blank lines folded.
export function plainText(markdown) {
  const box = document.createElement("div");
  box.innerHTML = renderMarkdown(markdown);
  box.style.cssText = "position:fixed;left:-10000px;top:0;white-space:normal";
  document.body.append(box);
  const text = box.innerText;
  box.remove();
  return text.replace(/\n{3,}/g, "\n\n").trim();
}

const button = (attrs, label, cls = "ui-btn") => `<button type="button" class="${cls}" ${attrs}>${escapeHtml(label)}</button>`;
const linkButton = (attrs, label, extra = "") => button(attrs, label, `link-btn${extra}`);
// Enough that a long transcript's rows are all disabled within a few frames, few enough that
// one frame's share stays well inside a frame.
const ROWS_DISABLED_PER_FRAME = 200;
const errorLine = (text) => (text ? `<p class="error" data-job-error>${escapeHtml(text)}</p>` : "");
const connectLink = (label) => `<a class="ui-btn" href="#/settings">${escapeHtml(label)}</a>`;

export async function renderMeeting(main, route, scope) {
  const id = route.id;
  const [detail, settings] = await Promise.all([api.getMeeting(id), api.getSettings()]);
  if (!scope.alive) return;

  const page = {
    detail,
    hasKey: Boolean(settings?.openrouter_key),
    tab: initialTab(route.tab, commandJobTab()),
    editing: false,
    player: null,
    playerPending: false,
  };
  const highlighter = createHighlighter();
  // Job events come far more often than a long transcript can be drawn: whole renders for
  // them wait for the next frame, the answer so far is redrawn at most once a frame.
  const renders = createFrameTask(() => render());
  const answerDraws = createFrameTask(drawAnswer);
  // Rows drawn before a transcription began, whose buttons are still to be disabled: a frame's
  // share at a time, those in the window first, since restyling thousands of buttons at once
  // holds the window for a long stretch. Until its turn a row's buttons refuse (`rowsLocked`).
  let rowsToDisable = [];
  const rowDisabling = createFrameTask(disableSomeRows);
  // The job (the shell's record, or null) that the page was last drawn with, and its live
  // section when one is shown (kept, so that progress events need not search the page).
  let shownJob = null;
  let shownLive = null;
  // The live panel's timers and listeners, for one render.
  let panelScope = null;
  // The fresh meeting asked for after its recording stopped, while on its way.
  let reloading = null;

  function commandJobTab() {
    const job = jobs.get(id);
    return job?.kind === "command" ? job.tab : null;
  }
  const meeting = () => page.detail.meeting;
  // One render asks for the sections several times; a long transcript is split once per note.
  let split = { note: null, sections: [] };
  const sections = () => {
    if (split.note !== page.detail.note) split = { note: page.detail.note, sections: splitNote(page.detail.note) };
    return split.sections;
  };
  const runningTab = () => commandJobTab();
  const anyJob = () => Boolean(jobs.get(id));
  // Any job of this meeting except a command job for this tab.
  const otherJob = (tab) => {
    const job = jobs.get(id);
    return Boolean(job) && !(job.kind === "command" && job.tab === tab);
  };
  const shownError = () => (anyJob() ? null : jobs.error(id));
  const durationText = () => formatDuration(meetingDurationMs(meeting()));

  // ---- Rendering ----------------------------------------------------------------------------

  function header(mode, section) {
    const meta = [formatDate(meeting().created_at), durationText()].filter((part) => part).join(" · ");
    const tools =
      mode === "result" && !page.editing && section
        ? `<div class="meeting-tools">${button('data-copy', "Копировать", "ui-btn ui-btn-sm")}${linkButton("data-copy-text", "как текст")}</div>`
        : "";
    return (
      `<header class="bar meeting-bar"><div class="meeting-head"><div class="meeting-title">` +
      `<input class="title-input" data-title aria-label="Название записи" spellcheck="false" value="${escapeHtml(meeting().title)}">` +
      `<p class="muted meeting-meta" data-meta>${escapeHtml(meta)}</p></div>${tools}</div></header>`
    );
  }

  const recordingHere = () => state.recording?.meeting_id === id;

  function audioBody() {
    if (meeting().recording && recordingHere()) return `<section class="card">${recordingPanel()}</section>`;
    // The meeting still reads as recording, but the recorder records none of it: its stop
    // could not rewrite the meeting's file, and the next start finishes it from the tracks.
    if (meeting().recording) {
      return `<section class="card"><h2>Запись остановлена</h2><p class="muted">Звук сохранён, но встреча не обновилась — программа допишет её при следующем запуске.</p></section>`;
    }
    return `<section class="card"><h2>В этой записи нет звука</h2><p class="muted">Она осталась от прежней версии программы. Её можно удалить.</p></section>`;
  }

  function liveSection(job) {
    const pct = progressPercent(job.done, job.total);
    return (
      `<section class="card live" data-live>` +
      `<div class="live-title"><span class="spinner"></span><span data-stage>${escapeHtml(stageTitle(job.stage, durationText()))}</span></div>` +
      `<div class="live-status"><span class="live-pct mono-num" data-pct>${pct}%</span>${linkButton("data-cancel", "Отменить")}</div>` +
      `<div class="progress"><span data-bar style="width:${pct}%"></span></div>` +
      `<p class="muted" data-progress-note>${escapeHtml(progressNote(job))}</p>` +
      `<div class="live-wait"><div class="tr" data-live-rows>${liveRowsHtml(job.lines)}</div>` +
      `<p class="muted" data-wait ${job.lines.length ? "hidden" : ""}>Текст появится здесь, как только распознается первый кусок.</p></div>` +
      `</section>`
    );
  }

  function transcribeBody() {
    const job = jobs.get(id);
    if (job?.kind === "transcribe") return liveSection(job);
    if (!page.hasKey) {
      return (
        `<section class="card"><h2>Подключи ИИ, чтобы расшифровать</h2>` +
        `<p class="muted">Расшифровка идёт через твой ключ OpenRouter. Подключается один раз.</p><div>${connectLink("Подключить")}</div></section>`
      );
    }
    return (
      `<section class="card"><h2>Расшифруй запись</h2><p class="muted">${escapeHtml(
        transcribeCardText(durationText(), meetingDurationMs(meeting())),
      )}</p>${errorLine(shownError())}<div>${button("data-transcribe", "Расшифровать", "ui-btn")}</div></section>`
    );
  }

  function tabBar(tabs) {
    const list = sections();
    return (
      `<div class="tabs" role="tablist" aria-label="Результаты">` +
      tabs
        .map((label) => {
          const classes = ["tab"];
          if (label === page.tab) classes.push("is-active");
          if (label === CUSTOM_TAB) classes.push("tab-custom");
          else if (!sectionForTab(list, label)) classes.push("is-empty");
          const current = label === page.tab;
          return `<button type="button" role="tab" class="${classes.join(" ")}" aria-selected="${current}" tabindex="${current ? 0 : -1}" data-tab="${escapeHtml(label)}">${escapeHtml(label)}</button>`;
        })
        .join("") +
      `</div>`
    );
  }

  function runningPane(job) {
    const working = aiTab(page.tab)?.working ?? "ИИ отвечает…";
    return (
      `<div class="pane-tools"><span class="working"><span class="spinner"></span>${escapeHtml(working)}</span>${linkButton("data-cancel", "Отменить")}</div>` +
      `<div class="pane-body" data-answer>${answerHtml(job)}</div>`
    );
  }

  const answerHtml = (job) => (job.answer ? markdownBlock(job.answer) : `<p class="muted">Читаю расшифровку…</p>`);

  function customPane() {
    const busy = otherJob(CUSTOM_TAB);
    const disabled = busy || !page.hasKey ? "disabled" : "";
    const examples = EXAMPLES.map((text) => linkButton(`data-example="${escapeHtml(text)}"`, text)).join(", ");
    const submit = page.hasKey
      ? `<button type="submit" class="ui-btn" ${busy ? "disabled" : ""}>Сделать</button>`
      : connectLink("Подключить ИИ");
    return (
      `<form class="pane-empty ask" data-ask><h2>Что сделать по этой встрече?</h2>` +
      `<input class="input" data-ask-field placeholder="Например: напиши письмо клиенту по итогам" aria-label="Свой запрос" autocomplete="off" ${disabled}>` +
      `<p class="field-hint">Ещё примеры: ${examples}.</p>${errorLine(shownError())}<div>${submit}</div></form>`
    );
  }

  function emptyPane() {
    const tab = aiTab(page.tab);
    const busy = otherJob(page.tab);
    const action = page.hasKey
      ? button(`data-run ${busy ? "disabled" : ""}`, tab?.button ?? "Сделать")
      : connectLink("Подключить ИИ");
    return (
      `<div class="pane-empty"><h2>${escapeHtml(emptyTabHeading(page.tab))}</h2>` +
      (tab ? `<p class="muted">${escapeHtml(tab.about)}</p>` : "") +
      `${errorLine(shownError())}<div>${action}</div>` +
      (busy ? `<p class="field-hint">Сначала дождись, пока закончится текущая работа.</p>` : "") +
      `</div>`
    );
  }

  function editPane(section) {
    return (
      `<div class="pane-body section-edit"><textarea class="section-editor" data-editor spellcheck="true">${escapeHtml(stripHeading(section.source))}</textarea>` +
      `<div class="edit-actions">${button("data-save", "Сохранить")}${linkButton("data-edit-cancel", "Отмена")}` +
      `<span class="field-hint">Markdown: <code>**жирный**</code>, <code>- список</code>, <code>- [ ] задача</code></span></div></div>`
    );
  }

  function speakerChoice() {
    const options = SPEAKER_COUNTS.map((n) => `<option value="${n ?? ""}">${n ?? "как нашлось"}</option>`).join("");
    return `<label class="speaker-count">Говорящих <select class="input" data-speakers ${anyJob() ? "disabled" : ""}>${options}</select></label>`;
  }

  function sectionPane(section) {
    const tools = [linkButton("data-edit", "Править")];
    if (page.tab === TRANSCRIPT_TAB) {
      if (page.detail.voices) tools.push(speakerChoice());
      tools.push(linkButton(`data-retranscribe ${anyJob() ? "disabled" : ""}`, "Расшифровать заново"));
    } else if (section.hasHeading) {
      tools.push(linkButton(`data-redo ${anyJob() || !page.hasKey ? "disabled" : ""}`, "Сделать заново"));
      tools.push(linkButton("data-remove", "Удалить", " link-danger"));
    }
    const body = stripHeading(section.source);
    const view =
      page.tab === TRANSCRIPT_TAB
        ? renderTranscript(body, meeting().markers, jobs.get(id)?.kind === "transcribe")
        : markdownBlock(body, "data-section-md");
    return `<div class="pane-tools">${tools.join("")}</div>${errorLine(shownError())}<div class="pane-body" data-view>${view}</div>`;
  }

  function resultBody() {
    const tabs = tabList(sections(), runningTab());
    if (!tabs.includes(page.tab)) page.tab = TRANSCRIPT_TAB;
    const job = jobs.get(id);
    const section = sectionForTab(sections(), page.tab);
    let pane;
    if (job?.kind === "command" && job.tab === page.tab) pane = runningPane(job);
    else if (page.tab === CUSTOM_TAB) pane = customPane();
    else if (!section) pane = emptyPane();
    else if (page.editing) pane = editPane(section);
    else pane = sectionPane(section);
    return `${tabBar(tabs)}<div class="pane" role="tabpanel">${pane}</div>`;
  }

  function render() {
    renders.cancel();
    rowDisabling.cancel();
    rowsToDisable = [];
    if (!scope.alive) return;
    // The recording has just stopped: the recorded meeting renders once it is loaded.
    if (reloading && meeting().recording) return;
    const focus = focusMark(main);
    panelScope?.dispose();
    panelScope = null;
    state.crumbTitle = meeting().title;
    renderShell();
    const mode = pageMode(meeting());
    let body;
    if (mode === "audio") body = audioBody();
    else if (mode === "transcribe") body = transcribeBody();
    else body = resultBody();
    const section = mode === "result" ? sectionForTab(sections(), page.tab) : null;
    const footer =
      `<footer class="meeting-foot">${linkButton("data-open-folder", "Открыть папку с файлами")}` +
      (meeting().recording ? "" : linkButton("data-delete", "Удалить запись", " link-danger")) +
      `</footer>`;
    main.innerHTML = `<article class="meeting">${header(mode, section)}${body}${footer}</article>`;
    shownJob = jobs.get(id) ?? null;
    shownLive = own("[data-live]");
    bind(mode, section);
    attachPlayer();
    highlighter.attach(own("[data-view] .tr"));
    if (page.player) highlighter.update(page.player.current);
    // The control that was used keeps the focus; a tab that went away hands it to the current one.
    restoreFocus(main, focus, focus?.element.getAttribute("role") === "tab" ? '[role="tab"][aria-selected="true"]' : null);
  }

  // ---- The player ---------------------------------------------------------------------------

  function attachPlayer() {
    const m = meeting();
    if (m.recording || m.audio.length === 0) return;
    if (page.player) {
      const dock = document.createElement("div");
      dock.className = "player-dock";
      dock.append(page.player.el);
      main.append(dock);
      page.player.redraw();
      return;
    }
    if (page.playerPending) return;
    page.playerPending = true;
    createPlayer(id, m.markers, (changed) => {
      page.detail = { ...page.detail, meeting: changed };
      render();
    }).then(
      (player) => {
        page.playerPending = false;
        if (!scope.alive) {
          player.destroy();
          return;
        }
        page.player = player;
        player.onTime((ms) => highlighter.update(ms));
        render();
      },
      () => {
        // No player this time; the next render tries again.
        page.playerPending = false;
      },
    );
  }

  function seekTo(ms) {
    if (!page.player) {
      showToast("Проигрыватель ещё загружается");
      return;
    }
    page.player.seek(ms, true);
  }

  // ---- Actions ------------------------------------------------------------------------------

  async function saveNote(heading, source) {
    const before = page.detail.note;
    page.detail = { ...page.detail, note: upsertNoteSection(before, heading, source) };
    try {
      await api.saveNote(id, page.detail.note);
      return true;
    } catch (error) {
      page.detail = { ...page.detail, note: before };
      showToast(error);
      render();
      return false;
    }
  }

  async function saveWholeNote(note) {
    const before = page.detail.note;
    page.detail = { ...page.detail, note };
    try {
      await api.saveNote(id, note);
      return true;
    } catch (error) {
      page.detail = { ...page.detail, note: before };
      showToast(error);
      return false;
    }
  }

  function startTranscription() {
    page.tab = TRANSCRIPT_TAB;
    jobs.startTranscription(id);
  }

  function startCommand(command, tab) {
    page.tab = tab;
    page.editing = false;
    jobs.startCommand(id, command, tab);
  }

  // The page's own elements only: nothing inside rendered Markdown answers the page's actions.
  const own = (selector) => ownElements(main, selector)[0] ?? null;
  const on = (selector, type, handler) => {
    for (const el of ownElements(main, selector)) el.addEventListener(type, handler);
  };

  function bindTitle() {
    const field = own("[data-title]");
    field.addEventListener("keydown", (event) => {
      if (event.key === "Enter") {
        event.preventDefault();
        field.blur();
      } else if (event.key === "Escape") {
        event.preventDefault();
        field.value = meeting().title;
        field.blur();
      }
    });
    // Leaving the field commits whatever it holds, however it got there.
    field.addEventListener("blur", async () => {
      const old = meeting().title;
      if (field.value === old) return;
      try {
        const changed = await api.renameMeeting(id, field.value);
        page.detail = { ...page.detail, meeting: changed };
        state.crumbTitle = changed.title;
        field.value = changed.title;
        renderShell();
        reloadShell();
      } catch (error) {
        field.value = old;
        showToast(error);
      }
    });
  }

  function bindTasks(section) {
    const view = own("[data-section-md]");
    if (!view) return;
    const boxes = [...view.querySelectorAll('input[type="checkbox"]')];
    if (boxes.length === 0) return;
    // Ticking is offered only where the rendered boxes are exactly the lines a tick flips.
    if (!taskBoxes(section.source, renderMarkdown).enabled) return;
    const heading = section.hasHeading ? section.heading : "";
    boxes.forEach((box, n) => {
      box.disabled = false;
      box.addEventListener("change", () => {
        const current = sectionForTab(sections(), page.tab);
        if (!current) return;
        const body = toggleTask(stripHeading(current.source), n);
        const source = heading === "" ? body : `## ${heading}\n\n${body}`;
        saveNote(heading, source);
      });
    });
  }

  function bindTranscript() {
    on("[data-seek]", "click", (event) => {
      if (!rowsLocked(event.currentTarget)) seekTo(Number(event.currentTarget.dataset.seek));
    });
    on("[data-unmark]", "click", async (event) => {
      if (rowsLocked(event.currentTarget)) return;
      const index = Number(event.currentTarget.dataset.unmark);
      const markers = meeting().markers.filter((_, i) => i !== index);
      try {
        const changed = await api.setMarkers(id, markers);
        page.detail = { ...page.detail, meeting: changed };
        page.player?.setMarkers(changed.markers);
        render();
      } catch (error) {
        showToast(error);
      }
    });
    on("[data-rename]", "click", (event) => {
      if (!rowsLocked(event.currentTarget)) startRename(event.currentTarget);
    });
    const choice = own("[data-speakers]");
    choice?.addEventListener("change", async () => {
      const count = choice.value === "" ? null : Number(choice.value);
      if (!(await confirmAction(regroupQuestion(count)))) {
        choice.value = "";
        return;
      }
      try {
        const result = await api.regroupSpeakers(id, count);
        page.detail = { ...page.detail, note: result.note };
        render();
        showToast(`Говорящих: ${result.voices}`, "ok");
      } catch (error) {
        showToast(error);
        render();
      }
    });
  }

  function startRename(nameButton) {
    const old = nameButton.dataset.rename;
    const field = document.createElement("input");
    field.className = "input tr-who-input";
    field.setAttribute("aria-label", `Новое имя для «${old}»`);
    field.value = old;
    nameButton.replaceWith(field);
    field.focus();
    field.select();
    let settled = false;
    const finish = async (commit) => {
      if (settled) return;
      settled = true;
      const name = field.value;
      if (!commit || name.trim() === old) {
        render();
        return;
      }
      const refusal = validateSpeakerName(name);
      if (refusal) {
        showToast(refusal);
        render();
        return;
      }
      const renamed = renameSpeaker(page.detail.note, TRANSCRIPT_TAB, old, name);
      const saving = saveWholeNote(renamed.note);
      render();
      if (await saving) showToast(renamedToast(old, name, renamed.lines), "ok");
      else render();
    };
    field.addEventListener("keydown", (event) => {
      if (event.key === "Enter") {
        event.preventDefault();
        finish(true);
      } else if (event.key === "Escape") {
        event.preventDefault();
        finish(false);
      }
    });
    field.addEventListener("blur", () => finish(true));
  }

  function bind(mode, section) {
    bindTitle();
    if (mode === "audio" && own("[data-rec]")) {
      panelScope = scope.child();
      bindRecording(main, panelScope, reloadAndRender);
    }
    on("[data-transcribe]", "click", () => startTranscription());
    on("[data-cancel]", "click", () => api.cancelJob(id).catch(showToast));
    on("[data-open-folder]", "click", () => api.openFolder(id).catch(showToast));
    on("[data-delete]", "click", async () => {
      const question = `Удалить «${meeting().title}» вместе со звуком и результатами? Это не отменить.`;
      if (!(await confirmAction(question, { confirm: "Удалить" }))) return;
      try {
        await api.deleteMeeting(id);
        reloadShell();
        location.hash = "#/";
      } catch (error) {
        showToast(error);
      }
    });
    if (mode !== "result") return;
    const tabs = own('[role="tablist"]');
    if (tabs) bindTabList(tabs);
    on("[data-tab]", "click", (event) => {
      page.tab = event.currentTarget.dataset.tab;
      page.editing = false;
      jobs.clearError(id);
      render();
    });
    on("[data-retranscribe]", "click", async () => {
      const question = "Расшифровать заново? Нынешняя расшифровка и твои правки в ней заменятся новой.";
      if (await confirmAction(question)) startTranscription();
    });
    on("[data-run]", "click", () => startCommand(aiTab(page.tab)?.command ?? redoCommand(page.tab), page.tab));
    on("[data-redo]", "click", () => startCommand(redoCommand(page.tab), page.tab));
    on("[data-remove]", "click", async () => {
      const tab = page.tab;
      if (!(await confirmAction(`Удалить «${tab}»?`, { confirm: "Удалить" }))) return;
      try {
        const note = await api.removeSection(id, tab);
        page.detail = { ...page.detail, note };
        page.tab = tabAfterRemoval(tab);
        render();
      } catch (error) {
        showToast(error);
      }
    });
    on("[data-example]", "click", (event) => {
      const field = own("[data-ask-field]");
      field.value = event.currentTarget.dataset.example;
      field.focus();
    });
    own("[data-ask]")?.addEventListener("submit", (event) => {
      event.preventDefault();
      const field = own("[data-ask-field]");
      const request = customRequest(field.value);
      if (!request) {
        field.focus();
        return;
      }
      startCommand(request.command, request.label);
    });
    on("[data-copy]", "click", () => copyText(stripHeading(section.source), `«${page.tab}» скопировано`));
    on("[data-copy-text]", "click", () =>
      copyText(plainText(stripHeading(section.source)), `«${page.tab}» скопировано текстом`),
    );
    on("[data-edit]", "click", () => {
      page.editing = true;
      render();
      own("[data-editor]")?.focus();
    });
    on("[data-edit-cancel]", "click", () => {
      page.editing = false;
      render();
    });
    on("[data-save]", "click", () => {
      const text = own("[data-editor]").value;
      const edited = editedSection(page.tab, text);
      page.editing = false;
      saveNote(edited.heading, edited.source);
      render();
    });
    if (section && !page.editing) {
      if (page.tab === TRANSCRIPT_TAB) bindTranscript();
      else bindTasks(section);
    }
  }

  // ---- Events -------------------------------------------------------------------------------

  async function reload() {
    try {
      const fresh = await api.getMeeting(id);
      if (!scope.alive) return;
      page.detail = fresh;
    } catch (error) {
      showToast(error);
    }
  }

  // The stop's after-step and the recording state's change both ask for the recorded meeting;
  // one load serves both.
  function reloadAndRender() {
    if (!reloading) {
      reloading = reload().then(() => {
        reloading = null;
        render();
      });
    }
    return reloading;
  }

  function drawAnswer() {
    const job = jobs.get(id);
    const element = own("[data-answer]");
    if (job?.kind === "command" && element) element.innerHTML = answerHtml(job);
  }

  // A transcription that starts while the transcript is shown changes nothing there but the
  // disabled state of its tools and rows and the last error, which goes: set in place (as the
  // section pane would draw them), since drawing a long transcript anew takes many frames.
  function showTranscriptionStarted(job) {
    const inPlace =
      job.kind === "transcribe" &&
      pageMode(meeting()) === "result" &&
      page.tab === TRANSCRIPT_TAB &&
      !page.editing &&
      own("[data-retranscribe]") !== null;
    if (!inPlace) return false;
    for (const element of ownElements(main, "[data-retranscribe], [data-speakers]")) element.disabled = true;
    const rows = [...(own("[data-view] .tr")?.children ?? [])];
    const first = firstRowInView(rows);
    rowsToDisable = [...rows.slice(first), ...rows.slice(0, first)];
    disableSomeRows();
    for (const element of ownElements(main, "[data-job-error]")) element.remove();
    shownJob = job;
    return true;
  }

  // The first of `rows` (in page order) whose bottom is below the window's top.
  function firstRowInView(rows) {
    let low = 0;
    let high = rows.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (rows[middle].getBoundingClientRect().bottom < 0) low = middle + 1;
      else high = middle;
    }
    return Math.min(low, Math.max(rows.length - 1, 0));
  }

  function disableSomeRows() {
    for (const row of rowsToDisable.splice(0, ROWS_DISABLED_PER_FRAME))
      for (const button of row.querySelectorAll("button")) button.disabled = true;
    if (rowsToDisable.length > 0) rowDisabling.request();
  }

  const rowsLocked = (button) => jobs.get(id)?.kind === "transcribe" && button.closest("[data-view]") !== null;

  function showProgress(job, event) {
    const live = shownLive;
    if (!live?.isConnected) return;
    if (event.type === "stage") live.querySelector("[data-stage]").textContent = stageTitle(job.stage, durationText());
    if (event.type === "lines") {
      live.querySelector("[data-live-rows]").insertAdjacentHTML("beforeend", liveRowsHtml(event.lines));
      live.querySelector("[data-wait]").hidden = true;
    }
    const pct = progressPercent(job.done, job.total);
    live.querySelector("[data-pct]").textContent = `${pct}%`;
    live.querySelector("[data-bar]").style.width = `${pct}%`;
    live.querySelector("[data-progress-note]").textContent = progressNoteAfterEvent(job);
  }

  // Only a job that started (or ended) since the page was drawn asks for a whole render; the
  // events of a running job update what shows its progress: the live section, or the answer.
  function onJob(jobId, event) {
    if (jobId !== id || !scope.alive) return;
    if (event.type === "done") {
      renders.cancel();
      answerDraws.cancel();
      reload().then(() => {
        if (event.kind === "command" && event.heading) page.tab = event.heading;
        reloadShell();
        render();
      });
      return;
    }
    const job = jobs.get(id);
    if (!job) return;
    if (job !== shownJob) {
      if (!showTranscriptionStarted(job)) renders.request();
    } else if (job.kind === "command") {
      if (own("[data-answer]")) answerDraws.request();
    } else {
      showProgress(job, event);
    }
  }

  scope.on(jobs.listen(onJob));
  scope.on(
    onRecording((recording) => {
      if (!scope.alive || !meeting().recording) return;
      if (recording?.meeting_id !== id) reloadAndRender();
      else render();
    }),
  );
  scope.on(() => {
    renders.cancel();
    answerDraws.cancel();
    rowDisabling.cancel();
    page.player?.destroy();
    page.player = null;
  });

  render();
}

