// The meeting page end to end in the real window with the real core and the fake cloud
// service: the transcription card and its live progress, the note's tabs with AI answers
// streaming in, editing and task boxes, the transcript view with renaming, regrouping and
// markers, the player over two real WAV tracks, the title and deleting. Meetings are seeded as
// library folders before the program starts. Screenshots of each state go to Testing/e2e.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/speakers.hpp"
#include "support/fake_openrouter.hpp"
#include "support/temp_dir.hpp"
#include "support/window_session.hpp"

namespace {

namespace fs = std::filesystem;
using fake_openrouter::Reply;
using nlohmann::json;
using std::chrono::milliseconds;
using testing_support::read_file;
using testing_support::window_services;
using testing_support::write_file;

// One id serves as the folder's name, the id in meeting.json, the page's route and the key of its
// running job, so they have to stay equal.
constexpr const char* kId = "20250314-093002";

// 16 kHz mono 16-bit: a tone loud enough to count as sound.
std::string tone_wav(int ms, double hz) {
    // 16 samples per millisecond: the default 8000 ms give 128000 samples, or 256000 bytes.
    const int samples = ms * 16;
    std::string data(static_cast<std::size_t>(samples) * 2, '\0');
    for (int i = 0; i < samples; ++i) {
        // A peak of 8000 out of 32767 is about -12 dBFS, well clear of clipping.
        auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * hz * i / 16000.0));
        // WAV samples are little-endian, so the low byte goes first whatever the machine's own
        // order is.
        data[static_cast<std::size_t>(2 * i)] = static_cast<char>(v & 0xff);
        data[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>((v >> 8) & 0xff);
    }
    auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    // The RIFF size counts what follows it: 36 bytes of headers plus the data. The fmt fields are
    // 16 bytes long, PCM, one channel, 16000 samples and 32000 bytes per second, 2 bytes per
    // sample, 16 bits. The byte rate and the block size must agree with the sample rate, or a
    // reader computes a wrong duration.
    return "RIFF" + u32(36 + static_cast<std::uint32_t>(data.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(16000) +
           u32(32000) + u16(2) + u16(16) + "data" + u32(static_cast<std::uint32_t>(data.size())) + data;
}

// One event per piece, then an empty one with the finish reason "stop", so a list of three pieces
// sends four events with the gap applied between them. A piece may break Markdown in the middle,
// as a real stream does.
Reply streamed(const std::vector<std::string>& pieces, milliseconds gap) {
    std::vector<std::string> lines;
    for (const auto& p : pieces) lines.push_back(fake_openrouter::chat_chunk(p));
    lines.push_back(fake_openrouter::chat_chunk("", "stop"));
    return Reply::events(lines, gap);
}

// Tests fill this with designated initializers, which must follow the order of the members, so a
// member moved here breaks those calls.
struct Seed {
    std::string title = "Планёрка команды";
    // Left empty, no note.md is written, which is the state of a meeting that has not been
    // transcribed.
    std::string note;
    // Sets transcribed_at alone; the transcript itself has to be given in note.
    bool transcribed = true;
    int track_ms = 8000;
    json markers = json::array();
};

// A test calls seed, then start, then go: the folder must be there before the program reads its
// library, and the route needs a running window. The methods look at two sides, the page through
// the driver and the files in the library folder, so a test can tell what is shown from what is
// stored.
class MeetingPage : public testing_support::WindowTest {
protected:
    fs::path library() const { return home / "data" / "com.tarvelhudlo.app" / "meetings"; }
    fs::path folder() const { return library() / kId; }

    void seed(const Seed& s) {
        fs::create_directories(folder() / "audio");
        // The two tracks differ in pitch but have the same length, and duration_ms below is taken
        // from the same number, so the stored length and the real one agree.
        write_file(folder() / "audio" / "me.wav", tone_wav(s.track_ms, 440));
        write_file(folder() / "audio" / "others.wav", tone_wav(s.track_ms, 660));
        json meeting = {{"id", kId},
                        {"title", s.title},
                        {"created_at", "2025-03-14T09:30:02+03:00"},
                        {"updated_at", "2025-03-14T09:40:00+03:00"},
                        {"audio",
                         {{{"file", "me.wav"}, {"speaker", {{"kind", "me"}}}, {"duration_ms", s.track_ms}},
                          {{"file", "others.wav"}, {"speaker", {{"kind", "others"}}}, {"duration_ms", s.track_ms}}}},
                        {"recording", false},
                        {"transcribed_at", s.transcribed ? json("2025-03-14T09:41:00+03:00") : json(nullptr)},
                        {"markers", s.markers}};
        write_file(folder() / "meeting.json", meeting.dump(2));
        if (!s.note.empty()) write_file(folder() / "note.md", s.note);
    }

    // Starts the program and stores or drops the key.
    void start(bool with_key) {
        // Starts the real program anew, so calling start twice in a test reopens the same library
        // with another key state.
        open(testing_support::real_program());
        auto& service = window_services().service;
        // Scripted before the key is stored, so a check of the key against the service gets its
        // answer from the fake.
        service.reply("/key", Reply::json(200, fake_openrouter::key_reply("fake key", 0.0, false)));
        // The script imports the page's own module and calls the same function as the settings
        // screen would, so the key goes through the real bridge.
        json stored = page(with_key ? "const { api } = await import('./js/api.js'); return api.setOpenrouterKey('sk-or-v1-test');"
                                    : "const { api } = await import('./js/api.js'); return api.deleteOpenrouterKey();");
        // A failed ASSERT inside a helper returns from the helper alone; the test body then goes
        // on with its next line.
        ASSERT_FALSE(stored.contains("error")) << stored.dump();
    }

    void go(const std::string& tab = "") {
        // Changing the hash moves between routes without loading a new document. Without a tab the
        // route ends at the id, and the page picks the tab itself.
        driver->execute("location.hash = arguments[0];", {std::string("#/m/") + kId + (tab.empty() ? "" : "/" + tab)});
        ASSERT_TRUE(driver->wait_for("document.querySelector('article.meeting')"));
    }

    // A click by script, for buttons that the sticky player may cover in the small window.
    void press(const std::string& css) {
        driver->execute("document.querySelector(arguments[0]).click();", {css});
    }
    // Takes a single expression, because it is put between "return" and a semicolon. Scripts of
    // several statements go through driver->execute.
    json js(const std::string& expression) { return driver->execute("return " + expression + ";"); }
    std::string note() const { return read_file(folder() / "note.md"); }
    // Parsed from disk at each call, so it shows what has been saved at that moment and not what
    // the page believes.
    json meeting_file() const { return json::parse(read_file(folder() / "meeting.json")); }
    json tabs() { return js("[...document.querySelectorAll('[role=tab]')].map(t => t.textContent)"); }
    // With no active tab the script gives null, and turning that into a string throws, which fails
    // the test.
    std::string active_tab() { return js("document.querySelector('.tab.is-active')?.textContent ?? null").get<std::string>(); }

    // Waits for the confirmation prompt and answers it.
    void answer(bool yes, const std::string& expected_text) {
        ASSERT_TRUE(driver->wait_for("document.querySelector('dialog.confirm')?.open"));
        // The wording is checked before the click, so a prompt for another action is not confirmed
        // unnoticed.
        EXPECT_EQ(js("document.querySelector('.confirm-text').textContent"), expected_text);
        driver->click(yes ? "[data-confirm-ok]" : "[data-confirm-cancel]");
        // Waits until the dialog has left the document; otherwise the next prompt could be
        // mistaken for this one.
        ASSERT_TRUE(driver->wait_for("!document.querySelector('dialog.confirm')"));
    }
    bool toast(const std::string& text) {
        // dump() turns the text into a quoted script literal, so quotes and backslashes in it
        // cannot break the expression. The toast element stays in the document when it is not
        // shown, which is why hidden is checked as well.
        return driver->wait_for("document.querySelector('#toast')?.textContent === " + json(text).dump() +
                                " && !document.querySelector('#toast').hidden");
    }
};

// ---- Transcription ----

TEST_F(MeetingPage, TranscriptionShowsItsLiveProgressAndCancelsQuietly) {
    // 40 s is long enough for a track to be cut into two chunks, and still under a minute, hence
    // "меньше минуты" in the texts below.
    seed({.note = "", .transcribed = false, .track_ms = 40000});
    start(false);
    go();
    EXPECT_TRUE(driver->wait_for("document.querySelector('.card h2')?.textContent === 'Подключи ИИ, чтобы расшифровать'"));
    // Without a key the card offers the way to the settings in place of the transcribe button.
    EXPECT_EQ(js("document.querySelector('.card a.ui-btn').getAttribute('href')"), "#/settings");
    EXPECT_EQ(js("document.querySelector('.title-input').value"), "Планёрка команды");
    EXPECT_EQ(js("document.querySelector('[data-meta]').textContent.endsWith(' · меньше минуты')"), true);
    shot("meeting-no-key");

    // The same meeting with a key now stored: the card changes its offer and nothing else was
    // seeded again.
    start(true);
    go();
    ASSERT_TRUE(driver->wait_for("document.querySelector('.card h2')?.textContent === 'Расшифруй запись'"));
    EXPECT_EQ(js("document.querySelector('.card p.muted').textContent"),
              "меньше минуты звука. Речь превратится в текст с временем и говорящими.");
    shot("meeting-transcribe-card");

    // The first chunk of each track is recognised at once, the later ones hang until cancelled.
    auto& service = window_services().service;
    // The tracks are cut into a long first chunk and a short rest. The long chunks (the first
    // of each track) are recognised at once, the short ones hang until cancelled.
    struct Sizes {
        std::mutex mutex;
        std::size_t longest = 0;
    };
    // Held by a shared pointer because the service keeps the handler, and its threads may still
    // use the sizes after this function's locals are gone.
    auto sizes = std::make_shared<Sizes>();
    service.reply_with("/audio/transcriptions", [sizes](const fake_openrouter::Request& request) {
        {
            // Locked in two short spans with the sleep between them unlocked. Holding the lock
            // through the sleep would line the requests up one after another, and the first would
            // decide before it had seen the others.
            std::lock_guard lock(sizes->mutex);
            sizes->longest = std::max(sizes->longest, request.body.size());
        }
        std::this_thread::sleep_for(milliseconds(400));  // all four requests are in by now
        std::lock_guard lock(sizes->mutex);
        // A body of at least 80 % of the longest counts as a long chunk. With a longest body of
        // 1000000 bytes the bar is 800000; multiplying both sides keeps the comparison in
        // integers.
        if (request.body.size() * 10 >= sizes->longest * 8)
            return Reply::json(200, fake_openrouter::stt_reply({{0.5, 2.5, "первая фраза"}}));
        // Held back far longer than the test can take: the cancel below must beat it even on a loaded machine.
        Reply slow = Reply::json(200, fake_openrouter::stt_reply({}));
        slow.head_delay = milliseconds(120000);
        return slow;
    });
    driver->click("[data-transcribe]");
    ASSERT_TRUE(driver->wait_for("document.querySelector('[data-live]')"));
    EXPECT_TRUE(driver->wait_for("document.querySelector('[data-stage]').textContent === 'Расшифровываю меньше минуты звука'"));
    // Rows appear while the short chunks are still held back, so they come from the progress and
    // not from the finished result.
    EXPECT_TRUE(driver->wait_for("document.querySelectorAll('[data-live-rows] .tr-row').length >= 1", milliseconds(15000)));
    // Read in one script, so the label, the bar and the rows belong to the same moment; separate
    // calls could fall on either side of a progress event.
    json live = js(
        "{ pct: document.querySelector('[data-pct]').textContent, bar: document.querySelector('[data-bar]').style.width,"
        " note: document.querySelector('[data-progress-note]').textContent, wait: document.querySelector('[data-wait]').hidden,"
        " text: document.querySelector('[data-live-rows] .tr-text').textContent,"
        " buttons: document.querySelectorAll('[data-live-rows] button.tr-who').length }");
    EXPECT_EQ(live["text"], "первая фраза");
    // The waiting line is hidden once the first rows are there.
    EXPECT_EQ(live["wait"], true);
    EXPECT_EQ(live["buttons"], 0) << "live rows show names as labels";
    EXPECT_NE(live["pct"], "0%");
    // Takes the label without its last character, adds a percent sign and compares it with the
    // bar's width: the number shown and the bar drawn must be the same.
    EXPECT_EQ(live["pct"].get<std::string>().substr(0, live["pct"].get<std::string>().size() - 1) + "%", live["bar"]);
    EXPECT_NE(live["note"].get<std::string>().find(". Можно уйти с экрана — расшифровка продолжится."), std::string::npos);
    shot("meeting-transcribing");

    driver->click("[data-live] [data-cancel]");
    // Back at the card, because a meeting without a transcript has nothing else to show after a
    // cancel.
    EXPECT_TRUE(driver->wait_for("document.querySelector('.card h2')?.textContent === 'Расшифруй запись'", milliseconds(15000)));
    EXPECT_EQ(js("document.querySelectorAll('.card .error').length"), 0) << "a cancel leaves no error";
    // A neutral toast would be allowed; one marked as an error would not.
    EXPECT_EQ(js("document.querySelector('#toast').hidden || !document.querySelector('#toast').classList.contains('is-error')"), true);
    // Replaces the handler that holds requests back, so later requests to this path are answered
    // at once.
    service.reply("/audio/transcriptions", Reply::json(200, fake_openrouter::stt_reply({})));
}

TEST_F(MeetingPage, TranscribingAgainFollowsTheRunWithoutRedrawingThePage) {
    // The meeting already has a transcript here, so the run has to leave the old rows in view
    // while it works.
    seed({.note = "## Расшифровка\n\n**00:00:01 Я:** Прежняя фраза.\n\n**00:00:03 Спикер 1:** Ещё одна.\n", .track_ms = 40000});
    start(true);
    go();
    ASSERT_TRUE(driver->wait_for("document.querySelectorAll('.tr .tr-row').length === 2"));
    // The long first chunk of each track is recognised at once, the short rest is held back.
    auto& service = window_services().service;
    auto longest = std::make_shared<std::atomic<std::size_t>>(0);
    service.reply_with("/audio/transcriptions", [longest](const fake_openrouter::Request& request) {
        std::size_t seen = longest->load();
        // Keeps the largest size without a lock. A failed exchange reloads seen with the current
        // maximum, so the loop ends either when this body is no longer larger or when its size has
        // been stored.
        while (request.body.size() > seen && !longest->compare_exchange_weak(seen, request.body.size())) {
        }
        std::this_thread::sleep_for(milliseconds(400));  // all four requests are in by now
        // The same 80 % bar as a ratio of integers, read after the sleep so that the maximum is
        // settled.
        if (request.body.size() * 10 >= longest->load() * 8)
            return Reply::json(200, fake_openrouter::stt_reply({{0.5, 2.5, "новая фраза"}}));
        Reply slow = Reply::json(200, fake_openrouter::stt_reply({}));
        slow.head_delay = milliseconds(120000);
        return slow;
    });
    // Kept on window to compare by identity later: a redrawn page would have an equal-looking but
    // different article element.
    driver->execute("window.__article = document.querySelector('article.meeting');");
    press("[data-retranscribe]");
    answer(true, "Расшифровать заново? Нынешняя расшифровка и твои правки в ней заменятся новой.");
    ASSERT_TRUE(driver->wait_for("document.querySelector('.tr-time')?.disabled === true"));
    ASSERT_TRUE(driver->wait_for("document.querySelector('#drawer [data-drawer-row]')?.textContent.endsWith('расшифровка')"));
    // The drawer's row is kept the same way, to show that progress does not rebuild it.
    driver->execute("window.__row = document.querySelector('#drawer [data-drawer-row]');");
    // Asks the page's own job list how many chunks are done; -1 means that it knows no job for
    // this meeting.
    auto done = [&] {
        return page("const { jobs } = await import('./js/running_jobs.js'); return jobs.get(args[0])?.done ?? -1;", {kId})["value"];
    };
    bool progressed = false;
    // Up to 300 rounds of 50 ms, at least 15 s in all, left early as soon as one chunk has been
    // counted.
    for (int i = 0; i < 300 && !progressed; ++i) {
        progressed = done().get<int>() >= 1;
        if (!progressed) std::this_thread::sleep_for(milliseconds(50));
    }
    ASSERT_TRUE(progressed) << "no chunk was released";
    // The start and the progress events changed the page in place: the same article, its
    // transcript's buttons and tools disabled, no live section; the drawer's row with its badge.
    EXPECT_EQ(js("[document.querySelector('article.meeting') === window.__article, document.querySelector('[data-retranscribe]').disabled,"
                 " [...document.querySelectorAll('.tr button')].every(b => b.disabled), !!document.querySelector('[data-live]')]"),
              json({true, true, true, false}));
    // A long transcript's rows are disabled a few at a time: one whose turn has not come yet
    // refuses its clicks all the same.
    driver->execute("const b = document.querySelector('.tr [data-rename]'); b.disabled = false; b.click(); b.disabled = true;");
    // Time for a rename field to appear if the click was accepted; looking at once could pass
    // before it was drawn.
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(js("!!document.querySelector('.tr-who-input')"), false) << "a row button still enabled started a rename";
    EXPECT_EQ(js("document.querySelector('#drawer [data-drawer-row]') === window.__row"), true)
        << "the drawer shows that the job runs, and is not drawn again for its progress";
    page("const { api } = await import('./js/api.js'); return api.cancelJob(args[0]);", {kId});
    // The run's end draws the page once more, with the transcript as it is now.
    EXPECT_TRUE(driver->wait_for("document.querySelector('.tr-time')?.disabled === false", milliseconds(15000)));
    // The opposite of the check made during the run: a new article element, with its row buttons
    // enabled again.
    EXPECT_EQ(js("document.querySelector('article.meeting') !== window.__article && "
                 "[...document.querySelectorAll('.tr button')].every(b => !b.disabled)"),
              true);
    // Chunks with "новая фраза" had already arrived, yet the old text must stay, so partial
    // results are not written over the note.
    EXPECT_NE(note().find("Прежняя фраза."), std::string::npos) << "a cancelled run leaves the transcript";
    // Puts back a prompt reply for later requests to this path.
    service.reply("/audio/transcriptions", Reply::json(200, fake_openrouter::stt_reply({})));
}

// ---- Tabs, AI answers, editing, task boxes ----

const std::string kNote =
    "Вступление до заголовков.\n\n"
    "## Расшифровка\n\n**00:00:01 Я:** Привет.\n\n**00:00:03 Спикер 1:** Здравствуйте.\n\n"
    "## Задачи\n\n- [ ] первая\n- [x] вторая\n```\n- [ ] в коде\n```\n- [ ] третья\n\n"
    "## Письмо\n\nТекст **письма**.\n\n"
    "## Цитата\n\n> - [ ] в цитате\n\n- [ ] снаружи\n";

TEST_F(MeetingPage, TabsAnswersEditingAndTaskBoxes) {
    // The note brings four cases together: text before the first heading, a task box inside a code
    // fence, two headings outside the standard set, and a quoted task box.
    seed({.note = kNote});
    start(true);
    go();
    ASSERT_TRUE(driver->wait_for("document.querySelector('.tabs')"));
    // The standard sections come first in a fixed order whether the note has them or not, then
    // "Заметки" for the text before the first heading, then the note's other headings, and last
    // the free request.
    EXPECT_EQ(tabs(), json({"Расшифровка", "Конспект", "Задачи", "Ревью", "Заметки", "Письмо", "Цитата", "+ Свой запрос"}));
    // Two standard sections are missing from the note; their tabs stay in the row, marked as
    // empty.
    EXPECT_EQ(js("[...document.querySelectorAll('.tab.is-empty')].map(t => t.textContent)"), json({"Конспект", "Ревью"}));
    shot("meeting-tab-transcript");

    // A summary streaming in.
    auto& service = window_services().service;
    // The bold text arrives whole in the second piece, so it can be seen rendered before the
    // answer is complete.
    Reply summary = streamed({"Договорились ", "о **сроках**", ".\n\n- пункт"}, milliseconds(700));
    // The long wait falls on the third piece. At the usual 700 ms the answer could finish before
    // the visit to the other tab below.
    summary.body[2].delay = milliseconds(5000);  // still running while the other tab is looked at
    service.reply("/chat/completions", summary);
    driver->click("[data-tab='Конспект']");
    EXPECT_EQ(js("document.querySelector('.pane-empty h2').textContent"), "Конспект ещё не готов");
    shot("meeting-tab-empty");
    press("[data-run]");
    ASSERT_TRUE(driver->wait_for("document.querySelector('.pane-tools .working')?.textContent === 'ИИ пишет конспект…'"));
    EXPECT_EQ(js("!!document.querySelector('.pane-tools [data-cancel]')"), true);
    // The partial answer is rendered as Markdown while it streams, not shown as raw asterisks
    // until the end.
    EXPECT_TRUE(driver->wait_for("document.querySelector('[data-answer] .md strong')?.textContent === 'сроках'", milliseconds(15000)));
    shot("meeting-summary-streaming");
    driver->click("[data-tab='Ревью']");
    // One job at a time per meeting: the button of another section is disabled and a hint says
    // why.
    EXPECT_EQ(js("document.querySelector('[data-run]').disabled"), true) << "another job disables the button";
    EXPECT_EQ(js("document.querySelector('.pane-empty .field-hint').textContent"), "Сначала дождись, пока закончится текущая работа.");
    driver->click("[data-tab='Конспект']");
    // The section's view replaces the streaming answer once the job has ended, and the heading
    // must then be in the file.
    ASSERT_TRUE(driver->wait_for("document.querySelector('[data-section-md]')", milliseconds(15000)));
    EXPECT_NE(note().find("## Конспект"), std::string::npos);
    EXPECT_EQ(active_tab(), "Конспект");

    // Removing it: a refusal changes nothing, a yes leaves the tab empty.
    press("[data-remove]");
    // Refused first, then accepted below, with the file checked after both answers.
    answer(false, "Удалить «Конспект»?");
    EXPECT_NE(note().find("## Конспект"), std::string::npos);
    press("[data-remove]");
    answer(true, "Удалить «Конспект»?");
    // An empty tab offers to make the section again, so the removal leaves the page usable without
    // a reload.
    ASSERT_TRUE(driver->wait_for("document.querySelector('[data-run]')?.textContent === 'Сделать конспект'"));
    EXPECT_EQ(note().find("## Конспект"), std::string::npos);
    EXPECT_EQ(js("document.querySelector('.tab.is-active').classList.contains('is-empty')"), true);

    // A free request: the running tab's label is cut at 60, the stored one is the core's heading.
    service.reply("/chat/completions", streamed({"Письмо", " готово"}, milliseconds(600)));
    driver->click("[data-tab='+ Свой запрос']");
    std::string letters;
    // Nine letters and a space, eight times, 80 characters: longer than the label's limit, so the
    // cut is exercised.
    for (int i = 0; i < 80; ++i) letters += (i % 10 == 9) ? " " : "ж";
    driver->execute("const f = document.querySelector('[data-ask-field]'); f.value = arguments[0];", {letters});
    shot("meeting-tab-custom");
    // requestSubmit fires the form's submit event, which the page listens to; submit() would skip
    // it.
    driver->execute("document.querySelector('[data-ask]').requestSubmit();");
    ASSERT_TRUE(driver->wait_for("document.querySelector('.tab.is-active')?.textContent.endsWith('…')"));
    std::string label = active_tab();
    // The length is taken in the page, where a Cyrillic letter and the ellipsis count as one each,
    // so 60 includes the ellipsis. The size of the std::string would count two bytes per letter.
    EXPECT_EQ(js("document.querySelector('.tab.is-active').textContent.length"), 60) << label;
    // "Ж" takes two bytes in UTF-8, so two bytes are one letter: the request was typed in lower
    // case and the label starts with a capital.
    EXPECT_EQ(label.substr(0, 2), "Ж");
    ASSERT_TRUE(driver->wait_for("document.querySelector('[data-section-md]')", milliseconds(15000)));
    std::string stored = active_tab();
    // The newline after the name makes the whole heading match, not just its beginning.
    EXPECT_NE(note().find("## " + stored + "\n"), std::string::npos) << stored << "\n" << note();

    // Editing and saving; a failed save restores the note.
    driver->click("[data-tab='Письмо']");
    press("[data-edit]");
    ASSERT_TRUE(driver->wait_for("document.activeElement?.matches('[data-editor]')"));
    // The editor gets the section's own Markdown without its heading and without the blank lines
    // around it.
    EXPECT_EQ(js("document.querySelector('[data-editor]').value"), "Текст **письма**.");
    shot("meeting-editing");
    // Spaces on both sides, to show that the text is trimmed before it is stored.
    driver->execute("document.querySelector('[data-editor]').value = '  Новый текст.  ';");
    press("[data-save]");
    ASSERT_TRUE(driver->wait_for("document.querySelector('[data-section-md]')?.textContent.trim() === 'Новый текст.'"));
    // The page can show the new text before the file is written, so the file gets a moment longer.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_NE(note().find("## Письмо\n\nНовый текст.\n"), std::string::npos) << note();

    const std::string before = note();
    // The note is moved aside and a folder takes its name, which makes the save fail in the file
    // system without any change to the program.
    fs::rename(folder() / "note.md", folder() / "note.saved");
    fs::create_directories(folder() / "note.md");  // the next save cannot replace it
    press("[data-edit]");
    driver->execute("document.querySelector('[data-editor]').value = 'Не сохранится.';");
    press("[data-save]");
    EXPECT_TRUE(driver->wait_for("document.querySelector('#toast.is-error') && !document.querySelector('#toast').hidden"));
    // The page first shows what was typed and must then go back to the last text that was saved.
    EXPECT_TRUE(driver->wait_for("document.querySelector('[data-section-md]')?.textContent.trim() === 'Новый текст.'"))
        << "the failed save restores the note";
    // The folder has to go before the rename, since a file cannot take the name of an existing
    // folder.
    fs::remove_all(folder() / "note.md");
    fs::rename(folder() / "note.saved", folder() / "note.md");
    EXPECT_EQ(note(), before);

    // The second box of "Задачи" outside fences; a section whose boxes disagree stays disabled.
    driver->click("[data-tab='Задачи']");
    // Three and not four: the line in the code fence is rendered as code and gives no box.
    ASSERT_TRUE(driver->wait_for("document.querySelectorAll('[data-section-md] input[type=checkbox]').length === 3"));
    EXPECT_EQ(js("[...document.querySelectorAll('[data-section-md] input[type=checkbox]')].every(b => !b.disabled)"), true);
    // The second item is the ticked one, so this click clears it.
    driver->click("[data-section-md] li:nth-child(2) input[type=checkbox]");
    std::this_thread::sleep_for(milliseconds(400));
    // The fenced line must not be counted when the click is matched to a line of the note; if it
    // were, a box further down could change in place of the right one.
    EXPECT_NE(note().find("- [ ] первая\n- [ ] вторая\n```\n- [ ] в коде\n```\n- [ ] третья"), std::string::npos) << note();
    driver->click("[data-tab='Цитата']");
    // This section has one box inside a quote and one outside, and both are disabled.
    EXPECT_EQ(js("[...document.querySelectorAll('[data-section-md] input[type=checkbox]')].map(b => b.disabled)"),
              json({true, true}));
    shot("meeting-tab-tasks-disabled");

    // The text before the first heading: no "Удалить", no "Сделать заново".
    driver->click("[data-tab='Заметки']");
    // Such text has no heading to remove and no request it could be made from again.
    EXPECT_EQ(js("[!!document.querySelector('[data-remove]'), !!document.querySelector('[data-redo]')]"), json({false, false}));

    // Copying as Markdown and as text.
    driver->execute(
        "window.__copied = []; Object.defineProperty(navigator, 'clipboard', { configurable: true,"
        " value: { writeText: (t) => { window.__copied.push(t); return Promise.resolve(); } } });");
    driver->click("[data-tab='Задачи']");
    press("[data-copy]");
    // The clipboard was replaced above by an array, so the copied texts can be read without the
    // system clipboard.
    EXPECT_TRUE(toast("«Задачи» скопировано"));
    press("[data-copy-text]");
    EXPECT_TRUE(toast("«Задачи» скопировано текстом"));
    json copied = js("window.__copied");
    ASSERT_EQ(copied.size(), 2u);
    EXPECT_TRUE(copied[0].get<std::string>().starts_with("- [ ] первая\n- [ ] вторая")) << copied[0];
    // "вторая" has lost its tick earlier in this test, so it is copied like an open task. The
    // space that followed the box stays in front of the later items.
    EXPECT_EQ(copied[1], "первая\n вторая\n- [ ] в коде\n третья") << "boxes go, the fenced code stays as written";
}

// ---- Markup in a note ----

TEST_F(MeetingPage, MarkupInANoteReachesNoneOfThePagesOwnControls) {
    // Each element imitates something the page looks for: the attributes of its buttons, the id of
    // its toast, the names of its fields, and a style that would hide the tabs. The div would
    // cover the whole window and take the clicks.
    const std::string note =
        "## Расшифровка\n\n**00:00:01 Я:** Привет.\n\n"
        "## Конспект\n\n"
        "<button data-run>Подробнее</button>\n\n"
        "<div data-transcribe style=\"position:fixed;inset:0;z-index:2147483647\"></div>\n\n"
        "<p id=\"toast\" class=\"toast\">чужой текст</p>\n\n"
        "<a data-delete name=\"x\">удалить</a> <span data-tab=\"Задачи\">вкладка</span>\n\n"
        "<form data-ask><input data-ask-field form=\"f\"><label for=\"drawer\">метка</label></form>\n\n"
        "<style>.tabs { display: none }</style>\n\n"
        "- [ ] задача в конспекте\n";
    seed({.note = note});
    start(true);
    go("Конспект");
    ASSERT_TRUE(driver->wait_for("document.querySelector('[data-section-md]')"));
    // Collected in one script, and as the elements' own HTML, so a failure prints what got through
    // and not just a number.
    json left = js(
        "(() => { const all = [...document.querySelectorAll('[data-section-md] *')];"
        " return { marked: all.filter(e => [...e.attributes].some(a => a.name.startsWith('data-') ||"
        "            ['id', 'name', 'style', 'class', 'form', 'for'].includes(a.name))).map(e => e.outerHTML),"
        "          elements: all.filter(e => ['BUTTON', 'FORM', 'STYLE'].includes(e.tagName)).map(e => e.outerHTML),"
        "          text: document.querySelector('[data-section-md]').textContent.includes('Подробнее'),"
        "          tabs: getComputedStyle(document.querySelector('.tabs')).display !== 'none' }; })()");
    // Covers data attributes as well as id, name, style, class, form and for.
    EXPECT_EQ(left["marked"], json::array()) << "nothing the page finds, binds or styles its own parts by";
    EXPECT_EQ(left["elements"], json::array());
    // The button is dropped but its words are kept, so a note does not lose text.
    EXPECT_EQ(left["text"], true) << "the text stays";
    // The style element in the note would have hidden the row if it had taken effect.
    EXPECT_EQ(left["tabs"], true);
    shot("meeting-note-markup");

    auto& service = window_services().service;
    // Counted before the clicks and compared after them, since earlier activity may already have
    // made requests.
    const std::size_t chats = service.requests("/chat/completions").size();
    const std::size_t transcriptions = service.requests("/audio/transcriptions").size();
    // A real click on a tab lands on the tab, not on anything the note laid over the page.
    driver->click("[data-tab='Расшифровка']");
    EXPECT_EQ(active_tab(), "Расшифровка");
    EXPECT_EQ(js("document.querySelector('[data-retranscribe]').disabled"), false) << "no transcription started";
    driver->click("[data-tab='Конспект']");
    ASSERT_TRUE(driver->wait_for("document.querySelector('[data-section-md]')"));
    // Clicking every element of the note's markup (its task box aside) runs none of the page's actions.
    driver->execute("document.querySelectorAll('[data-section-md] *:not(input)').forEach(e => e.click());");
    // Time for a prompt, a route change or a request to begin; without the wait the checks could
    // pass too early.
    std::this_thread::sleep_for(milliseconds(500));
    // The hash is decoded because the browser may keep the Cyrillic tab name percent-encoded.
    EXPECT_EQ(js("[!!document.querySelector('dialog.confirm'), document.querySelector('.tab.is-active').textContent, decodeURIComponent(location.hash)]"),
              json({false, "Конспект", std::string("#/m/") + kId + "/Конспект"}));
    EXPECT_EQ(service.requests("/chat/completions").size(), chats);
    EXPECT_EQ(service.requests("/audio/transcriptions").size(), transcriptions);
    // Toasts reach the page's own toast.
    page("const { showToast } = await import('./js/toast.js'); showToast('Проверка');");
    // Selected as a direct child of body, so an element with the same id inside the note could not
    // satisfy the check.
    EXPECT_TRUE(driver->wait_for("document.querySelector('body > #toast').textContent === 'Проверка' && !document.querySelector('body > #toast').hidden"));
    // The note's task box still ticks.
    driver->click("[data-section-md] input[type=checkbox]");
    EXPECT_TRUE(driver->wait_for("document.querySelector('[data-section-md] input[type=checkbox]').checked"));
    std::this_thread::sleep_for(milliseconds(400));
    // Written as this->note() because the local variable note hides the method.
    EXPECT_NE(this->note().find("- [x] задача в конспекте"), std::string::npos) << this->note();
}

// ---- Keyboard ----

TEST_F(MeetingPage, TheTabRowAnswersTheKeysOfATabListAndKeepsTheFocus) {
    seed({.note = kNote, .track_ms = 30000});
    start(true);
    go();
    // A readyState of 1 means that the length is known and seeking works. Before that, a position
    // of 0 would not show whether a key had moved the player.
    ASSERT_TRUE(driver->wait_for("document.querySelectorAll('.player audio').length === 2 && "
                                 "[...document.querySelectorAll('.player audio')].every(a => a.readyState >= 1)"));
    // Code points that WebDriver reserves for keys without a character of their own.
    const std::string enter = "\uE007", right = "\uE014", left = "\uE012", home = "\uE011", end = "\uE010";
    // Falls back to the element's name, so lost focus reads as "body" in a failure message and not
    // as an empty value.
    auto focused = [&] { return js("document.activeElement?.dataset?.tab ?? document.activeElement?.localName ?? null"); };
    // Enter on a tab chooses it; the page is drawn anew and the tab keeps the focus.
    driver->execute("document.querySelector(\"[data-tab='Конспект']\").focus();");
    driver->keys({enter});
    ASSERT_TRUE(driver->wait_for("document.querySelector('.tab.is-active')?.textContent === 'Конспект'"));
    EXPECT_EQ(focused(), "Конспект");
    // The arrows, Home and End move the focus along the row, around its ends, and nowhere else:
    // the player stays where it is.
    const std::vector<std::pair<std::string, std::string>> moves = {
        {right, "Задачи"}, {end, "+ Свой запрос"}, {right, "Расшифровка"}, {left, "+ Свой запрос"}, {home, "Расшифровка"}, {left, "+ Свой запрос"}};
    // The steps follow on from each other, starting at "Конспект". They pass the row's ends twice
    // to the left and once to the right.
    for (const auto& [key, tab] : moves) {
        driver->keys({key});
        EXPECT_EQ(focused(), tab);
    }
    EXPECT_EQ(active_tab(), "Конспект") << "moving the focus chooses no tab";
    // Outside the tab row the left arrow seeks the player, so both positions still being 0 shows
    // that the row kept the keys to itself.
    EXPECT_EQ(js("[...document.querySelectorAll('.player audio')].map(a => a.currentTime)"), json({0, 0}));
    // Only the current tab is in the page's Tab order.
    EXPECT_EQ(js("[...document.querySelectorAll('[role=tab]')].filter(t => t.tabIndex === 0).map(t => t.textContent)"), json({"Конспект"}));
    // From the first tab two steps right lead over "Конспект" to "Задачи", and Enter chooses the
    // one that has the focus.
    driver->keys({home, right, right, enter});
    ASSERT_TRUE(driver->wait_for("document.querySelector('.tab.is-active')?.textContent === 'Задачи'"));
    EXPECT_EQ(focused(), "Задачи");
    // After the redraw the row still answers the arrows, from the newly chosen tab on.
    driver->keys({right});
    EXPECT_EQ(focused(), "Ревью");
    EXPECT_EQ(js("[...document.querySelectorAll('.player audio')].map(a => a.currentTime)"), json({0, 0}));
    shot("meeting-tabs-keyboard");
}

// ---- The transcript view ----

TEST_F(MeetingPage, TranscriptRowsRenamingRegroupingAndMarkers) {
    const std::string note =
        "## Расшифровка\n\n"
        "**00:00:01 Я:** Начнём.\n\n**00:00:03 Спикер 1:** Да.\n\n**00:00:05 Спикер 10:** И я.\n\n**00:00:07 Спикер 1:** Ещё.\n\n"
        "## Спикер 1 и другие\n\nСпикер 1 сказал, Спикер 10 молчал, Спикер 1а нет. Я тоже.\n";
    // Two markers share 4000 ms and differ in their text, so they cannot be told apart by time
    // alone. The last one lies beyond the 8 s of sound and must still be listed.
    seed({.note = note, .markers = json::array({{{"ms", 4000}, {"text", "важно"}}, {{"ms", 4000}, {"text", ""}}, {{"ms", 60000}, {"text", "конец"}}})});
    // Voice data for regrouping: two clear groups of the other side's replies.
    speakers::Voices voices;
    // Even replies point along axis 0 and odd ones along axis 4, so the two groups are at right
    // angles. Axis 1 adds at most 0.05, enough to make the vectors of one group differ without
    // mixing the groups.
    for (int i = 0; i < 6; ++i) {
        std::vector<float> v(8, 0.0f);
        v[i % 2 == 0 ? 0 : 4] = 1.0f;
        v[1] = 0.01f * static_cast<float>(i);
        // Replies of 900 ms with 100 ms between them; the last one runs from 5500 to 6400 ms,
        // inside the track of 8 s.
        voices.segments.push_back({static_cast<std::uint64_t>(1000 * i + 500), static_cast<std::uint64_t>(1000 * i + 1400),
                                   transcript::Speaker::others(), "реплика " + std::to_string(i), speakers::encode(v)});
    }
    write_file(folder() / "voices.json", speakers::to_json(voices).dump(2));
    start(true);
    go();
    // Four replies and three markers.
    ASSERT_TRUE(driver->wait_for("document.querySelectorAll('.tr .tr-row').length === 7"));
    json rows = js(
        "[...document.querySelectorAll('.tr .tr-row')].map(r => [r.classList.contains('tr-mark') ? 'mark' : 'row',"
        " r.querySelector('.tr-time').textContent, r.querySelector('.tr-who, .tr-mark-title, .muted')?.textContent ?? ''])");
    // Markers are sorted in among the replies by time, and the two at the same time keep their
    // stored order. The one without text gets a label, and 60000 ms reads as 00:01:00.
    EXPECT_EQ(rows, json({{"row", "00:00:01", "Я"}, {"row", "00:00:03", "Спикер 1"}, {"mark", "00:00:04", "важно"},
                          {"mark", "00:00:04", "без подписи"}, {"row", "00:00:05", "Спикер 10"}, {"row", "00:00:07", "Спикер 1"},
                          {"mark", "00:01:00", "конец"}}));
    EXPECT_EQ(js("document.querySelector('.tr-who').classList.contains('is-me')"), true);
    EXPECT_EQ(js("document.querySelector('.tr-who').title"), "Переименовать «Я» во всей записи");
    shot("meeting-transcript-view");

    // "убрать" on the second marker at 4 s.
    driver->execute("document.querySelectorAll('[data-unmark]')[1].click();");
    ASSERT_TRUE(driver->wait_for("document.querySelectorAll('.tr .tr-mark').length === 2"));
    // The marker with text at the same time is still there, so the removal hit the one that was
    // clicked.
    EXPECT_EQ(meeting_file()["markers"], json::array({{{"ms", 4000}, {"text", "важно"}}, {{"ms", 60000}, {"text", "конец"}}}));

    // Refusals leave the note as it was.
    const std::string before = this->note();
    for (const auto& [name, message] : std::vector<std::pair<std::string, std::string>>{
             {"   ", "Имя не может быть пустым"},
             {std::string(41, 'a'), "Слишком длинное имя — до 40 знаков"},
             {"Анна: вторая", "В имени не должно быть «*» и «:»"}}) {
        // Index 1 is the second reply's name, "Спикер 1". The row is looked up again in each round
        // because the page may have been drawn anew.
        driver->execute("document.querySelectorAll('[data-rename]')[1].click();");
        ASSERT_TRUE(driver->wait_for("document.activeElement?.matches('.tr-who-input')"));
        EXPECT_EQ(js("document.activeElement.getAttribute('aria-label')"), "Новое имя для «Спикер 1»");
        driver->execute(
            "const f = document.activeElement; f.value = arguments[0];"
            "f.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));",
            {name});
        // The cases are spaces alone, 41 letters where 40 are allowed, and a colon, which would
        // break the pattern of a transcript line.
        EXPECT_TRUE(toast(message)) << name;
        EXPECT_TRUE(driver->wait_for("!document.querySelector('.tr-who-input')"));
    }
    // Compared after all three refusals, so none of them may have touched the file.
    EXPECT_EQ(this->note(), before);

    // Escape cancels; Enter renames everywhere by the rules.
    driver->execute("document.querySelectorAll('[data-rename]')[1].click();");
    ASSERT_TRUE(driver->wait_for("document.activeElement?.matches('.tr-who-input')"));
    shot("meeting-rename-field");
    driver->execute("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));");
    EXPECT_TRUE(driver->wait_for("!document.querySelector('.tr-who-input')"));
    driver->execute("document.querySelectorAll('[data-rename]')[1].click();");
    ASSERT_TRUE(driver->wait_for("document.activeElement?.matches('.tr-who-input')"));
    // The spaces around the name are to be trimmed, and the $1 has to survive: in a pattern
    // replacement it would be read as a reference to a group.
    driver->execute(
        "const f = document.activeElement; f.value = ' Анна $1 ';"
        "f.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));");
    EXPECT_TRUE(toast("«Спикер 1» теперь «Анна $1» — реплик: 2"));
    // The name changes in two heads and once in the text. "Спикер 10" and "Спикер 1а" stay because
    // the match ends at a word's end, and the heading "Спикер 1 и другие" stays too.
    EXPECT_EQ(this->note(),
              "## Расшифровка\n\n"
              "**00:00:01 Я:** Начнём.\n\n**00:00:03 Анна $1:** Да.\n\n**00:00:05 Спикер 10:** И я.\n\n**00:00:07 Анна $1:** Ещё.\n\n"
              "## Спикер 1 и другие\n\nАнна $1 сказал, Спикер 10 молчал, Спикер 1а нет. Я тоже.\n");
    driver->execute("document.querySelectorAll('[data-rename]')[0].click();");
    ASSERT_TRUE(driver->wait_for("document.activeElement?.matches('.tr-who-input')"));
    driver->execute(
        "const f = document.activeElement; f.value = 'Пётр';"
        "f.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));");
    EXPECT_TRUE(toast("«Я» теперь «Пётр» — реплик: 1"));
    // "Я" is an ordinary word as well as a speaker, so replacing it in the text would spoil
    // sentences.
    EXPECT_NE(this->note().find("Я тоже."), std::string::npos) << "\"Я\" changes only in the heads";

    // The speaker count: a refusal goes back to "как нашлось", a yes regroups.
    auto choose = [&](const std::string& value) {
        // Setting the value from a script fires no event, so the change event is sent by hand.
        driver->execute(
            "const s = document.querySelector('[data-speakers]'); s.value = arguments[0]; s.dispatchEvent(new Event('change'));", {value});
    };
    choose("3");
    answer(false, "Разделить расшифровку на 3 говорящих? Правки и переименования в расшифровке заменятся.");
    // The empty value stands for as many speakers as are found; the refused 3 must not remain
    // selected.
    EXPECT_EQ(js("document.querySelector('[data-speakers]').value"), "");
    choose("2");
    answer(true, "Разделить расшифровку на 2 говорящих? Правки и переименования в расшифровке заменятся.");
    EXPECT_TRUE(toast("Говорящих: 2"));
    // Regrouping rebuilds the transcript from voices.json, so the seeded replies and the renames
    // give way to "реплика 0" and the rest.
    EXPECT_NE(this->note().find("реплика 0"), std::string::npos) << this->note();
    json names = js("[...new Set([...document.querySelectorAll('.tr .tr-who')].map(b => b.textContent))].sort()");
    // The names are reduced to distinct ones and sorted. "Пётр" is gone because the voice data
    // holds replies of the other side alone.
    EXPECT_EQ(names, json({"Спикер 1", "Спикер 2"}));
    shot("meeting-regrouped");
    choose("");
    answer(true, "Разделить расшифровку на столько говорящих, сколько найдётся? Правки и переименования в расшифровке заменятся.");
    // The number is left open here, since it depends on how the grouping decides.
    EXPECT_TRUE(driver->wait_for("document.querySelector('#toast').textContent.startsWith('Говорящих: ')"));

    // Transcribing again asks first; while it runs the tabs stay with the rows' buttons disabled.
    const std::string regrouped = this->note();
    auto& service = window_services().service;
    // Held back until the cancel below: a reply that came first would replace the transcript.
    Reply slow = Reply::json(200, fake_openrouter::stt_reply({}));
    slow.head_delay = milliseconds(120000);
    service.reply("/audio/transcriptions", slow);
    press("[data-retranscribe]");
    answer(false, "Расшифровать заново? Нынешняя расшифровка и твои правки в ней заменятся новой.");
    // A refusal must leave the rows usable, which also shows that no run has started.
    EXPECT_EQ(js("document.querySelector('.tr-time').disabled"), false);
    press("[data-retranscribe]");
    answer(true, "Расшифровать заново? Нынешняя расшифровка и твои правки в ней заменятся новой.");
    ASSERT_TRUE(driver->wait_for("document.querySelector('.tr-time')?.disabled === true"));
    // The tools are disabled, the live section is absent and the tabs remain: a repeated run does
    // not take over the page as a first one does.
    EXPECT_EQ(js("[document.querySelector('[data-retranscribe]').disabled, document.querySelector('[data-speakers]').disabled,"
                 " !!document.querySelector('[data-live]'), !!document.querySelector('.tabs')]"),
              json({true, true, false, true}));
    shot("meeting-transcribing-again");
    page("const { api } = await import('./js/api.js'); return api.cancelJob(args[0]);", {kId});
    EXPECT_TRUE(driver->wait_for("document.querySelector('.tr-time')?.disabled === false", milliseconds(15000)));
    EXPECT_EQ(this->note(), regrouped) << "a cancelled run leaves the transcript";

    // A transcript edited by hand out of the pattern is shown as Markdown.
    press("[data-edit]");
    driver->execute("document.querySelector('[data-editor]').value = 'Просто **текст** без времени.';");
    press("[data-save]");
    ASSERT_TRUE(driver->wait_for("document.querySelector('[data-view] .md strong')?.textContent === 'текст'"));
    // Without times and names there are no rows to build, so the text is rendered like another
    // section and nothing typed is lost.
    EXPECT_EQ(js("document.querySelectorAll('[data-view] .tr-row').length"), 0);
    shot("meeting-transcript-markdown");
}

// ---- The player ----

TEST_F(MeetingPage, ThePlayerKeepsBothTracksTogether) {
    const std::string note =
        "## Расшифровка\n\n**00:00:01 Я:** Раз.\n\n**00:00:05 Спикер 1:** Два.\n\n**00:00:10 Я:** Три.\n\n"
        "## Конспект\n\nИтог.\n";
    // 30 s leave room for the jumps of 15 s and for clamping at both ends.
    seed({.note = note, .track_ms = 30000});
    start(true);
    go();
    ASSERT_TRUE(driver->wait_for("document.querySelectorAll('.player audio').length === 2 && "
                                 "[...document.querySelectorAll('.player audio')].every(a => a.readyState >= 1)"));
    EXPECT_EQ(js("document.querySelector('.player-time').textContent"), "00:00:00 / 00:00:30");
    EXPECT_EQ(js("[...document.querySelectorAll('.player-rate option')].map(o => o.textContent)"), json({"1×", "1,25×", "1,5×", "2×"}));
    // Accepts the page's own scheme or http, so the check does not depend on how the sound is
    // served.
    EXPECT_EQ(js("[...document.querySelectorAll('.player audio')].map(a => new URL(a.src).protocol === location.protocol || a.src.startsWith('http'))"),
              json({true, true}));

    driver->click("[data-play]");
    // Past 1.2 s the first reply, at 1 s, has begun, which the row check below relies on.
    ASSERT_TRUE(driver->wait_for("document.querySelector('.player audio').currentTime > 1.2", milliseconds(15000)));
    EXPECT_EQ(js("document.querySelector('[data-play]').getAttribute('aria-label')"), "Пауза");
    // The other track is put back at each time update of the first, so right after every update
    // (the player's own handler runs first) the two are within the limit, also after the second
    // was pushed half a second off; between updates a loaded machine may let them drift further.
    json drift = driver->execute_async(
        "const done = arguments[0]; const [a, b] = document.querySelectorAll('.player audio'); let worst = 0, n = 0;"
        "b.currentTime = a.currentTime + 0.5;"
        "const check = () => { worst = Math.max(worst, Math.abs(a.currentTime - b.currentTime));"
        "  if (++n === 8) { a.removeEventListener('timeupdate', check); done({ worst, playing: !a.paused && !b.paused }); } };"
        "a.addEventListener('timeupdate', check);");
    // The worst of eight updates. The half second added in the script would break the limit at
    // once if the player did not pull the second track back.
    EXPECT_LT(drift["worst"].get<double>(), 0.12) << drift.dump();
    EXPECT_EQ(drift["playing"], true);
    // The row whose time was passed last is marked; the next reply starts at 5 s.
    EXPECT_TRUE(driver->wait_for("document.querySelector('.tr-row.is-playing')?.dataset.ms === '1000'"));
    shot("meeting-player-playing");

    driver->execute("const s = document.querySelector('[data-rate]'); s.value = '2'; s.dispatchEvent(new Event('change'));");
    // Both tracks change speed together; otherwise they would drift apart by a second for each
    // second played.
    EXPECT_EQ(js("[...document.querySelectorAll('.player audio')].map(a => a.playbackRate)"), json({2, 2}));

    // Space: not while typing in the title; on the page it pauses.
    driver->execute("document.querySelector('.title-input').focus();"
                    "document.querySelector('.title-input').dispatchEvent(new KeyboardEvent('keydown', { key: ' ', bubbles: true }));");
    // The space belongs to the text field while it has the focus, so the sound goes on.
    EXPECT_EQ(js("document.querySelector('.player audio').paused"), false);
    driver->execute("document.activeElement.blur(); document.body.dispatchEvent(new KeyboardEvent('keydown', { key: ' ', bubbles: true }));");
    ASSERT_TRUE(driver->wait_for("[...document.querySelectorAll('.player audio')].every(a => a.paused)"));

    // Jumps, arrows and the waveform, all without playing.
    auto at = [&] { return js("[...document.querySelectorAll('.player audio')].map(a => a.currentTime)"); };
    // Both tracks are set, since moving one alone would leave the result to the pull between them.
    driver->execute("document.querySelectorAll('.player audio').forEach(a => { a.currentTime = 2; });");
    driver->click("[data-forward]");
    json t = at();
    // 2 + 15 = 17, on both tracks.
    EXPECT_NEAR(t[0].get<double>(), 17, 0.05);
    EXPECT_NEAR(t[1].get<double>(), 17, 0.05);
    driver->click("[data-forward]");
    driver->click("[data-forward]");
    // 17 + 15 + 15 would be 47, past the 30 s track.
    EXPECT_NEAR(at()[0].get<double>(), 30, 0.05) << "seeking stops at the end";
    driver->click("[data-back]");
    // Back by 15 from the clamped 30, not from the 47 that was asked for.
    EXPECT_NEAR(at()[0].get<double>(), 15, 0.05);
    driver->execute("document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowLeft', bubbles: true }));");
    // An arrow moves by 5 s: 15 becomes 10.
    EXPECT_NEAR(at()[0].get<double>(), 10, 0.05);
    EXPECT_TRUE(driver->wait_for("document.querySelector('.tr-row.is-playing')?.dataset.ms === '10000'"));
    // Three steps of 5 from 10 would end at -5.
    for (int i = 0; i < 3; ++i)
        driver->execute("document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowLeft', bubbles: true }));");
    EXPECT_NEAR(at()[1].get<double>(), 0, 0.05) << "seeking stops at 0";
    // At 0 no reply has started yet, the first being at 1 s, so no row is marked.
    EXPECT_EQ(js("document.querySelectorAll('.tr-row.is-playing').length"), 0);
    driver->execute(
        "const c = document.querySelector('.player-wave'); const r = c.getBoundingClientRect();"
        "c.dispatchEvent(new PointerEvent('pointerdown', { pointerId: 1, clientX: r.left + r.width / 2, clientY: r.top + 5, bubbles: true }));");
    // The middle of the bar is half of 30 s. The wider tolerance allows for positions rounded to
    // pixels.
    EXPECT_NEAR(at()[0].get<double>(), 15, 0.3);
    EXPECT_EQ(js("document.querySelector('.player audio').paused"), true);
    // 15 s lies after the last reply, which stays marked until the end.
    EXPECT_EQ(js("document.querySelector('.tr-row.is-playing')?.dataset.ms"), "10000");

    // A time button seeks and plays.
    driver->click(".tr-row[data-ms='5000'] .tr-time");
    EXPECT_TRUE(driver->wait_for("!document.querySelector('.player audio').paused"));
    // Playback has already begun when the position is read, and at double speed, so it may be a
    // little past 5.
    EXPECT_NEAR(at()[0].get<double>(), 5, 0.6);
    driver->click("[data-play]");
    ASSERT_TRUE(driver->wait_for("document.querySelector('.player audio').paused"));

    // A mark from the player lands among the markers; the elements survive re-renders.
    driver->execute("document.querySelectorAll('.player audio').forEach(a => { a.currentTime = 8.4; });");
    driver->click("[data-mark]");
    // The label drops the fraction: 8.4 s reads as 00:00:08, while the file keeps 8400 ms.
    EXPECT_TRUE(toast("Отмечено: 00:00:08"));
    EXPECT_TRUE(driver->wait_for("document.querySelectorAll('.tr .tr-mark').length === 1"));
    EXPECT_EQ(meeting_file()["markers"], json::array({{{"ms", 8400}, {"text", ""}}}));
    // Kept for comparison by identity: replacing the element would stop the sound and lose its
    // position.
    driver->execute("window.__audio = document.querySelector('.player audio');");
    driver->click("[data-tab='Конспект']");
    driver->click("[data-tab='Расшифровка']");
    // Gives false if the element was replaced and the position if it is the same, so one
    // comparison checks both.
    EXPECT_EQ(js("document.querySelector('.player audio') === window.__audio && window.__audio.currentTime"), 8.4);
    EXPECT_EQ(js("document.querySelector('.player audio').playbackRate"), 2);
    shot("meeting-player-marked");
}

// A player whose page has stood open starts at once: the first press after the page has been
// open 5 s (a media stream that sat unplayed can hold the position at 0 for as long as it sat),
// a press after a pause, a seek while paused and another 5 s, which must start from the sought
// place, and a press after the end, which starts over. A start takes about 0.1-0.2 s here; the
// 2 s bound lies well under the 5 s stall and leaves a busy two-core machine room.
TEST_F(MeetingPage, PlaybackStartsSoonAfterThePageHasStoodOpen) {
    // No note and no transcript, so the player is shown to work for a plain recording too.
    seed({.note = "", .transcribed = false, .track_ms = 30000});
    start(false);
    go();
    // A readyState of 2 means that data for the current position is there, so loading time does
    // not enter the measurement.
    ASSERT_TRUE(driver->wait_for("document.querySelectorAll('.player audio').length === 2 && "
                                 "[...document.querySelectorAll('.player audio')].every(a => a.readyState >= 2)"));
    const std::string paused = "[...document.querySelectorAll('.player audio')].every(a => a.paused)";
    // The cases run in order on one page, and each starts from the state that the one before it
    // left.
    struct Case {
        const char* before;  // script run before the page stands
        std::string ready;   // what holds before it stands
        int stand_ms;
        double from;  // where playback starts, s
    };
    // The third case seeks to 29.7 s while the second one is still playing, so the track runs out
    // by itself; the next press then has to start from 0.
    const Case cases[] = {
        {"", paused, 5000, 0.0},
        // The first case left it playing.
        {"document.querySelector('[data-play]').click();"
         "document.querySelectorAll('.player audio').forEach(a => { a.currentTime = 12; });",
         paused, 5000, 12.0},
        {"document.querySelectorAll('.player audio').forEach(a => { a.currentTime = 29.7; });",
         "document.querySelector('.player audio').ended && " + paused, 0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        driver->execute(c.before);
        // Standing begins from a known state, paused or ended, so the wait after it measures idle
        // time and not the rest of a playback.
        ASSERT_TRUE(driver->wait_for(c.ready));
        std::this_thread::sleep_for(milliseconds(c.stand_ms));
        // Press play and wait until the first track has played 0.1 s past the start; how long
        // that took, and the lowest position a time update showed on the way.
        json started = driver->execute_async(
            "const [from, done] = arguments; const a = document.querySelector('.player audio'); let lowest = a.currentTime;"
            "a.addEventListener('timeupdate', () => { lowest = Math.min(lowest, a.currentTime); });"
            "const t = performance.now(); document.querySelector('[data-play]').click();"
            "const tick = () => { if (a.currentTime >= from + 0.1 && a.currentTime < from + 5) done({ ms: performance.now() - t, lowest });"
            "  else if (performance.now() - t > 15000) done({ ms: -1, at: a.currentTime, lowest }); else setTimeout(tick, 5); }; tick();",
            {c.from});
        std::printf("playback started %.0f ms after the press\n", started["ms"].get<double>());
        // A start counts when the position lies between 0.1 s and 5 s past the expected place. The
        // upper bound matters after the end: the old position of 30 s would otherwise pass as
        // started from 0. A value of -1 means that 15 s went by without a start.
        EXPECT_GE(started["ms"].get<double>(), 0) << started.dump();
        EXPECT_LT(started["ms"].get<double>(), 2000) << started.dump();
        // Catches a start that falls back to the beginning first: from 12 s no position below
        // 11.95 may be seen.
        EXPECT_GE(started["lowest"].get<double>(), c.from - 0.05) << started.dump();
        // The script timed the first track; this makes sure that the second one plays too and that
        // the button shows it.
        EXPECT_TRUE(driver->wait_for("document.querySelector('[data-play]').getAttribute('aria-label') === 'Пауза' && "
                                     "[...document.querySelectorAll('.player audio')].every(a => !a.paused)"));
    }
}

// ---- Links inside a note ----

TEST_F(MeetingPage, ALinkToAnotherFileOfTheProgramLeavesThePageInPlace) {
    seed({.note = "## Конспект\n\nСм. [план](docs/plan.md), [скрипт](js/main.js) и [настройки](#/settings).\n"});
    start(true);
    go();
    driver->click("[data-tab='Конспект']");
    ASSERT_TRUE(driver->wait_for("document.querySelector('[data-section-md] a')"));
    // A loaded document gets a new window object, so this value is lost if the page was left, even
    // when the address looks the same afterwards.
    driver->execute("window.__page = 'the same document';");
    const std::string before = driver->url();
    auto stays = [&](const std::string& what) {
        std::this_thread::sleep_for(milliseconds(500));  // time for a navigation to begin
        // Both the address and the mark are checked: the address catches a changed route, the mark
        // a reload in place.
        EXPECT_EQ(driver->url(), before) << what;
        EXPECT_EQ(js("window.__page ?? null"), json("the same document")) << what;
    };
    driver->click("[data-section-md] a[href='docs/plan.md']");
    stays("a relative link");
    driver->click("[data-section-md] a[href='js/main.js']");
    stays("a link to the page's own script");
    // A navigation by script takes another way than a clicked link and has to be stopped as well.
    driver->execute("location.href = 'hudlo://app/js/main.js';");
    stays("a script's navigation");
    shot("meeting-relative-link-clicked");

    driver->click("[data-section-md] a[href='#/settings']");
    EXPECT_TRUE(driver->wait_for("document.querySelector('#crumbs').textContent === 'Tarvel Hudlo/Настройки'"))
        << "a route of the page still works";
    // The route changes through the hash alone, so the document and its mark survive.
    EXPECT_EQ(js("window.__page ?? null"), json("the same document"));
}

// ---- Title and deleting ----

// A transcript long enough that the page scrolls in every window size.
std::string long_transcript() {
    // Replies two seconds apart: the last of the 40 starts at 78 s, written as 00:01:18. They use
    // the same line pattern as a real transcript, so they become rows with time buttons.
    std::string note = "## Расшифровка\n\n";
    for (int i = 0; i < 40; ++i) {
        const int s = 2 * i;
        char time[16];
        std::snprintf(time, sizeof time, "00:%02d:%02d", s / 60, s % 60);
        // Even replies are "Я", odd ones "Спикер 1".
        note += std::string("**") + time + (i % 2 ? " Спикер 1:** " : " Я:** ") + "Реплика номер " + std::to_string(i) + ".\n\n";
    }
    return note;
}

// The player bar stays whole at the bottom edge of the window, at the widths on either side of
// the narrow layout, while the page scrolls behind it.
TEST_F(MeetingPage, ThePlayerBarStaysWholeOnScreenAtEveryWidth) {
    // 90 s of sound cover the last reply at 78 s.
    seed({.note = long_transcript(), .track_ms = 90000});
    start(true);
    go();
    ASSERT_TRUE(driver->wait_for("document.querySelector('.player [data-play]')"));
    for (const auto& [width, height] : {std::pair{1100, 760}, std::pair{900, 640}, std::pair{760, 520}}) {
        const std::string size = std::to_string(width) + " × " + std::to_string(height);
        driver->set_window_size(width, height);
        // The window manager applies a new size later than the call, so measuring has to wait
        // until the page sees it.
        ASSERT_TRUE(driver->wait_for("innerWidth === " + std::to_string(width) + " && innerHeight === " + std::to_string(height)))
            << size;
        // Scrolled to the top, where a bar placed after the content would be far below the edge.
        // Two animation frames let the layout settle before it is measured.
        json box = driver->execute_async(
            "const done = arguments[0]; const main = document.querySelector('#app'); main.scrollTop = 0;"
            "requestAnimationFrame(() => requestAnimationFrame(() => {"
            "  const bar = document.querySelector('.player').getBoundingClientRect();"
            "  const play = document.querySelector('.player [data-play]').getBoundingClientRect();"
            "  done({ scrolls: main.scrollHeight > main.clientHeight, bar: [bar.top, bar.bottom], play: [play.top, play.bottom],"
            "    edge: main.getBoundingClientRect().bottom }); }));");
        shot("meeting-player-" + std::to_string(width) + "x" + std::to_string(height));
        // Without anything to scroll, a bar in the normal flow could be in view by chance and the
        // test would show nothing.
        EXPECT_EQ(box["scrolls"], true) << size;
        const double edge = box["edge"].get<double>();
        // The scrolling area itself must end at the window's bottom, since the bar is measured
        // against it.
        EXPECT_NEAR(edge, height, 0.5) << size;
        EXPECT_NEAR(box["bar"][1].get<double>(), edge, 0.5) << size << ": the bar sits at the window's bottom edge";
        EXPECT_LE(box["play"][1].get<double>(), edge) << size << ": the play button is whole";
        // The button has to lie inside the bar at its top as well as at the bottom.
        EXPECT_GE(box["play"][0].get<double>(), box["bar"][0].get<double>()) << size;
    }
}

// Keyboard focus looks the same on every control: the 2 px accent outline, never WebKit's ring.
TEST_F(MeetingPage, EveryControlShowsTheAccentFocusOutline) {
    seed({.note = long_transcript()});
    start(true);
    go();
    ASSERT_TRUE(driver->wait_for("document.querySelector('.tr-time') && document.querySelector('.player [data-play]')"));
    // One selector for each kind of control; the first match on the page stands for its kind.
    for (const char* selector : {"[role=tab]", ".tr-time", ".player-btn", ".player-rate", ".ui-btn", ".link-btn", ".hdr-crumb"}) {
        // A missing element gives null, which the next check reports by its selector instead of
        // failing inside the script.
        json focus = driver->execute(
            "const el = document.querySelector(arguments[0]); if (!el) return null; el.focus();"
            "const s = getComputedStyle(el);"
            "return { visible: el.matches(':focus-visible'), outline: [s.outlineStyle, s.outlineWidth, s.outlineColor, s.outlineOffset] };",
            {selector});
        ASSERT_TRUE(focus.is_object()) << selector << " is not on the page";
        // Styles for :focus-visible apply only when the browser decides to show the focus, so this
        // is checked before the outline itself.
        EXPECT_EQ(focus["visible"], true) << selector;
        // Style, width, colour and offset as computed by the browser. Changing the accent colour
        // means changing this value too.
        EXPECT_EQ(focus["outline"], json({"solid", "2px", "rgb(166, 83, 60)", "2px"})) << selector;
    }
    driver->execute("document.querySelector('[role=tab]').focus();");
    shot("meeting-tab-focused");
}

TEST_F(MeetingPage, TheTitleRenamesWithEnterAndTheMeetingIsDeleted) {
    seed({.note = "## Расшифровка\n\n**00:00:01 Я:** Раз.\n"});
    start(true);
    go();
    ASSERT_TRUE(driver->wait_for("document.querySelector('.title-input')"));
    // Puts the text in without typing it and then sends the key as an event, so the outcome
    // depends on how the page handles that key.
    auto type = [&](const std::string& text, const std::string& key) {
        driver->execute(
            "const f = document.querySelector('.title-input'); f.focus(); f.value = arguments[0];"
            "f.dispatchEvent(new KeyboardEvent('keydown', { key: arguments[1], bubbles: true }));",
            {text, key});
    };
    type("Черновик", "Escape");
    // Escape brings the old title back and takes the focus off the field.
    EXPECT_EQ(js("document.querySelector('.title-input').value"), "Планёрка команды");
    EXPECT_EQ(js("document.activeElement === document.querySelector('.title-input')"), false);
    // Leaving the field could also save it, so a wrong save gets time to reach the file before the
    // file is read.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(meeting_file()["title"], "Планёрка команды");
    type("Встреча с клиентом", "Enter");
    // The breadcrumb follows the new title, which shows that the change went beyond the field
    // itself.
    EXPECT_TRUE(driver->wait_for("document.querySelector('#crumbs').textContent.endsWith('Встреча с клиентом')"));
    EXPECT_EQ(meeting_file()["title"], "Встреча с клиентом");

    driver->click("[data-delete]");
    // The prompt names the new title, so it is built from the meeting as it is now.
    answer(false, "Удалить «Встреча с клиентом» вместе со звуком и результатами? Это не отменить.");
    EXPECT_TRUE(fs::exists(folder()));
    driver->click("[data-delete]");
    answer(true, "Удалить «Встреча с клиентом» вместе со звуком и результатами? Это не отменить.");
    // The page returns to the list, because its own meeting no longer exists.
    EXPECT_TRUE(driver->wait_for("location.hash === '#/'"));
    // The whole folder is gone, with the sound, the note and meeting.json.
    EXPECT_FALSE(fs::exists(folder()));
}

}  // namespace
