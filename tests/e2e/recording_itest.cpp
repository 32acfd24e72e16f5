// The new-recording screen and the live recording panel end to end in the real program, with
// real PulseAudio daemons: speech played into the microphone's sink, a daemon without a
// microphone or without speakers, a recording stream killed in the daemon, a daemon killed
// mid-recording, a library that runs out of space on a small tmpfs, and a transcription
// against the fake cloud service after "Остановить и расшифровать".
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/pulse_server.hpp"
#include "support/small_tmpfs.hpp"
#include "support/temp_dir.hpp"
#include "support/window_session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::PulseServer;
using testing_support::SmallTmpfs;
using testing_support::WebDriver;
using testing_support::WindowTest;
using testing_support::real_program;
using testing_support::window_services;

// Runs the command through the shell and returns what it printed to standard output. A failed
// popen gives an empty string and the exit status is dropped, so an empty answer can mean either
// no output or a command that could not run.
std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        // fgets takes at most 511 characters at a time. A longer line arrives in several pieces,
        // and appending them restores it whole.
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

// Fixture for the recording tests: it adds the choice of a PulseAudio daemon, readers for the
// page's rows and chips, a helper that starts a recording, and background playback into a sink.
// The browser driver, the home directory, page() and shot() come from WindowTest.
class RecordingTest : public WindowTest {
protected:
    // The program against another PulseAudio daemon than the shared one.
    void open_with_pulse(const PulseServer& pulse, std::vector<std::string> extra = {}) {
        // The address is replaced inside a copy of the fixture's environment, not appended to it,
        // so env() must already hold a PULSE_SERVER entry for the program to reach the given
        // daemon.
        auto environment = env();
        for (auto& entry : environment)
            if (entry.starts_with("PULSE_SERVER=")) entry = "PULSE_SERVER=" + pulse.address();
        // The program still talks to the shared fake cloud service; only the sound daemon differs.
        // Extra options go last.
        std::vector<std::string> args = {"--automation", "--service-url", window_services().service.base()};
        args.insert(args.end(), extra.begin(), extra.end());
        // An ASSERT in a helper returns from the helper alone, and only from a function that
        // returns void. A test whose window never became ready therefore goes on into its own
        // first wait.
        driver = std::make_unique<WebDriver>(real_program(), args, environment);
        ASSERT_TRUE(driver->wait_for("document.querySelector('#drawer .drawer-top') && document.querySelector('#app > :not(.home-static)')"));
    }

    // Returns the element's text as dumped JSON, so a found string keeps its quotes: a badge
    // reading Пауза comes back as "\"Пауза\"". A missing element gives the bare word null.
    // Expected values are written with the inner quotes for this reason.
    std::string text(const std::string& css) {
        return driver->execute("return document.querySelector(arguments[0])?.textContent ?? null;", {css}).dump();
    }
    // The source is "me" for the microphone or "others" for the computer's sound. The row must
    // already be on the page: there is no optional chaining here, so a missing row is a script
    // error and not a null.
    std::string check_state(const std::string& source) {
        return driver->execute("return document.querySelector(`[data-check=\"${arguments[0]}\"] .check-state`).textContent;", {source})
            .get<std::string>();
    }
    // Gives one triple per source chip: source, full class attribute, state text. They come in
    // document order, microphone first, and callers index on that. The class is compared whole, so
    // "src" means that no state class is set at all.
    json chips() {
        return driver->execute(
            "return [...document.querySelectorAll('.src[data-src]')].map(c => [c.dataset.src, c.className, c.querySelector('[data-src-state]').textContent]);");
    }

    // Starts a recording from the new-recording screen and returns its meeting's id.
    std::string start_recording() {
        // The checks below are EXPECTs because ASSERT cannot be used in a function that returns a
        // value. A failed start shows up as an empty id, which is why callers follow up with
        // ASSERT_FALSE(id.empty()).
        driver->execute("location.hash = '#/new';");
        EXPECT_TRUE(driver->wait_for("document.querySelector('[data-start]')"));
        driver->click("[data-start]");
        EXPECT_TRUE(driver->wait_for("location.hash.startsWith('#/m/')", 15000ms)) << driver->execute("return location.hash;");
        // Importing the module again yields the instance the page already uses, so this reads the
        // live state. The id comes from there and not from the address, which makes the comparison
        // with the hash below a real check that both agree.
        json id = page("const { state } = await import('./js/state.js'); return state.recording?.meeting_id ?? null;");
        EXPECT_TRUE(id["value"].is_string()) << id.dump();
        // Converting a null to a string would throw, so a missing id becomes an empty string and
        // the failure stays an ordinary test failure.
        std::string meeting = id["value"].is_string() ? id["value"].get<std::string>() : "";
        EXPECT_EQ(driver->execute("return location.hash;"), "#/m/" + meeting);
        return meeting;
    }

    // The sink and path are captured by value because the thread outlives this call. Assigning to
    // a jthread that is still running first joins it, so a second call waits for the earlier clip
    // to end instead of overlapping it.
    void play_in_background(const std::string& sink, const fs::path& wav) {
        player_ = std::jthread([this, sink, wav] { window_services().pulse.play(sink, wav); });
    }
    // Joining a thread that was never started or was already joined would throw, hence the test
    // for joinable. Calling this twice is harmless.
    void wait_played() {
        if (player_.joinable()) player_.join();
    }

    // The clip is synthesised on the first call and reused while the file exists in the home
    // directory, so later calls return at once.
    fs::path speech() {
        fs::path wav = home / "speech.wav";
        if (!fs::exists(wav))
            PulseServer::make_speech("Проверка микрофона. Раз, два, три. Мы записываем встречу и говорим достаточно долго.", wav);
        return wav;
    }

    // A jthread joins when destroyed, so a test that leaves early through an ASSERT still waits
    // for its clip to finish. That happens with the fixture's destruction, after TearDown.
    std::jthread player_;
};

// Walks the sound check through its whole life on one screen: silent, hearing speech on the
// microphone only, silent again, then stopped by leaving. It ends by asking for the same screen
// during a recording, where it must not open.
TEST_F(RecordingTest, TheSoundCheckHearsSpeechFallsSilentAndStopsWithTheScreen) {
    open(real_program());
    driver->execute("location.hash = '#/new';");
    ASSERT_TRUE(driver->wait_for("document.querySelectorAll('.prep .check-row').length === 2"));
    json rows = driver->execute(
        "return [...document.querySelectorAll('.check-row')].map(r => [r.querySelector('.check-title').textContent,"
        " r.querySelector('.check-state').textContent, r.querySelector('.check-hint').textContent]);");
    // The inner lists have three strings each, so the JSON library keeps them as arrays. A list
    // made only of two-element lists that start with a string would become an object instead.
    EXPECT_EQ(rows, json({{"Микрофон", "тишина", "скажи что-нибудь"},
                          {"Звук компьютера", "тишина", "включи любой звук — видео или музыку"}}));
    EXPECT_EQ(text(".prep .notice"), "\"Записать можно и без ИИ. Чтобы потом расшифровать, подключи его в настройках.\"");
    shot("new-recording");

    play_in_background("micsink", speech());
    // The wait runs while the clip is still playing in the background thread. The other row must
    // stay silent, which shows that the microphone's sound is not counted as the computer's.
    ASSERT_TRUE(driver->wait_for("document.querySelector('[data-check=\"me\"]').classList.contains('is-ok')", 15000ms));
    EXPECT_EQ(check_state("me"), "слышно");
    EXPECT_EQ(check_state("others"), "тишина");
    EXPECT_NE(driver->execute("return document.querySelector('[data-check=\"me\"] .meter-fill').style.width;"), "0%");
    shot("new-recording-heard");
    wait_played();
    // Timing starts when playback returns, while the hold counts from the last audible sound. If
    // the clip ends with a second of quiet, the row changes about 2 s after this point, so the
    // lower bound is below 3 s. The wait of 8 s exceeds the upper bound, so a late change is
    // measured and reported.
    auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(driver->wait_for("!document.querySelector('[data-check=\"me\"]').classList.contains('is-ok')", 8000ms));
    auto quiet_after = std::chrono::steady_clock::now() - ended;
    EXPECT_EQ(check_state("me"), "тишина");
    EXPECT_GE(quiet_after, 1500ms) << "a row keeps hearing for 3 s after its last sound";
    EXPECT_LE(quiet_after, 5000ms);

    // Counts level events with an empty meeting id, which are the check's and not a recording's.
    // The first 600 ms prove that the listener hears them. After leaving, 700 ms are allowed for
    // events under way before the baseline is taken: with 6 events at first and 7 at the baseline,
    // the count must still be 7 a second later.
    json stopped = page(
        "let n = 0; const stop = await bridge.on('hudlo://recorder', (p) => { if (p.meeting_id === '') n++; });"
        "const pause = (ms) => new Promise((r) => setTimeout(r, ms));"
        "await pause(600); const running = n; location.hash = '#/'; await pause(700); const left = n; await pause(1000); stop();"
        "return { running, after: n - left };");
    ASSERT_TRUE(stopped.contains("value")) << stopped.dump();
    EXPECT_GT(stopped["value"]["running"].get<int>(), 0) << "the check sends levels while shown";
    EXPECT_EQ(stopped["value"]["after"], 0) << "leaving the screen stops the check";

    std::string id = start_recording();
    ASSERT_FALSE(id.empty());
    driver->execute("location.hash = '#/';");
    ASSERT_TRUE(driver->wait_for("document.querySelector('.hero.is-live [data-rec]')"));
    driver->execute("location.hash = '#/new';");
    ASSERT_TRUE(driver->wait_for("location.hash === '#/m/" + id + "'")) << "no new-recording screen while recording";
    // The redirect must replace the #/new entry. Had it stayed in the history, going back would
    // reach #/new and be sent to the meeting again, never to the home screen.
    driver->execute("history.back();");
    EXPECT_TRUE(driver->wait_for("location.hash === '' || location.hash === '#/'")) << "#/new left no history entry";
}

TEST_F(RecordingTest, ADaemonWithoutAMicrophoneMarksItsRowWithTheEscapedTextAndHelp) {
    // This daemon offers neither a microphone nor an output to record from, so both rows are
    // refused, each with its own kind of hint.
    PulseServer bare(PulseServer::Setup::NativeOnly);
    open_with_pulse(bare);
    driver->execute("location.hash = '#/new';");
    ASSERT_TRUE(driver->wait_for("document.querySelector('[data-check=\"me\"]')?.classList.contains('is-error')"));
    // One script collects everything, so all values belong to the same moment. The optional parts
    // use ?. and are left out of the result when undefined; indexing them then gives null, and the
    // comparison fails without an exception.
    json view = driver->execute(
        "const me = document.querySelector('[data-check=\"me\"]'), others = document.querySelector('[data-check=\"others\"]');"
        "return { state: me.querySelector('.check-state').textContent, help: me.querySelector('.perm-help .perm-text')?.textContent,"
        " button: me.querySelector('.perm-help [data-privacy]')?.textContent, what: me.querySelector('[data-privacy]')?.dataset.privacy,"
        " error: me.querySelector('.check-error')?.textContent, othersState: others.querySelector('.check-state').textContent,"
        " othersHint: others.querySelector('.check-hint').textContent, othersHelp: others.querySelectorAll('.perm-help').length };");
    EXPECT_EQ(view["state"], "не пишется");
    EXPECT_EQ(view["help"], "Проверь, что микрофон подключён и Tarvel Hudlo разрешён доступ к нему.");
    EXPECT_EQ(view["button"], "Открыть настройки звука");
    EXPECT_EQ(view["what"], "microphone");
    EXPECT_EQ(view["othersState"], "не пишется");
    EXPECT_EQ(view["othersHelp"], 0) << "the computer sound's text carries its own hint";
    // Asks the core for the same check and takes its error texts as the expected values, so the
    // test does not depend on the exact wording that a daemon's refusal produces.
    json core = page("const { api } = await import('./js/api.js'); return await api.audioCheckStart();");
    ASSERT_TRUE(core.contains("value")) << core.dump();
    EXPECT_EQ(view["error"], core["value"]["mic_error"]) << "the core's text, shown as text";
    EXPECT_EQ(view["othersHint"], core["value"]["system_error"]);
    shot("new-recording-refused");

    // The audio server's text can carry device names: markup in it stays text.
    json escaped = page(
        "const { refusedHintHtml } = await import('./js/screens/new_recording.js');"
        "const box = document.createElement('div');"
        "box.innerHTML = refusedHintHtml('me', args[0]) + '|' + refusedHintHtml('others', args[0]);"
        "return { tags: box.querySelectorAll('b, img').length, text: box.textContent };",
        {"устройство «<b>Mic</b><img src=x>» занято & недоступно"});
    ASSERT_TRUE(escaped.contains("value")) << escaped.dump();
    EXPECT_EQ(escaped["value"]["tags"], 0);
    // The bar between the two hints is part of the searched text, so a match proves that the first
    // hint carries the message verbatim up to its last character, with the ampersand and angle
    // brackets shown as plain text.
    EXPECT_NE(escaped["value"]["text"].get<std::string>().find("«<b>Mic</b><img src=x>» занято & недоступно|"), std::string::npos);

    // With neither source the start fails: both texts in the toast, the screen stays usable.
    driver->click("[data-start]");
    ASSERT_TRUE(driver->wait_for("document.querySelector('#toast').className === 'toast is-error'"));
    std::string toast = driver->execute("return document.querySelector('#toast').textContent;").get<std::string>();
    // The toast joins both reasons in a fixed order, microphone first, separated by a semicolon
    // and a space.
    EXPECT_EQ(toast, core["value"]["mic_error"].get<std::string>() + "; " + core["value"]["system_error"].get<std::string>());
    EXPECT_TRUE(driver->wait_for("!document.querySelector('[data-start]').disabled"));
    EXPECT_EQ(text("[data-start]"), "\"Начать запись\"");
    EXPECT_EQ(driver->execute("return location.hash;"), "#/new");
}

TEST_F(RecordingTest, HomeShowsARecordingStartedElsewhereAndFollowsItsStop) {
    open(real_program());
    ASSERT_TRUE(driver->wait_for("document.querySelector('.home .hero h1')"));
    // Starts the recording through the API and refreshes the shared state, without touching the
    // start button or the address. Whatever the home screen then shows comes from its reaction to
    // the state.
    json started = page(
        "const { api } = await import('./js/api.js'); const { refreshRecording } = await import('./js/state.js');"
        "const meeting = await api.recorderStart(); await refreshRecording(); return meeting.id;");
    ASSERT_TRUE(started["value"].is_string()) << started.dump();
    std::string id = started["value"].get<std::string>();
    ASSERT_TRUE(driver->wait_for("document.querySelector('.hero.is-live [data-rec]')"));
    EXPECT_EQ(driver->execute("return document.querySelector('[data-record] .status').textContent;"), "Идёт запись")
        << "the new meeting is in the list";
    // The test never sets the address here: the stop and the state refresh alone must move the
    // page from home to the meeting.
    page("const { api } = await import('./js/api.js'); const { refreshRecording } = await import('./js/state.js');"
         "await api.recorderStop(); await refreshRecording();");
    EXPECT_TRUE(driver->wait_for("location.hash === '#/m/" + id + "'")) << "a stop leads to the meeting's page";
}

TEST_F(RecordingTest, TheLivePanelFollowsTheRecordingAndStopsIntoATranscription) {
    auto& service = window_services().service;
    // Both replies are registered before the program starts, because saving the key and the later
    // transcription depend on them. The transcription answer is the same single phrase for
    // whatever audio is sent.
    service.reply("/key", fake_openrouter::Reply::json(200, fake_openrouter::key_reply("e2e", 0.5, false)));
    service.reply_with("/audio/transcriptions", [](const fake_openrouter::Request&) {
        return fake_openrouter::Reply::json(200, fake_openrouter::stt_reply({{0.0, 2.0, "Проверка микрофона"}}));
    });
    // Shortens the delay before a silent source is reported, so the warnings come within the 10 s
    // wait. Their text is fixed and still speaks of a minute.
    open(real_program(), {"--silence-after", "1500"});
    ASSERT_TRUE(page("const { api } = await import('./js/api.js'); return await api.setOpenrouterKey('sk-or-v1-e2e');").contains("value"));
    // The clip is made before the recording starts, so the time spent on synthesis does not
    // lengthen the recording.
    fs::path wav = speech();
    std::string id = start_recording();
    ASSERT_FALSE(id.empty());
    driver->execute("location.hash = '#/';");
    ASSERT_TRUE(driver->wait_for("document.querySelector('.hero.is-live [data-rec]')"));
    EXPECT_EQ(text(".rec-badge"), "\"Идёт запись\"");
    EXPECT_EQ(text("[data-rec-size]"), "\"меньше 1 МБ\"") << "two tracks of a few seconds";

    // Nothing plays: both sources are reported silent after the shortened delay.
    ASSERT_TRUE(driver->wait_for("document.querySelectorAll('[data-rec-silent]').length === 2", 10000ms));
    json warnings = driver->execute("return [...document.querySelectorAll('[data-rec-silent]')].map(w => w.textContent);");
    EXPECT_EQ(warnings[0], "Минуту не слышно твоего микрофона. Он выключен — в системе или в Zoom — или выбран не тот.");
    EXPECT_NE(warnings[1].get<std::string>().find("звук звонка должен идти на устройство вывода по умолчанию"), std::string::npos);
    EXPECT_EQ(driver->execute("return document.querySelector('#toast').className;"), "toast is-error");
    // Silence is not a state class of its own: a silent chip has just "src", and only its text
    // tells.
    EXPECT_EQ(chips(), json({{"me", "src", "тишина"}, {"others", "src", "тишина"}}));
    shot("live-silent");

    play_in_background("micsink", wav);
    ASSERT_TRUE(driver->wait_for("document.querySelector('.src[data-src=\"me\"]').classList.contains('is-ok')", 15000ms));
    EXPECT_EQ(chips()[0], json({"me", "src is-ok", "слышно"}));
    EXPECT_TRUE(driver->wait_for("document.querySelectorAll('[data-rec-silent]').length === 1"))
        << "the microphone's warning clears when it is heard";
    // Warnings are cleared per source, so the one left must be about the other people's sound,
    // which nothing has played.
    EXPECT_NE(text("[data-rec-silent]").find("собеседников"), std::string::npos);
    // Twelve samples 200 ms apart span at least 2.2 s, enough for the seconds to change. The
    // clock's fields have a fixed width, so comparing the strings compares the times: "00:00:09"
    // sorts before "00:00:10".
    json clock = page(
        "const seen = []; for (let i = 0; i < 12; i++) { seen.push(document.querySelector('[data-rec-clock]').textContent);"
        " await new Promise((r) => setTimeout(r, 200)); } return seen;");
    ASSERT_TRUE(clock.contains("value")) << clock.dump();
    for (std::size_t i = 1; i < clock["value"].size(); ++i)
        EXPECT_GE(clock["value"][i].get<std::string>(), clock["value"][i - 1].get<std::string>()) << "the clock never goes back";
    EXPECT_GT(clock["value"].back().get<std::string>(), clock["value"].front().get<std::string>()) << "the clock advances";
    // Reads the canvas pixels, four bytes each, and counts the visible ones with strong red and
    // little green. Only the outer twentieths are examined: on a canvas 1000 pixels wide, columns
    // 950 to 999 must hold some and columns 0 to 49 none.
    json wave = page(
        "const { live } = await import('./js/state.js'); const c = document.querySelector('[data-rec-wave]');"
        "const g = c.getContext('2d'); const count = (x0, x1) => { const d = g.getImageData(x0, 0, x1 - x0, c.height).data; let n = 0;"
        " for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 0 && d[i] > 120 && d[i + 1] < 110) n++; return n; };"
        "const w = c.width; return { values: live.wave.length, right: count(Math.floor(w * 0.95), w), left: count(0, Math.floor(w * 0.05)) };");
    ASSERT_TRUE(wave.contains("value")) << wave.dump();
    EXPECT_GT(wave["value"]["values"].get<int>(), 10);
    EXPECT_LT(wave["value"]["values"].get<int>(), 300);
    EXPECT_GT(wave["value"]["right"].get<int>(), 0) << "the wave fills from the right";
    EXPECT_EQ(wave["value"]["left"], 0) << "less than a minute leaves the left end empty";
    shot("live-heard");
    wait_played();

    driver->click("[data-rec-pause]");
    ASSERT_TRUE(driver->wait_for("document.querySelector('.rec-badge')?.textContent === 'Пауза'"));
    EXPECT_EQ(driver->execute("return document.querySelector('.rec-badge').className;"), "rec-badge is-paused");
    EXPECT_EQ(text("[data-rec-pause]"), "\"Продолжить\"");
    EXPECT_TRUE(driver->wait_for("[...document.querySelectorAll('[data-src-state]')].every(s => s.textContent === 'пауза')"));
    // The badge and chips show what the page believes; this asks the recorder itself, so a pause
    // that exists only on the screen would fail.
    EXPECT_EQ(page("const { api } = await import('./js/api.js'); return (await api.recorderStatus()).paused;")["value"], true);
    shot("live-paused");
    driver->click("[data-rec-pause]");
    ASSERT_TRUE(driver->wait_for("document.querySelector('.rec-badge')?.textContent === 'Идёт запись'"));
    EXPECT_EQ(page("const { api } = await import('./js/api.js'); return (await api.recorderStatus()).paused;")["value"], false);

    driver->click("[data-rec-mark]");
    ASSERT_TRUE(driver->wait_for("document.activeElement?.matches('[data-mark-index=\"0\"]')")) << "the new mark's field has the focus";
    std::string toast = driver->execute("return document.querySelector('#toast').textContent;").get<std::string>();
    // regex_match needs the whole toast to fit, and the hours and minutes are fixed at zero, so
    // the steps before the mark must take less than a minute of recorded time.
    EXPECT_TRUE(std::regex_match(toast, std::regex("Отмечено: 00:00:\\d\\d"))) << toast;
    EXPECT_EQ(driver->execute("return document.querySelector('[data-mark-index=\"0\"]').placeholder;"), "что было — необязательно");
    // Setting a field's value from a script fires no event, so the change event is sent by hand.
    // It bubbles, so a handler placed on an ancestor of the field receives it too.
    driver->execute(
        "const f = document.activeElement; f.value = 'договорились о сроках'; f.dispatchEvent(new Event('change', {bubbles: true}));");
    ASSERT_TRUE(driver->wait_for("true"));
    json markers;
    // Saving runs on its own after the event, so the stored meeting is polled up to 50 times with
    // 100 ms pauses, about 5 s plus the calls. The last answer is kept, and the expectations below
    // print it if the text never arrived.
    for (int i = 0; i < 50; ++i) {
        markers = page("const { api } = await import('./js/api.js'); return (await api.getMeeting(args[0])).meeting.markers;", {id});
        if (markers["value"].size() == 1 && markers["value"][0]["text"] == "договорились о сроках") break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(markers["value"].size(), 1u) << markers.dump();
    EXPECT_EQ(markers["value"][0]["text"], "договорились о сроках") << "set_markers saved the field";
    shot("live-mark");

    driver->click("[data-rec-stop-transcribe]");
    ASSERT_TRUE(driver->wait_for("location.hash === '#/m/" + id + "'", 15000ms)) << "the stop leads to the meeting's page";
    json transcribed;
    // The field is polled until it holds a string, which marks a finished transcription. Two
    // hundred tries with 100 ms pauses allow about 20 s, since the audio goes to the fake service
    // and back after the page has already changed.
    for (int i = 0; i < 200; ++i) {
        transcribed = page("const { api } = await import('./js/api.js'); return (await api.getMeeting(args[0])).meeting.transcribed_at;", {id});
        if (transcribed["value"].is_string()) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(transcribed["value"].is_string()) << transcribed.dump();
    EXPECT_GE(service.requests("/audio/transcriptions").size(), 1u);
    // The status is null when no recording exists, so this shows that the recorder has ended and
    // is not merely paused.
    EXPECT_EQ(page("const { api } = await import('./js/api.js'); return await api.recorderStatus();")["value"], nullptr);
}

TEST_F(RecordingTest, TheMeetingPageShowsItsRecordingAndStopsIntoTheRecordedMeeting) {
    auto& service = window_services().service;
    service.reply("/key", fake_openrouter::Reply::json(200, fake_openrouter::key_reply("e2e", 0.5, false)));
    // A slow reply, so that the transcription's live section stays on screen for a moment.
    service.reply_with("/audio/transcriptions", [](const fake_openrouter::Request&) {
        std::this_thread::sleep_for(1500ms);
        return fake_openrouter::Reply::json(200, fake_openrouter::stt_reply({{0.0, 2.0, "Проверка микрофона"}}));
    });
    open(real_program());
    ASSERT_TRUE(page("const { api } = await import('./js/api.js'); return await api.setOpenrouterKey('sk-or-v1-e2e');").contains("value"));

    // "Начать запись" opens the meeting being recorded, with the live panel in its card.
    std::string id = start_recording();
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(driver->wait_for("document.querySelector('.meeting .card [data-rec]')"));
    EXPECT_EQ(text(".rec-badge"), "\"Идёт запись\"");
    // The title in the page's field is compared with the stored one, so the test does not rely on
    // how a new meeting is named.
    EXPECT_EQ(driver->execute("return document.querySelector('.meeting [data-title]').value;"),
              page("const { api } = await import('./js/api.js'); return (await api.getMeeting(args[0])).meeting.title;", {id})["value"]);
    EXPECT_EQ(driver->execute("return document.querySelector('[data-delete]');"), nullptr) << "no deleting while recording";
    EXPECT_EQ(driver->execute("return document.querySelector('.player');"), nullptr) << "no player while recording";
    // The capture streams take a moment to start: watch the clock until it has moved twice.
    json clock = page(
        "const seen = []; const now = () => document.querySelector('[data-rec-clock]').textContent;"
        "for (let i = 0; i < 60 && new Set(seen).size < 3; i++) { seen.push(now()); await new Promise((r) => setTimeout(r, 200)); }"
        "return seen;");
    ASSERT_TRUE(clock.contains("value")) << clock.dump();
    for (std::size_t i = 1; i < clock["value"].size(); ++i)
        EXPECT_GE(clock["value"][i].get<std::string>(), clock["value"][i - 1].get<std::string>()) << "the clock never goes back";
    // The loop stops at three different readings or after 60 samples, about 12 s. Three readings
    // mean two moves, so a clock that starts at 00:00:00 has reached at least 00:00:02.
    EXPECT_GE(clock["value"].back().get<std::string>(), "00:00:02") << "the clock advances: " << clock.dump();

    // Pause and mark re-render the page around a panel that keeps working.
    driver->click("[data-rec-pause]");
    ASSERT_TRUE(driver->wait_for("document.querySelector('.meeting .rec-badge')?.textContent === 'Пауза'"));
    EXPECT_TRUE(driver->wait_for("[...document.querySelectorAll('[data-src-state]')].every(s => s.textContent === 'пауза')"));
    driver->click("[data-rec-pause]");
    ASSERT_TRUE(driver->wait_for("document.querySelector('.meeting .rec-badge')?.textContent === 'Идёт запись'"));
    driver->click("[data-rec-mark]");
    ASSERT_TRUE(driver->wait_for("document.activeElement?.matches('.meeting [data-mark-index=\"0\"]')"));
    // The pause, the resume and the mark each redraw the page. A redraw that added a panel without
    // removing the previous one would give a count above one.
    EXPECT_EQ(driver->execute("return document.querySelectorAll('[data-rec]').length;"), 1) << "one panel after the re-renders";
    shot("meeting-recording");

    // "Остановить" leaves the page on the recorded meeting: its tracks in the player, the
    // transcription card, and the mark kept.
    driver->click("[data-rec-stop]");
    ASSERT_TRUE(driver->wait_for("document.querySelector('.meeting .card h2')?.textContent === 'Расшифруй запись'", 15000ms));
    EXPECT_EQ(driver->execute("return location.hash;"), "#/m/" + id);
    EXPECT_EQ(driver->execute("return document.querySelector('[data-rec]');"), nullptr);
    // One audio element per recorded track: the microphone's and the computer's.
    EXPECT_TRUE(driver->wait_for("document.querySelectorAll('.player audio').length === 2")) << "both tracks in the player";
    EXPECT_TRUE(driver->wait_for("document.querySelector('[data-delete]')"));
    json recorded = page("const { api } = await import('./js/api.js'); return (await api.getMeeting(args[0])).meeting;", {id});
    EXPECT_EQ(recorded["value"]["recording"], false);
    EXPECT_EQ(recorded["value"]["audio"].size(), 2u) << recorded.dump();
    EXPECT_EQ(recorded["value"]["markers"].size(), 1u);
    shot("meeting-recorded");

    // "Остановить и расшифровать" on the next meeting's page runs its transcription there.
    std::string next = start_recording();
    ASSERT_FALSE(next.empty());
    // A new id proves that the second start made its own meeting; otherwise the checks below could
    // pass on the first one.
    ASSERT_NE(next, id);
    ASSERT_TRUE(driver->wait_for("document.querySelector('.meeting .card [data-rec]')"));
    play_in_background("micsink", speech());
    // Waiting for the clip before the stop puts the whole phrase into the recording.
    wait_played();
    // Baseline for the comparison at the end. The service is shared, so only requests beyond this
    // count prove that this meeting's audio was sent.
    std::size_t asked = service.requests("/audio/transcriptions").size();
    driver->click("[data-rec-stop-transcribe]");
    ASSERT_TRUE(driver->wait_for("document.querySelector('.meeting [data-live] [data-stage]')", 15000ms));
    EXPECT_NE(text("[data-live] [data-stage]").find("Расшифровываю"), std::string::npos);
    EXPECT_EQ(driver->execute("return document.querySelector('[data-rec]');"), nullptr);
    shot("meeting-recorded-transcribing");
    ASSERT_TRUE(driver->wait_for("document.querySelector('.meeting .tab.is-active')?.textContent === 'Расшифровка'", 20000ms));
    EXPECT_TRUE(driver->wait_for("[...document.querySelectorAll('.tr .tr-text')].some(t => t.textContent.includes('Проверка микрофона'))"));
    EXPECT_EQ(driver->execute("return location.hash;"), "#/m/" + next);
    EXPECT_GT(service.requests("/audio/transcriptions").size(), asked);
    shot("meeting-recorded-transcribed");
}

TEST_F(RecordingTest, WithoutSpeakersTheComputerSoundIsOffAndAKilledStreamIsReported) {
    PulseServer bare(PulseServer::Setup::NativeOnly);
    // Adds a microphone, a null source that delivers silence, to a daemon that has no speakers.
    // With it set as the default source, the recording can start on one track while the computer's
    // sound stays refused.
    ASSERT_EQ(testing_support::run_program({"pactl", "-s", bare.address(), "load-module", "module-null-source", "source_name=mic"}), 0);
    ASSERT_EQ(testing_support::run_program({"pactl", "-s", bare.address(), "set-default-source", "mic"}), 0);
    open_with_pulse(bare);
    std::string id = start_recording();
    ASSERT_FALSE(id.empty());
    driver->execute("location.hash = '#/';");
    ASSERT_TRUE(driver->wait_for("document.querySelector('.hero.is-live [data-rec]')"));
    json others = chips()[1];
    EXPECT_EQ(others, json({"others", "src is-off", "не пишется"}));
    EXPECT_EQ(text("[data-rec-system]"), "\"Голоса собеседников не пишутся.\"");
    EXPECT_EQ(text("[data-rec-size]"), "\"меньше 1 МБ\"");
    // The estimate takes a duration in milliseconds and a number of tracks. Both answers fit
    // 32,000 bytes per second per track in units of 1,048,576 bytes: 120 s on one track is 3.66,
    // shown as 3,7, and 1800 s on two tracks is 109.9, shown as 110.
    EXPECT_EQ(page("const { files } = await import('./js/api.js'); const { sizeEstimate } = await import('./js/live.js');"
                   "return [sizeEstimate(2 * 60000, 1), sizeEstimate(30 * 60000, 2)];")["value"],
              json({"3,7 МБ", "110 МБ"}));
    shot("live-refused-computer-sound");

    // The microphone goes away under the recording: the daemon ends the stream that records it.
    ASSERT_NE(command_output("pactl -s '" + bare.address() + "' list short source-outputs"), "");
    // Given a name and not an index, pactl unloads every module of that name. Here that is the one
    // loaded above.
    ASSERT_EQ(testing_support::run_program({"pactl", "-s", bare.address(), "unload-module", "module-null-source"}), 0);
    // Only the beginning is compared, because the reason after the colon is not what this test is
    // about.
    ASSERT_TRUE(driver->wait_for("document.querySelector('#toast').textContent.startsWith('Дорожка «микрофон» перестала писаться: ')"));
    shot("live-track-failed");

    driver->click("[data-rec-stop]");
    ASSERT_TRUE(driver->wait_for("location.hash === '#/m/" + id + "'", 15000ms));
    EXPECT_EQ(page("const { api } = await import('./js/api.js'); return await api.recorderStatus();")["value"], nullptr);
}

// The sound server dies under a recording: both chips turn to their failures with the reasons,
// the panel and the header say that nothing records any more, for as long as one looks, and
// the stop still ends the recording.
TEST_F(RecordingTest, AKilledSoundServerLeavesEveryTrackVisiblyStopped) {
    // A private daemon, since it is killed below; killing the shared one would take the sound away
    // from the other tests.
    PulseServer own;
    open_with_pulse(own);
    std::string id = start_recording();
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(driver->wait_for("document.querySelector('.meeting .card [data-rec]')"));
    // At least a second must be recorded before the daemon dies, because the saved tracks are
    // checked for that length at the end.
    ASSERT_TRUE(driver->wait_for("document.querySelector('[data-rec-clock]').textContent >= '00:00:01'", 15000ms));
    EXPECT_EQ(text(".rec-badge"), "\"Идёт запись\"");
    own.kill_daemon();

    ASSERT_TRUE(driver->wait_for("document.querySelectorAll('.src.is-failed').length === 2", 30000ms)) << chips().dump();
    const json stopped = {{"me", "src is-failed", "не пишется"}, {"others", "src is-failed", "не пишется"}};
    EXPECT_EQ(chips(), stopped);
    const std::string mic = "Микрофон недоступен: поток микрофона остановился";
    const std::string sound = "Звук компьютера недоступен: поток звука компьютера остановился";
    EXPECT_EQ(driver->execute("return [...document.querySelectorAll('.src[data-src]')].map(c => c.title);"), json({mic, sound}));
    EXPECT_EQ(driver->execute("return [...document.querySelectorAll('[data-rec-failed]')].map(w => w.textContent);"),
              json({"Дорожка «микрофон» перестала писаться: " + mic, "Дорожка «звук компьютера» перестала писаться: " + sound}));
    EXPECT_EQ(text(".rec-badge"), "\"Запись остановилась\"");
    EXPECT_EQ(driver->execute("return document.querySelector('.rec-badge').className;"), "rec-badge is-halted");
    EXPECT_EQ(text("[data-rec-halted]"), "\"Ни одна дорожка больше не пишется. Останови запись — всё, что успело записаться, сохранится.\"");
    // Nothing is left to pause or resume, so the halted panel must not offer that button; stopping
    // is still possible.
    EXPECT_EQ(driver->execute("return document.querySelector('[data-rec-pause]');"), nullptr);
    EXPECT_EQ(driver->execute("return document.querySelector('#hdr-right .hdr-live').className;"), "hdr-live is-halted");
    EXPECT_NE(text("#hdr-right .hdr-live").find("Запись остановилась"), std::string::npos);
    // Still so after the panel's redraws and the header's clock have run a few times.
    std::this_thread::sleep_for(1500ms);
    // Checked a second time after the pause, because a timer that redraws from stale data could
    // bring the running state back after the first correct drawing.
    EXPECT_EQ(chips(), stopped);
    EXPECT_EQ(text(".rec-badge"), "\"Запись остановилась\"");
    shot("live-halted");

    driver->click("[data-rec-stop]");
    // The panel and the header indicator must both be gone; waiting for only one could pass while
    // the other still shows a recording.
    ASSERT_TRUE(driver->wait_for("!document.querySelector('[data-rec]') && !document.querySelector('#hdr-right .hdr-live')", 15000ms));
    EXPECT_EQ(driver->execute("return location.hash;"), "#/m/" + id);
    EXPECT_EQ(page("const { api } = await import('./js/api.js'); return await api.recorderStatus();")["value"], nullptr);
    json recorded = page("const { api } = await import('./js/api.js'); return (await api.getMeeting(args[0])).meeting;", {id});
    EXPECT_EQ(recorded["value"]["recording"], false);
    // What was captured before the daemon died must survive the stop: each saved track keeps at
    // least the second that was waited for.
    for (const auto& track : recorded["value"]["audio"]) EXPECT_GE(track["duration_ms"].get<int>(), 1000) << recorded.dump();
}

// The library on a 2 MB disk that fills under a recording.
class FullDiskRecordingTest : public RecordingTest {
protected:
    // Outlives the program, which TearDown ends.
    std::unique_ptr<SmallTmpfs> disk = std::make_unique<SmallTmpfs>(2 << 20);
};

// Both tracks stop with the disk's text; the stop cannot rewrite meeting.json, yet it ends the
// recording: its answer says what was kept, and no screen shows the recording as running.
TEST_F(FullDiskRecordingTest, TheStopLeavesTheLiveStateAndSaysWhatWasKept) {
    // Where a small tmpfs cannot be set up, the test is skipped with the reason instead of
    // failing.
    if (!disk->unavailable().empty()) GTEST_SKIP() << "no small tmpfs: " << disk->unavailable();
    fs::create_directories(disk->path() / "lib");
    fs::create_directories(home / "config" / "com.tarvelhudlo.app");
    // The library's location is written before the program starts, so the recording goes to the
    // small disk while the settings themselves stay in the home directory.
    testing_support::write_file(home / "config" / "com.tarvelhudlo.app" / "settings.json",
                                json{{"storage_dir", (disk->path() / "lib").string()}}.dump());
    open(real_program());
    std::string id = start_recording();
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(driver->wait_for("document.querySelector('[data-rec-clock]')?.textContent >= '00:00:01'", 15000ms));
    {
        std::ofstream filler(disk->path() / "filler", std::ios::binary);
        const std::string piece(4096, 'f');
        // Writes 4096 bytes at a time until the stream fails. The disk has 2 << 20 bytes, or 512
        // such pieces, and part is already taken, so the loop ends quickly. The file closes with
        // the block but is not deleted, so the disk is still full when the stop tries to save.
        while (filler.write(piece.data(), static_cast<std::streamsize>(piece.size()))) {
        }
    }
    ASSERT_TRUE(driver->wait_for("document.querySelectorAll('.src.is-failed').length === 2", 30000ms)) << chips().dump();
    EXPECT_EQ(driver->execute("return [...document.querySelectorAll('.src[data-src]')].map(c => c.title);"),
              json({"не удалось записать на диск", "не удалось записать на диск"}));
    EXPECT_EQ(text(".rec-badge"), "\"Запись остановилась\"");

    driver->click("[data-rec-stop]");
    ASSERT_TRUE(driver->wait_for("!document.querySelector('[data-rec]') && !document.querySelector('#hdr-right .hdr-live')", 15000ms));
    // The message must say both things: the sound is kept, and the meeting file could not be
    // updated. The part in brackets carries the system's own text for a full disk.
    EXPECT_EQ(driver->execute("return document.querySelector('#toast').textContent;"),
              "Запись остановлена, записанный звук сохранён, но встреча не обновилась (файл встречи: No space left on device)"
              " — программа допишет её при следующем запуске");
    EXPECT_EQ(driver->execute("return location.hash;"), "#/m/" + id);
    // The heading differs from the one after a normal stop, which invites a transcription: this
    // meeting's file still lacks the result of the recording.
    ASSERT_TRUE(driver->wait_for("document.querySelector('.meeting .card h2')?.textContent === 'Запись остановлена'"));
    EXPECT_EQ(page("const { api } = await import('./js/api.js'); return await api.recorderStatus();")["value"], nullptr);
    EXPECT_EQ(driver->execute("return document.querySelector('#drawer').textContent.includes('Идёт запись');"), false);
    shot("meeting-stopped-unsaved");

    driver->execute("location.hash = '#/';");
    ASSERT_TRUE(driver->wait_for("document.querySelector('.home [data-record]')"));
    EXPECT_EQ(driver->execute("return document.querySelector('.hero.is-live');"), nullptr);
    // The list must show the meeting as not transcribed. The file on disk could not be rewritten,
    // so taking its old contents as they stand would show a recording still in progress.
    EXPECT_EQ(driver->execute("return document.querySelector('[data-record] .status').textContent;"), "Не расшифровано");
}

}  // namespace
