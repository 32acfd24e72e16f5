// The settings screen end to end in the real program: the key checked by the fake cloud
// service and kept in the private keyring, the language and models saved, and the library
// folder changed, opened in a fake file manager and returned to the default, with the
// refusals while a recording or a transcription runs.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/pulse_server.hpp"
#include "support/temp_dir.hpp"
#include "support/window_session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake_openrouter::Reply;
using nlohmann::json;
using testing_support::WindowTest;
using testing_support::real_program;
using testing_support::window_services;
using testing_support::write_file;

// Fixture for the settings screen. open_settings starts the program, moves to the settings route
// and waits for the form, and must come before the other helpers. status and type_key work on the
// page's own elements, while view asks the core through the page's api module, so a test can
// compare what the screen shows with what is really stored.
class SettingsTest : public WindowTest {
protected:
    void open_settings(std::vector<std::string> extra = {}) {
        open(real_program(), std::move(extra));
        driver->execute("location.hash = '#/settings';");
        ASSERT_TRUE(driver->wait_for("document.querySelector('.settings [data-settings-form]')"));
    }
    // Gives null while the status line is hidden, otherwise a pair of its class and text, such as
    // ["ok", "Сохранено"]. The box must be on the page: with no match, s is null and reading
    // s.hidden throws in the script.
    json status(const std::string& box) {
        return driver->execute(
            "const s = document.querySelector(`[data-status=\"${arguments[0]}\"]`); return s.hidden ? null : [s.className, s.textContent];",
            {box});
    }
    json view() { return page("const { api } = await import('./js/api.js'); return await api.getSettings();")["value"]; }
    // Sets the value directly, so no key or input event reaches the page. The tests count on the
    // form reading the field when it is submitted.
    void type_key(const std::string& key) {
        driver->execute("document.querySelector('[data-key-form] [name=key]').value = arguments[0];", {key});
    }
};

TEST_F(SettingsTest, AKeyIsStoredOnlyWhenTheServiceTakesItCheckedAndDeletedAfterTheConfirmation) {
    auto& service = window_services().service;
    // The first check meets the queued 401, and the standing 200 answers the later ones. The
    // refused key, the good key and the repeated check below depend on this order.
    service.queue("/key", Reply::json(401, R"({"error":{"message":"No auth credentials found","code":401}})"));
    service.reply("/key", Reply::json(200, fake_openrouter::key_reply("e2e", 0.25, false)));
    open_settings();
    json form = driver->execute(
        "const f = document.querySelector('[data-key-form] [name=key]'); const a = document.querySelector('[data-key-form] a');"
        "return [f.type, f.placeholder, f.required, f.autocomplete, f.spellcheck, a.textContent, a.getAttribute('href'), a.rel];");
    EXPECT_EQ(form, json({"password", "sk-or-v1-…", true, "off", false, "Где взять ключ", "https://openrouter.ai/keys",
                          "noreferrer noopener"}));
    EXPECT_EQ(status("key"), nullptr) << "status lines start hidden";
    shot("settings-no-key");

    type_key("sk-or-v1-refused");
    driver->click("[data-key-form] [type=submit]");
    ASSERT_TRUE(driver->wait_for("!document.querySelector('[data-status=\"key\"]').hidden"));
    EXPECT_EQ(status("key"), json({"error", "OpenRouter не принял ключ — проверь его в настройках"}));
    EXPECT_EQ(driver->execute("return document.querySelector('[data-key-form] [name=key]').value;"), "sk-or-v1-refused")
        << "the form stays filled";
    EXPECT_EQ(view()["openrouter_key"], nullptr) << "a refused key is not stored";
    shot("settings-key-refused");

    // Once a key is accepted, the masked key takes the place of the form. The status line is
    // waited for on its own, since the masked key being there does not prove that the message has
    // been written.
    type_key("sk-or-v1-0123456789abcdef");
    driver->click("[data-key-form] [type=submit]");
    ASSERT_TRUE(driver->wait_for("document.querySelector('[data-masked-key]')"));
    EXPECT_TRUE(driver->wait_for("!document.querySelector('[data-status=\"key\"]').hidden"));
    json saved = status("key");
    EXPECT_EQ(saved[0], "ok");
    // rfind with position 0 tests whether the text starts with these words. What follows them is
    // left open.
    EXPECT_EQ(saved[1].get<std::string>().rfind("Ключ работает", 0), 0u) << saved;
    std::string masked = driver->execute("return document.querySelector('[data-masked-key]').textContent;").get<std::string>();
    // The masked text comes from the core and is not made up by the page, so both must be equal.
    // The search below then makes sure that the part after the prefix is not readable in it.
    EXPECT_EQ(masked, view()["openrouter_key"]);
    EXPECT_EQ(masked.find("0123456789abcdef"), std::string::npos) << "the key is shown masked: " << masked;
    shot("settings-key");

    // The two submits have already reached /key, so the count is taken just before the click and
    // must grow by exactly one. The button reading 'Проверить' is the sign that the check has
    // ended.
    const std::size_t asked = service.requests("/key").size();
    driver->click("[data-key-check]");
    ASSERT_TRUE(driver->wait_for("document.querySelector('[data-key-check]').textContent === 'Проверить'"));
    EXPECT_EQ(service.requests("/key").size(), asked + 1);
    EXPECT_EQ(status("key")[0], "ok");
    EXPECT_EQ(status("key")[1].get<std::string>().rfind("Ключ работает", 0), 0u);

    driver->click("[data-key-delete]");
    // The ?. lets the condition be polled before the dialog exists: it is then undefined, which
    // counts as not yet, where a plain property access would throw.
    ASSERT_TRUE(driver->wait_for("document.querySelector('dialog.confirm')?.open"));
    EXPECT_EQ(driver->execute("return document.querySelector('.confirm-text').textContent;"),
              "Удалить ключ OpenRouter с этого компьютера?");
    shot("settings-key-delete-confirm");
    driver->click("[data-confirm-cancel]");
    // That nothing happens cannot be waited for, so a deletion started by mistake gets 300 ms to
    // show before the key is looked up.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(view()["openrouter_key"].is_string()) << "a refusal keeps the key";
    EXPECT_EQ(driver->execute("return !!document.querySelector('[data-masked-key]');"), true);

    driver->click("[data-key-delete]");
    ASSERT_TRUE(driver->wait_for("document.querySelector('dialog.confirm')?.open"));
    driver->click("[data-confirm-ok]");
    ASSERT_TRUE(driver->wait_for("document.querySelector('[data-key-form]')"));
    EXPECT_EQ(view()["openrouter_key"], nullptr);
}

TEST_F(SettingsTest, LanguageAndModelsAreSavedAndAValidationErrorShowsInTheBox) {
    open_settings();
    json choices = driver->execute(
        "const f = document.querySelector('[data-settings-form]');"
        "return [[...f.language.options].map(o => [o.value, o.textContent]), [...f.stt_model.options].map(o => o.textContent),"
        " f.language.value, f.ai_model.required, document.querySelector('details.advanced > summary').textContent];");
    // The inner pairs need json::array: a braced list of two-element lists that each start with a
    // string would be turned into an object, with "ru" as a key, and would not equal the page's
    // array of arrays.
    EXPECT_EQ(choices[0], json::array({json::array({"ru", "Русский"}), json::array({"en", "Английский"}),
                                       json::array({"", "Определять самому"})}));
    EXPECT_EQ(choices[1], json({"Точнее — полная модель Whisper", "Быстрее и дешевле — Whisper turbo"}));
    EXPECT_EQ(choices[3], true);
    EXPECT_EQ(choices[4], "Модель ИИ для результатов");
    json before = view()["settings"];

    // Both select values must match existing options, since a select given an unknown value ends
    // up with nothing chosen. The spaces around the model name are deliberate: the value read back
    // below must be without them.
    driver->execute(
        "const f = document.querySelector('[data-settings-form]'); f.querySelector('details').open = true;"
        "f.language.value = 'en'; f.stt_model.value = 'openai/whisper-large-v3-turbo'; f.ai_model.value = '  openai/gpt-4o-mini  ';");
    driver->click("[data-settings-form] [type=submit]");
    ASSERT_TRUE(driver->wait_for("!document.querySelector('[data-status=\"settings\"]').hidden"));
    EXPECT_EQ(status("settings"), json({"ok", "Сохранено"}));
    json after = view()["settings"];
    EXPECT_EQ(after["language"], "en");
    EXPECT_EQ(after["stt_model"], "openai/whisper-large-v3-turbo");
    EXPECT_EQ(after["ai_model"], "openai/gpt-4o-mini");
    EXPECT_EQ(after["warning_text"], before["warning_text"]) << "fields the screen does not show go back unchanged";
    shot("settings-saved");

    // The required attribute rejects only an empty value, so three spaces pass the browser's own
    // check and the refusal has to come from the validation behind the form.
    driver->execute("document.querySelector('[data-settings-form]').ai_model.value = '   ';");
    driver->click("[data-settings-form] [type=submit]");
    // The line is still visible from the successful save, so waiting for it to appear would pass
    // at once. The change of class to 'error' is what marks the new answer.
    ASSERT_TRUE(driver->wait_for("document.querySelector('[data-status=\"settings\"]').className === 'error'"));
    EXPECT_NE(status("settings")[1], "Сохранено");
    EXPECT_EQ(view()["settings"]["ai_model"], "openai/gpt-4o-mini") << "nothing is saved";
    driver->execute("document.querySelector('[data-status=\"settings\"]').scrollIntoView({block: 'center'});");
    shot("settings-invalid");
}

TEST_F(SettingsTest, TheLibraryFolderIsChangedOpenedAndReturnedAndRefusedWhileBusy) {
    // A fake file manager that writes down what it was asked to open.
    const fs::path opened = fake_default_handler("fake-files", {"inode/directory"});
    // The folder name has a space and Cyrillic letters, so the path has to survive the dialog
    // answer, the move and the opening without being cut or garbled.
    fs::path elsewhere = home / "Записи встреч";
    fs::create_directories(elsewhere);
    fs::path audio = home / "созвон.wav";
    testing_support::PulseServer::make_speech("Созвон с отделом продаж, обсуждаем планы на квартал.", audio);

    // The preset answer stands in for the folder dialog, so the click on the pick button below
    // leads straight to this folder.
    open_settings({"--dialog-answer", elsewhere.string()});
    json start = view();
    EXPECT_EQ(driver->execute("return document.querySelector('[data-folder]').textContent;"), start["meetings_dir"]);
    EXPECT_EQ(driver->execute("return !!document.querySelector('[data-folder-default]');"), false);
    // One meeting is added before the folder changes, so the move has something to carry. It is
    // the single entry counted in the new folder afterwards.
    ASSERT_TRUE(page("const { api } = await import('./js/api.js'); return await api.addAudio(args[0]);", {audio.string()}).contains("value"));

    driver->click("[data-folder-pick]");
    ASSERT_TRUE(driver->wait_for("document.querySelector('[data-status=\"folder\"]')?.textContent === 'Папка изменена, записи перенесены'"));
    EXPECT_EQ(status("folder")[0], "ok");
    EXPECT_EQ(driver->execute("return document.querySelector('[data-folder]').textContent;"), elsewhere.string());
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1) << "the meeting moved";
    EXPECT_EQ(driver->execute("return !!document.querySelector('[data-folder-default]');"), true);
    driver->execute("document.querySelector('[data-status=\"folder\"]').scrollIntoView({block: 'end'});");
    shot("settings-folder-changed");

    driver->click("[data-folder-open]");
    // Reads the whole file anew at each call. While the handler has not written it yet, the stream
    // does not open and the result is an empty string, which the loop below takes as "not yet" for
    // up to 100 × 50 ms, or 5 seconds.
    auto read_opened = [&] {
        std::ifstream in(opened);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    for (int i = 0; i < 100 && read_opened().empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_NE(read_opened().find(fs::path(elsewhere).filename().string()), std::string::npos) << read_opened();
    EXPECT_EQ(status("folder")[0], "ok") << "no error from opening";

    // While a recording runs.
    ASSERT_TRUE(page("const { api } = await import('./js/api.js'); return await api.recorderStart();").contains("value"));
    driver->click("[data-folder-default]");
    ASSERT_TRUE(driver->wait_for("document.querySelector('[data-status=\"folder\"]')?.className === 'error'"));
    EXPECT_EQ(status("folder")[1], "Сначала останови запись");
    driver->execute("document.querySelector('[data-status=\"folder\"]').scrollIntoView({block: 'end'});");
    shot("settings-folder-refused");
    // The recording has to end here, or the next refusal could be the one about recording and not
    // the one about transcription.
    ASSERT_TRUE(page("const { api } = await import('./js/api.js'); return await api.recorderStop();").contains("value"));

    // While a transcription runs: the service holds its answer back.
    auto& service = window_services().service;
    // Storing a key makes the program ask /key first, so this answer must be in place before the
    // script below calls setOpenrouterKey.
    service.reply("/key", Reply::json(200, fake_openrouter::key_reply("e2e", 0.0, false)));
    Reply slow = Reply::json(200, fake_openrouter::stt_reply({{0.0, 1.0, "текст"}}));
    // The 4 seconds keep the transcription running long enough for the click on the default button
    // to fall inside it.
    slow.head_delay = 4000ms;
    service.reply("/audio/transcriptions", slow);
    // The stopped recording is in the list as well, so the imported file is picked by its title,
    // which carries the file name. transcribe is not awaited, because the id must come back while
    // the job still runs; the empty catch keeps a late failure from becoming an unhandled
    // rejection. With no match the id is undefined and the string check below fails.
    json job = page(
        "const { api } = await import('./js/api.js'); await api.setOpenrouterKey('sk-or-v1-e2e');"
        "const list = await api.listMeetings(); const id = list.find((m) => !m.recording && m.audio.length && m.title.includes('созвон'))?.id;"
        "api.transcribe(id).catch(() => {}); return id;");
    ASSERT_TRUE(job["value"].is_string()) << job.dump();
    // The click must wait until the request has reached the service. Before that the job might not
    // have started, and the folder would simply change.
    ASSERT_TRUE(service.wait_in_flight(1, 10000ms));
    driver->click("[data-folder-default]");
    ASSERT_TRUE(driver->wait_for("document.querySelector('[data-status=\"folder\"]')?.className === 'error'"));
    EXPECT_EQ(status("folder")[1], "Дождись, пока закончится расшифровка или ответ ИИ");
    ASSERT_TRUE(service.wait_finished(1, 15000ms));

    // Once idle, back to the default: the button goes away.
    bool returned = false;
    // The service having sent its answer does not mean that the program has finished with it, so a
    // click may still be refused. Each try waits up to a second for the success text. The loop has
    // to stop at the first success, because the button is gone from then on.
    for (int i = 0; i < 50 && !returned; ++i) {
        driver->click("[data-folder-default]");
        returned = driver->wait_for(
            "document.querySelector('[data-status=\"folder\"]')?.textContent === 'Папка изменена, записи перенесены'", 1000ms);
    }
    ASSERT_TRUE(returned) << status("folder");
    // The path is compared with the one read before any change, so the test needs no knowledge of
    // where the default folder lies.
    EXPECT_EQ(driver->execute("return document.querySelector('[data-folder]').textContent;"), start["meetings_dir"]);
    EXPECT_EQ(driver->execute("return !!document.querySelector('[data-folder-default]');"), false);
}

}  // namespace
