// The settings screen's rules without its page: the language and speech-to-text choices with
// the option that a stored value selects, the report on a checked key, the record that saving
// sends back, and when the library folder can be returned to its default. Pure data: no DOM,
// no calls to the core.

export const LANGUAGE_CHOICES = [
  { value: "ru", label: "Русский" },
  { value: "en", label: "Английский" },
  { value: "", label: "Определять самому" },
];

export const STT_CHOICES = [
  { value: "openai/whisper-large-v3", label: "Точнее — полная модель Whisper" },
  { value: "openai/whisper-large-v3-turbo", label: "Быстрее и дешевле — Whisper turbo" },
];

// The service's keys begin with this prefix; the key field shows it as its placeholder.
export const KEY_PREFIX = "sk-or-v1-";
export const KEY_PLACEHOLDER = `${KEY_PREFIX}…`;
// Where the user gets a key: opened in the desktop's browser, without a referrer.
export const KEY_PAGE = "https://openrouter.ai/keys";

// The language options with the selected one. A stored value that is none of them selects
// the first, so that saving stores "ru".
export function languageOptions(stored) {
  const known = LANGUAGE_CHOICES.some((c) => c.value === stored);
  return LANGUAGE_CHOICES.map((c, i) => ({ ...c, selected: known ? c.value === stored : i === 0 }));
}

// The speech-to-text options with the stored model selected; a model other than the two offered
// is a third option of its own, so that saving sends it back unchanged.
export function sttOptions(stored) {
  const options = STT_CHOICES.map((c) => ({ ...c, selected: c.value === stored }));
  if (!options.some((o) => o.selected)) options.push({ value: stored, label: `Другая: ${stored}`, selected: true });
  return options;
}

const dollars = (n) => `$${Number(n).toFixed(2)}`;

// The report on a key the service accepted (an `openrouter::KeyInfo`).
export function keyReport(info) {
  const parts = ["Ключ работает"];
  if (info.limit_remaining != null) parts.push(`остаток лимита ${dollars(info.limit_remaining)}`);
  if (info.usage != null) parts.push(`потрачено ${dollars(info.usage)}`);
  if (info.is_free_tier) parts.push("бесплатный уровень");
  return parts.join(" · ");
}

// The record the settings form saves: the two models trimmed, the language as chosen, and the
// fields the screen does not show exactly as they were loaded.
export function settingsToSave(loaded, form) {
  return {
    ai_model: form.ai_model.trim(),
    stt_model: form.stt_model.trim(),
    language: form.language,
    warning_text: loaded.warning_text,
    storage_dir: loaded.storage_dir,
  };
}

// "Вернуть папку по умолчанию" is offered only while the library is elsewhere.
export const offersDefaultFolder = (view) => view.meetings_dir !== view.default_meetings_dir;
