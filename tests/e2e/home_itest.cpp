// The home screen end to end in the real program: the library list with its rows, badges and
// search, the AI notice, and adding a file by the dialog and by a drop. Meetings are seeded
// as library folders before the program starts.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "support/window_session.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::WindowTest;
using testing_support::wav_bytes;
using testing_support::real_program;
using testing_support::write_file;


// Checks the home screen by writing meeting folders under `home`, starting the program over them
// and reading the page back through scripts run by `driver`. Calls to seed() come before open(),
// because the list is expected to show what is already on disk at the start. The search helper
// changes the filter, and the two helpers after it read which rows and which message are left.
// Added files are checked by the page's address and by the number of meetings the page's own API
// reports.
class HomeTest : public WindowTest {
protected:
    fs::path library() const { return home / "data" / "com.tarvelhudlo.app" / "meetings"; }

    // The duration shown comes from duration_ms in meeting.json, not from the sound: me.wav has
    // the same small content for any positive track_ms, so a 90 minute meeting costs no 90 minute
    // file. Zero leaves the audio list empty.
    void seed(const std::string& id, const std::string& title, const std::string& created, int track_ms, bool transcribed) {
        fs::create_directories(library() / id / "audio");
        json audio = json::array();
        if (track_ms > 0) {
            audio.push_back({{"file", "me.wav"}, {"speaker", {{"kind", "me"}}}, {"duration_ms", track_ms}});
            write_file(library() / id / "audio" / "me.wav", wav_bytes(100));
        }
        // `created` also serves as updated_at and, for a transcribed meeting, as transcribed_at.
        // No note is written, so the badge has to follow from transcribed_at.
        json meeting = {{"id", id}, {"title", title}, {"created_at", created}, {"updated_at", created}, {"audio", audio},
                        {"recording", false}, {"transcribed_at", transcribed ? json(created) : json(nullptr)},
                        {"markers", json::array()}};
        write_file(library() / id / "meeting.json", meeting.dump(2));
    }

    // Setting `value` by script fires no event, so the input event is sent by hand; without it the
    // filter would not run.
    void search(const std::string& query) {
        driver->execute(
            "const f = document.querySelector('[data-records-search]'); f.value = arguments[0];"
            "f.dispatchEvent(new Event('input', {bubbles: true}));",
            {query});
    }
    // Rows filtered out stay in the document with `hidden` set, so counting the elements alone
    // would not show the effect of a search.
    json visible_titles() {
        return driver->execute(
            "return [...document.querySelectorAll('[data-record]')].filter(r => !r.hidden)"
            ".map(r => r.querySelector('.record-title').textContent);");
    }
    bool nothing_found_shown() {
        return driver->execute("return !document.querySelector('[data-records-none]').hidden;").get<bool>();
    }
    // page() wraps the result, so callers read the number under "value".
    json meeting_count() { return page("const { api } = await import('./js/api.js'); return (await api.listMeetings()).length;"); }
};

TEST_F(HomeTest, WithoutMeetingsThereIsNoListAndTheNoticeAsksForAKey) {
    open(real_program());
    ASSERT_TRUE(driver->wait_for("document.querySelector('.home .hero h1')"));
    // The `?.` lets a missing notice fail its own expectation instead of breaking the whole
    // script.
    json view = driver->execute(
        "return { hero: document.querySelector('.hero h1').textContent,"
        " record: document.querySelector('.hero a.hero-btn').getAttribute('href'),"
        " drop: document.querySelector('.hero.drop').textContent,"
        " notice: document.querySelector('.notice')?.textContent, noticeLink: document.querySelector('.notice a')?.getAttribute('href'),"
        " list: document.querySelectorAll('.records, [data-records-search], .records-section').length };");
    EXPECT_EQ(view["hero"], "Запиши встречу");
    EXPECT_EQ(view["record"], "#/new");
    // textContent joins neighbouring elements without a space, hence "файл.mp3".
    EXPECT_EQ(view["drop"], "Уже есть запись? Перетащи аудиофайл сюда или выбери файл.mp3, m4a, wav, aiff, flac, ogg");
    EXPECT_EQ(view["notice"], "Чтобы расшифровывать записи, подключи ИИ — это минута.");
    EXPECT_EQ(view["noticeLink"], "#/settings");
    EXPECT_EQ(view["list"], 0) << "no list section at all";
    shot("home-empty");
}

TEST_F(HomeTest, RowsComeNewestFirstWithMetaAndBadgesAndTheSearchFilters) {
    // Seeded oldest first, so the expected newest-first order cannot come from the order of
    // writing.
    seed("20250110-100000", "Итоги квартала", "2025-01-10T10:00:00Z", 12 * 60000, true);
    seed("20250314-093000", "Планёрка <команды>", "2025-03-14T09:30:00Z", 90 * 60000, false);
    seed("20250402-150000", "Созвон с клиентом", "2025-04-02T15:00:00Z", 0, false);
    seed("20250403-160000", "Ретро", "2025-04-03T16:00:00Z", 30000, false);
    open(real_program());
    ASSERT_TRUE(driver->wait_for("document.querySelectorAll('[data-record]').length === 4"));
    json rows = driver->execute(
        "return [...document.querySelectorAll('[data-record]')].map(r => [r.getAttribute('href'),"
        " r.querySelector('.record-title').textContent, r.querySelector('.record-meta').textContent,"
        " r.querySelector('.status').textContent, r.querySelector('.status').className]);");
    ASSERT_EQ(rows.size(), 4u);
    // 30000 ms is under a minute and gets words instead of a number; the row without sound below
    // has no duration part at all.
    EXPECT_EQ(rows[0], json({"#/m/20250403-160000", "Ретро", "3 апр., 16:00 · меньше минуты", "Не расшифровано", "status status-todo"}));
    EXPECT_EQ(rows[1], json({"#/m/20250402-150000", "Созвон с клиентом", "2 апр., 15:00", "Нет звука", "status"}));
    // The title must come back with its angle brackets: read as HTML, "<команды>" would vanish
    // from the text. 90 * 60000 ms becomes 1 ч 30 мин.
    EXPECT_EQ(rows[2], json({"#/m/20250314-093000", "Планёрка <команды>", "14 мар., 09:30 · 1 ч 30 мин", "Не расшифровано",
                             "status status-todo"}));
    EXPECT_EQ(rows[3], json({"#/m/20250110-100000", "Итоги квартала", "10 янв., 10:00 · 12 мин", "Расшифровано", "status"}));
    EXPECT_EQ(driver->execute("return document.querySelector('[data-records-search]').placeholder;"), "Найти запись…");
    EXPECT_FALSE(nothing_found_shown());
    shot("home-full");
    driver->execute("document.querySelector('.records').scrollIntoView({block: 'end'});");
    shot("home-full-list");

    // Outer spaces and capitals in the query must not matter, Cyrillic ones included.
    search("  не РАСШИФРОВАНО ");
    EXPECT_EQ(visible_titles(), json({"Ретро", "Планёрка <команды>"})) << "the status text is searched";
    search("мар");
    EXPECT_EQ(visible_titles(), json({"Планёрка <команды>"})) << "the date is searched";
    search("клиент");
    EXPECT_EQ(visible_titles(), json({"Созвон с клиентом"}));
    EXPECT_FALSE(nothing_found_shown());
    search("нет такой встречи");
    EXPECT_EQ(visible_titles(), json::array());
    EXPECT_TRUE(nothing_found_shown());
    shot("home-nothing-found");
    search("");
    EXPECT_EQ(visible_titles().size(), 4u);
    EXPECT_FALSE(nothing_found_shown());
}

TEST_F(HomeTest, AFileAddedByTheDialogOpensItsNewMeeting) {
    fs::path file = home / "Встреча с отделом.wav";
    write_file(file, wav_bytes(1500));
    // The path is handed over at the start, so the click below needs nobody to answer a file
    // dialog.
    open(real_program(), {"--dialog-answer", file.string()});
    ASSERT_TRUE(driver->wait_for("document.querySelector('[data-pick-audio]')"));
    driver->click("[data-pick-audio]");
    ASSERT_TRUE(driver->wait_for("location.hash.startsWith('#/m/')")) << driver->execute("return location.hash;");
    // With an empty list, `list[0].id` throws and there is no "value", which is why that key is
    // asserted before anything is read from it.
    json added = page(
        "const { api } = await import('./js/api.js'); const list = await api.listMeetings();"
        "return { count: list.length, id: list[0].id, title: list[0].title, hash: location.hash };");
    ASSERT_TRUE(added.contains("value")) << added.dump();
    EXPECT_EQ(added["value"]["count"], 1);
    EXPECT_EQ(added["value"]["hash"], "#/m/" + added["value"]["id"].get<std::string>());
}

TEST_F(HomeTest, ADroppedAudioFileIsAddedAndAnotherKindIsRefusedWithoutACommand) {
    fs::path notes = home / "заметки.txt";
    // The capital extension checks that the file kind is recognised whatever its case.
    fs::path audio = home / "созвон.WAV";
    write_file(notes, "не звук");
    write_file(audio, wav_bytes(1500));
    open(real_program());
    ASSERT_TRUE(driver->wait_for("document.querySelector('.home')"));
    // The window hands a drop to the page as its "hudlo://drop" event.
    const std::string drop = "window.hudloDeliver('hudlo://drop', JSON.stringify([arguments[0]]));";
    driver->execute(drop, {notes.string()});
    ASSERT_TRUE(driver->wait_for("!document.querySelector('#toast').hidden"));
    json toast = driver->execute("return [document.querySelector('#toast').textContent, document.querySelector('#toast').className];");
    EXPECT_EQ(toast, json({"Это не аудиофайл — подойдут mp3, m4a, wav, aiff, flac, ogg", "toast is-error"}));
    shot("home-drop-refused");
    EXPECT_EQ(meeting_count()["value"], 0) << "no command for a refused file";
    // An empty hash shows that the refused drop did not leave the home screen.
    EXPECT_EQ(driver->execute("return location.hash;"), "");

    // The same session takes the good file, so a refusal must not block later drops.
    driver->execute(drop, {audio.string()});
    ASSERT_TRUE(driver->wait_for("location.hash.startsWith('#/m/')"));
    EXPECT_EQ(meeting_count()["value"], 1);
}

}  // namespace
