// The running jobs of the page, per meeting (at most one each): transcriptions and AI
// commands, their progress from the core's events, the last error per meeting, and the
// listeners that screens and the shell use to follow them. No DOM: the commands and the toast
// are handed in.

export const CANCELLED_TRANSCRIPTION = "Расшифровка отменена";
export const CANCELLED_COMMAND = "Отменено";

// The one toast after a finished transcription, by the first rule that applies.
export function transcriptionToast(result) {
  if (result.failed > 0) return [`Не распозналось кусков: ${result.failed}. ${result.last_error ?? ""}`, "error"];
  if (result.voices_error !== null && result.voices_error !== undefined)
    return [`Расшифровка готова, но по голосам не разделилась: ${result.voices_error}`, "error"];
  if (result.voices > 1) return [`Расшифровка готова. Говорящих по голосам: ${result.voices}`, "ok"];
  return ["Расшифровка готова", "ok"];
}

export function createJobs({ transcribe, runCommand, showToast, errorText = (e) => e?.message ?? String(e) }) {
  const jobs = new Map();
  const errors = new Map();
  const listeners = new Set();

  const announce = (id, event) => {
    for (const listener of [...listeners]) listener(id, event);
  };

  async function startTranscription(id) {
    if (jobs.has(id)) return;
    jobs.set(id, { kind: "transcribe", stage: "speech", done: 0, total: 0, lines: [] });
    errors.delete(id);
    announce(id, { type: "progress" });
    let result = null;
    try {
      result = await transcribe(id);
    } catch (error) {
      const text = errorText(error);
      if (text !== CANCELLED_TRANSCRIPTION) errors.set(id, text);
    }
    jobs.delete(id);
    announce(id, { type: "done", kind: "transcribe" });
    if (result) showToast(...transcriptionToast(result));
  }

  async function startCommand(id, command, tab) {
    if (jobs.has(id)) return;
    jobs.set(id, { kind: "command", tab, answer: "" });
    errors.delete(id);
    announce(id, { type: "progress" });
    let heading;
    try {
      const result = await runCommand(id, command);
      heading = result?.heading;
    } catch (error) {
      const text = errorText(error);
      if (text !== CANCELLED_COMMAND) errors.set(id, text);
    }
    jobs.delete(id);
    const done = { type: "done", kind: "command" };
    if (heading !== undefined) done.heading = heading;
    announce(id, done);
  }

  function onProgress(progress) {
    const job = jobs.get(progress.meeting_id);
    if (!job || job.kind !== "transcribe") return;
    const stageChanged = job.stage !== progress.stage;
    job.stage = progress.stage;
    job.done = progress.done;
    job.total = progress.total;
    if (progress.lines?.length) {
      job.lines.push(...progress.lines);
      announce(progress.meeting_id, { type: "lines", lines: progress.lines });
    }
    announce(progress.meeting_id, { type: stageChanged ? "stage" : "progress" });
  }

  function onAnswer(piece) {
    const job = jobs.get(piece.meeting_id);
    if (!job || job.kind !== "command") return;
    job.answer += piece.text;
    announce(piece.meeting_id, { type: "answer" });
  }

  return {
    jobs,
    errors,
    get: (id) => jobs.get(id),
    error: (id) => errors.get(id),
    clearError: (id) => errors.delete(id),
    listen(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    startTranscription,
    startCommand,
    onProgress,
    onAnswer,
  };
}
