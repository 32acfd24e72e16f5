// The settings screen ("#/settings"): the service key (add, check, delete), the recognition
// language and the models, and the library folder (choose another, open, return to the
// default). Each box reports in its own status line; every stored change renders the screen
// again from a fresh view of the settings.
import { api, files } from "../api.js";
import { confirmAction } from "../confirm.js";
import { requireElement, withBusyButton } from "../dom.js";
import { errorText, escapeHtml } from "../format.js";
import { errorPage } from "../router.js";
import { KEY_PAGE, KEY_PLACEHOLDER, keyReport, languageOptions, offersDefaultFolder, settingsToSave, sttOptions } from "../settings_logic.js";

const optionsHtml = (options) =>
  options
    .map((o) => `<option value="${escapeHtml(o.value)}"${o.selected ? " selected" : ""}>${escapeHtml(o.label)}</option>`)
    .join("");

const statusHtml = (name) => `<p data-status="${name}" role="status" hidden></p>`;

function showStatus(root, name, text, kind) {
  const line = root.querySelector(`[data-status="${name}"]`);
  if (!line) return;
  line.textContent = text;
  line.className = kind;
  line.hidden = false;
}

function hideStatus(root, name) {
  const line = root.querySelector(`[data-status="${name}"]`);
  if (line) line.hidden = true;
}

function keyBox(view) {
  let body;
  if (view.openrouter_key) {
    body =
      `<p>Сохранён: <code data-masked-key>${escapeHtml(view.openrouter_key)}</code></p>` +
      '<p class="settings-actions"><button type="button" class="ui-btn ui-btn-sm" data-key-check>Проверить</button>' +
      '<button type="button" class="link-btn link-danger" data-key-delete>Удалить ключ</button></p>';
  } else {
    body =
      '<form class="box-form" data-key-form><label class="field"><span class="field-label">Ключ</span>' +
      `<input type="password" name="key" autocomplete="off" spellcheck="false" required placeholder="${escapeHtml(KEY_PLACEHOLDER)}"></label>` +
      '<p class="field-hint">Через ключ идут расшифровка и команды ИИ; платишь OpenRouter напрямую. Ключ проверяется при сохранении и хранится в хранилище паролей системы, не в файлах. ' +
      `<a href="${escapeHtml(KEY_PAGE)}" target="_blank" rel="noreferrer noopener">Где взять ключ</a></p>` +
      '<p><button type="submit" class="ui-btn">Сохранить ключ</button></p></form>';
  }
  return `<section class="box"><div class="box-head"><h2>Ключ OpenRouter</h2></div><div class="box-body">${body}${statusHtml("key")}</div></section>`;
}

function modelsBox(view) {
  const s = view.settings;
  return (
    '<form class="box" data-settings-form><div class="box-head"><h2>Расшифровка и ИИ</h2></div><div class="box-body">' +
    `<label class="field"><span class="field-label">Язык встреч</span><select class="input" name="language">${optionsHtml(languageOptions(s.language))}</select>` +
    '<span class="field-hint">Когда язык задан, речь распознаётся точнее.</span></label>' +
    `<label class="field"><span class="field-label">Точность распознавания</span><select class="input" name="stt_model">${optionsHtml(sttOptions(s.stt_model))}</select>` +
    '<span class="field-hint">Полная модель точнее, turbo — быстрее и дешевле.</span></label>' +
    '<details class="advanced"><summary>Модель ИИ для результатов</summary>' +
    '<label class="field"><span class="field-label">Модель OpenRouter для конспекта, задач и своих запросов</span>' +
    `<input type="text" name="ai_model" required spellcheck="false" value="${escapeHtml(s.ai_model)}"></label></details>` +
    statusHtml("settings") +
    '<p><button type="submit" class="ui-btn">Сохранить</button></p></div></form>'
  );
}

function folderBox(view) {
  const back = offersDefaultFolder(view)
    ? '<button type="button" class="link-btn" data-folder-default>Вернуть папку по умолчанию</button>'
    : "";
  return (
    '<section class="box"><div class="box-head"><h2>Где хранить записи</h2></div><div class="box-body">' +
    '<p class="field-hint">Здесь лежат звук (WAV), расшифровки и результаты — по папке на запись.</p>' +
    `<code class="path" data-folder>${escapeHtml(view.meetings_dir)}</code>` +
    '<p class="settings-actions"><button type="button" class="link-btn" data-folder-pick>Выбрать другую папку…</button>' +
    `<button type="button" class="link-btn" data-folder-open>Открыть папку</button>${back}</p>` +
    '<p class="muted">При смене папки все записи переносятся в новую.</p>' +
    statusHtml("folder") +
    "</div></section>"
  );
}

export async function renderSettings(main, route, scope) {
  const view = await api.getSettings();
  if (!scope.alive) return;
  main.innerHTML = `<div class="page settings"><h1>Настройки</h1>${keyBox(view)}${modelsBox(view)}${folderBox(view)}</div>`;
  const again = () => renderSettings(main, route, scope).catch((error) => scope.alive && errorPage(main, error));

  const keyForm = main.querySelector("[data-key-form]");
  keyForm?.addEventListener("submit", async (event) => {
    event.preventDefault();
    const key = keyForm.elements.key.value;
    let info;
    try {
      info = await withBusyButton(requireElement(keyForm, "[type=submit]"), "Проверяю…", () => api.setOpenrouterKey(key));
    } catch (error) {
      showStatus(main, "key", errorText(error), "error");
      return;
    }
    await again();
    if (scope.alive) showStatus(main, "key", keyReport(info), "ok");
  });

  main.querySelector("[data-key-check]")?.addEventListener("click", async (event) => {
    try {
      const info = await withBusyButton(event.currentTarget, "Проверяю…", () => api.checkOpenrouterKey());
      showStatus(main, "key", keyReport(info), "ok");
    } catch (error) {
      showStatus(main, "key", errorText(error), "error");
    }
  });

  main.querySelector("[data-key-delete]")?.addEventListener("click", async () => {
    if (!(await confirmAction("Удалить ключ OpenRouter с этого компьютера?", { confirm: "Удалить" }))) return;
    try {
      await api.deleteOpenrouterKey();
    } catch (error) {
      showStatus(main, "key", errorText(error), "error");
      return;
    }
    await again();
  });

  const form = requireElement(main, "[data-settings-form]");
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const settings = settingsToSave(view.settings, {
      ai_model: form.elements.ai_model.value,
      stt_model: form.elements.stt_model.value,
      language: form.elements.language.value,
    });
    try {
      await withBusyButton(requireElement(form, "[type=submit]"), "Сохраняю…", () => api.saveSettings(settings));
      showStatus(main, "settings", "Сохранено", "ok");
    } catch (error) {
      showStatus(main, "settings", errorText(error), "error");
    }
  });

  const changeFolder = async (path) => {
    hideStatus(main, "folder");
    try {
      await api.setStorageDir(path);
    } catch (error) {
      showStatus(main, "folder", errorText(error), "error");
      return;
    }
    await again();
    if (scope.alive) showStatus(main, "folder", "Папка изменена, записи перенесены", "ok");
  };
  main.querySelector("[data-folder-pick]")?.addEventListener("click", async () => {
    let path;
    try {
      path = await files.pickFolder();
    } catch (error) {
      showStatus(main, "folder", errorText(error), "error");
      return;
    }
    if (path) await changeFolder(path);
  });
  main.querySelector("[data-folder-default]")?.addEventListener("click", () => changeFolder(null));
  main.querySelector("[data-folder-open]")?.addEventListener("click", async () => {
    try {
      await api.openFolder(null);
    } catch (error) {
      showStatus(main, "folder", errorText(error), "error");
    }
  });
}
