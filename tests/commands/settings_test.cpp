// The settings commands: settings.json, the masked key, moving the library (also to another
// device) and the desktop's sound settings.
#include "core/commands/settings.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strict_json.hpp"
#include "core/commands/library.hpp"
#include "support/fake_capture.hpp"
#include "support/fake_host.hpp"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing_support::App;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Answers of the commands are JSON text, so an expected plain message is put into the same form,
// with its quotes and escapes, before the two are compared as strings.
std::string json_string(std::string_view text) { return strict_json::compact(nlohmann::ordered_json(text)); }

// GLib finds desktop entries below XDG_DATA_HOME, read at its first use: point it at a private
// folder before any test runs.
class PrivateDesktop : public testing::Environment {
public:
    // gtest calls this once, ahead of the first test. The last argument 1 of setenv replaces
    // values inherited from the user's session, so the desktop entries of the machine play no
    // part.
    void SetUp() override {
        dir = std::make_unique<TempDir>();
        fs::create_directories(dir->path() / "applications");
        setenv("XDG_DATA_HOME", dir->path().c_str(), 1);
        // The folder "none" is not created. System-wide entries are therefore not found, which the
        // expectation that no sound settings are installed depends on.
        setenv("XDG_DATA_DIRS", (dir->path() / "none").c_str(), 1);
        // GLib indexes the entries once; a fake sound-settings program that leaves a mark.
        write_file(dir->path() / "applications" / "hudlo-fake-sound.desktop",
                   fmt::format("[Desktop Entry]\nType=Application\nName=Звук\nExec=touch {}\n", opened().string()));
    }
    // Nothing but the Exec line of the fake entry creates this file, so its existence shows that
    // the entry was really launched.
    fs::path opened() const { return dir->path() / "opened"; }
    // Runs after the last test. Holding the folder by pointer lets it be deleted here and not at
    // some point during static destruction.
    void TearDown() override { dir.reset(); }
    std::unique_ptr<TempDir> dir;
};
// Registration happens while globals are initialised, before main starts the tests. gtest takes
// ownership of the object, so this pointer must not be deleted. The cast is needed because gtest
// hands back the base class pointer.
auto* const desktop = static_cast<PrivateDesktop*>(testing::AddGlobalTestEnvironment(new PrivateDesktop));

// Building the object with the JSON library escapes quotes and backslashes that a path may
// contain; formatting it by hand would not.
std::string path_args(const fs::path& path) {
    return strict_json::compact(nlohmann::ordered_json{{"path", path.string()}});
}

// The file is read and parsed again on each call, so an expectation sees what is on disk now. Text
// that is not valid JSON throws and fails the test.
nlohmann::json settings_on_disk(const App& app) { return nlohmann::json::parse(read_file(app.config() / "settings.json")); }

// ---- get_settings and save_settings -------------------------------------------------------------

TEST(Settings, ViewShowsOnlyTheMaskedKey) {
    App app;
    auto view = app("get_settings");
    ASSERT_TRUE(view.ok) << view.json;
    // The whole answer is compared, so a renamed, added or reordered field fails here. Doubled
    // braces are how fmt writes one literal brace. Both folder fields are equal because no other
    // folder has been chosen yet.
    EXPECT_EQ(view.json, fmt::format(R"({{"settings":{},"openrouter_key":null,"meetings_dir":"{}","default_meetings_dir":"{}","capture_supported":true}})",
                                     strict_json::compact(settings::to_json(settings::Settings::defaults())),
                                     app.library().string(), app.library().string()));
    // The mask keeps the first eight characters, "sk-or-v1", and the last four, "cdef". The digits
    // between them must not show up anywhere in the answer, which the second expectation checks
    // separately.
    ASSERT_TRUE(app.secrets->set("openrouter", "sk-or-v1-0123456789abcdef"));
    view = app("get_settings");
    EXPECT_THAT(view.json, HasSubstr(R"("openrouter_key":"sk-or-v1…cdef")"));
    EXPECT_THAT(view.json, testing::Not(HasSubstr("0123456789")));

    // A failing key store turns the whole answer into an error. A view with a null key would look
    // the same as "no key saved".
    app.secrets->fail_with("нет ответа");
    EXPECT_EQ(app("get_settings").json, json_string("хранилище ключей ОС: нет ответа"));
}

TEST(Settings, SaveValidatesThenWritesAsSent) {
    App app;
    // A value of one space counts as empty. The missing file afterwards shows that validation
    // comes before the first write, so a refused save leaves no trace.
    EXPECT_EQ(app("save_settings", R"({"settings":{"ai_model":" "}})").json, json_string("поле «модель ИИ» не может быть пустым"));
    EXPECT_FALSE(fs::exists(app.config() / "settings.json"));
    // Only two known fields and one unknown field are sent, and the save still succeeds. Success
    // without a result is the JSON text null.
    auto saved = app("save_settings", R"({"settings":{"language":"en","storage_dir":"/elsewhere","extra":1}})");
    EXPECT_EQ(saved.json, "null");
    EXPECT_EQ(settings_on_disk(app)["language"], "en");
    // This command only records the folder. Moving the meetings is the work of set_storage_dir, so
    // the running store keeps its root.
    EXPECT_EQ(settings_on_disk(app)["storage_dir"], "/elsewhere");
    EXPECT_EQ(app.state->store()->root(), app.library()) << "nothing moves until the next start";
}

// ---- set_storage_dir ---------------------------------------------------------------------------

// A library of two meetings with a note and a track file each.
std::vector<std::string> fill(commands::AppState& state) {
    // Ids are returned in the order of creation. Checks in here use EXPECT because the ASSERT
    // macros return without a value and cannot be used in a function that returns one.
    std::vector<std::string> ids;
    for (auto title : {"Первая", "Вторая"}) {
        auto store = state.store();
        auto id = store->create(title, datetime::now()).value().id;
        EXPECT_TRUE(store->save_note(id, "## Конспект\n\nтекст"));
        // The move test compares this size of 3000 bytes at the new place, so a track that arrives
        // cut short is noticed.
        write_file(store->audio_path(id, "me.wav").value(), std::string(3000, 'x'));
        ids.push_back(id);
    }
    return ids;
}

TEST(StorageDir, MovesTheLibraryToAnotherDeviceAndBack) {
    App app;  // in the temporary folder of the work machine
    auto ids = fill(*app.state);
    // /dev/shm is normally a memory file system of its own. A rename cannot cross file systems, so
    // this move has to copy the files and then delete the originals.
    TempDir shm("/dev/shm");
    const auto elsewhere = shm / "Встречи";

    // Two spaces in front and a space with a tab behind must be gone from the answer, the settings
    // and the root of the store alike.
    auto moved = app("set_storage_dir", path_args("  " + elsewhere.string() + " \t"));
    ASSERT_TRUE(moved.ok) << moved.json;
    EXPECT_EQ(moved.json, json_string(elsewhere.string()));
    EXPECT_EQ(settings_on_disk(app)["storage_dir"], elsewhere.string()) << "trimmed";
    EXPECT_EQ(app.state->store()->root(), elsewhere);
    // Both halves of a move are checked for each meeting: the content has arrived whole, and the
    // old folder no longer has it.
    for (const auto& id : ids) {
        EXPECT_EQ(read_file(elsewhere / id / "audio" / "me.wav").size(), 3000u);
        EXPECT_FALSE(fs::exists(app.library() / id));
    }
    EXPECT_EQ(nlohmann::json::parse(app("list_meetings").json).size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(app("get_settings").json)["meetings_dir"], elsewhere.string());
    EXPECT_EQ(app.host.allowed(), (std::vector<fs::path>{app.library(), elsewhere}));

    // Back to the default folder, written out with a trailing separator: saved as "".
    moved = app("set_storage_dir", path_args(app.library().string() + "/"));
    ASSERT_TRUE(moved.ok) << moved.json;
    // The default folder is stored as an empty string and not as its path. To recognise it, the
    // comparison has to disregard the trailing separator.
    EXPECT_EQ(settings_on_disk(app)["storage_dir"], "");
    EXPECT_EQ(nlohmann::json::parse(app("list_meetings").json).size(), 2u);
    for (const auto& id : ids) EXPECT_TRUE(fs::exists(app.library() / id / "note.md"));
    // Playback stays allowed below every folder the library has been in.
    EXPECT_EQ(app.host.allowed().size(), 3u);
}

TEST(StorageDir, NullBlankAndTheCurrentFolderKeepOrRestoreTheDefault) {
    App app;
    auto ids = fill(*app.state);
    // Four ways to ask for the default: no path, null, only blanks, and the default folder written
    // out. The meetings are counted after each round, since a move onto the same folder must not
    // delete its own source.
    for (std::string args : {std::string("{}"), std::string(R"({"path":null})"), std::string(R"({"path":"   "})"),
                             path_args(app.library())}) {
        auto moved = app("set_storage_dir", args);
        ASSERT_TRUE(moved.ok) << args << moved.json;
        EXPECT_EQ(moved.json, json_string(app.library().string()));
        EXPECT_EQ(settings_on_disk(app)["storage_dir"], "") << args;
        EXPECT_EQ(nlohmann::json::parse(app("list_meetings").json).size(), 2u) << args;
    }
    // The store was replaced by a new one on the same folder.
    EXPECT_EQ(app.state->store()->root(), app.library());
}

TEST(StorageDir, RefusedWhileRecordingOrAJobRunsAndMovesNothing) {
    App app;
    auto ids = fill(*app.state);
    TempDir target;
    {
        // The id "other" belongs to no meeting made here. The refusal depends on a recording being
        // present at all, not on which meeting it is for.
        app.state->recording = testing_support::pretend_recording("other");
        EXPECT_EQ(app("set_storage_dir", path_args(target / "lib")).json, json_string("Сначала останови запись"));
        // The session is stopped before the recording is dropped. It is moved because stop is
        // called on an rvalue, so the session is not to be used afterwards.
        std::move(app.state->recording->session).stop();
        app.state->recording.reset();
    }
    {
        // The job occupies its slot until the block ends, so it has to be kept in a variable. Here
        // too an id unknown to the library is enough to block the move.
        auto job = app.state->start_job("20990101-000000");
        EXPECT_EQ(app("set_storage_dir", path_args(target / "lib")).json, json_string(commands::kJobsRunningText));
    }
    EXPECT_FALSE(fs::exists(target / "lib"));
    EXPECT_FALSE(fs::exists(app.config() / "settings.json"));
    for (const auto& id : ids) EXPECT_TRUE(fs::exists(app.library() / id));
    // The refusals left no move mark behind.
    EXPECT_TRUE(app.state->start_job("x").has_value());
}

TEST(StorageDir, ARelativeFolderIsRefusedBeforeAnythingMoves) {
    App app;
    auto ids = fill(*app.state);
    TempDir cwd;
    const fs::path was = fs::current_path();
    // The working folder becomes an empty one, so a relative path that was resolved anyway would
    // leave something there to be found. It belongs to the whole process and is set back before
    // the temporary folder is deleted.
    fs::current_path(cwd.path());
    for (std::string relative : {"Встречи", "./lib", "~/Встречи", "  ../lib/x "}) {
        auto answer = app("set_storage_dir", strict_json::compact(nlohmann::ordered_json{{"path", relative}}));
        EXPECT_EQ(answer.json, json_string(commands::kRelativeFolderText)) << relative;
    }
    fs::current_path(was);
    EXPECT_TRUE(fs::is_empty(cwd.path()));
    EXPECT_FALSE(fs::exists(app.config() / "settings.json"));
    for (const auto& id : ids) EXPECT_TRUE(fs::exists(app.library() / id));
    EXPECT_TRUE(app.state->start_job("x").has_value()) << "no move mark left behind";
}

TEST(StorageDir, SettingsThatCannotBeReadOrSavedStopItBeforeAnythingMoves) {
    App app;
    auto ids = fill(*app.state);
    TempDir target;
    fs::create_directories(app.config());
    // The first field is the exact text of the file. The second is the whole expected message, or,
    // after a leading "~", just a fragment: "~russian" asks for "russian" anywhere in the message.
    struct Case {
        std::string settings;
        std::string error;
    };
    const Case cases[] = {
        {"{", "файл настроек повреждён: EOF while parsing an object at line 1 column 1"},
        // Loads (reading does not validate) but could not be saved.
        {R"({"warning_text": "  "})", "поле «текст предупреждения» не может быть пустым"},
        {R"({"language": "russian"})", "~russian"},
    };
    for (const auto& c : cases) {
        write_file(app.config() / "settings.json", c.settings);
        auto answer = app("set_storage_dir", path_args(target / "lib"));
        EXPECT_FALSE(answer.ok);
        // The answer is a JSON string. Parsing it gives the plain message, which can then be
        // compared without regard to escapes.
        auto text = nlohmann::json::parse(answer.json).get<std::string>();
        if (c.error.starts_with("~")) EXPECT_THAT(text, HasSubstr(c.error.substr(1)));
        else EXPECT_EQ(text, c.error);
        // The file must stay byte for byte as it was. Writing defaults over a damaged file would
        // destroy settings the user could still repair.
        EXPECT_EQ(read_file(app.config() / "settings.json"), c.settings);
        EXPECT_FALSE(fs::exists(target / "lib")) << c.settings;
        for (const auto& id : ids) EXPECT_TRUE(fs::exists(app.library() / id)) << c.settings;
        EXPECT_EQ(app.state->store()->root(), app.library());
        EXPECT_TRUE(app.state->start_job("x").has_value());
    }
}

TEST(StorageDir, NoJobStartsWhileTheLibraryMoves) {
    App app;
    fill(*app.state);
    TempDir target;
    // The last step of the move, while the old store is still gone and the new one is not
    // yet used by anyone: a transcription asking for its slot now would write into the old folder.
    std::optional<std::expected<commands::Job, std::string>> during;
    // The command calls the host while the move is under way, and the hook asks for a job from
    // inside that call. This hits the moment exactly, without a second thread or any waiting.
    app.host.on_allow([&](const fs::path&) { during.emplace(app.state->start_job("20990101-000000")); });
    ASSERT_TRUE(app("set_storage_dir", path_args(target / "lib")).ok);
    // An empty optional would mean that the hook never ran, and then the next line would have
    // nothing to examine.
    ASSERT_TRUE(during.has_value());
    EXPECT_EQ(during->error(), commands::kMovingText);
    EXPECT_TRUE(app.state->start_job("20990101-000000").has_value()) << "allowed again once the move is over";
}

TEST(StorageDir, AFailedMoveKeepsTheStoreAndTheSetting) {
    App app;
    fill(*app.state);
    TempDir target;
    // A regular file stands where a parent folder is needed, so creating "lib" below it fails for
    // every user, root included.
    write_file(target / "file", "x");
    auto answer = app("set_storage_dir", path_args(target / "file" / "lib"));
    EXPECT_FALSE(answer.ok);
    EXPECT_THAT(answer.json, HasSubstr("файл встречи"));
    EXPECT_EQ(app.state->store()->root(), app.library());
    EXPECT_FALSE(fs::exists(app.config() / "settings.json"));
    // The single entry is the folder allowed at start-up. A failed move must not open the target
    // folder for playback.
    EXPECT_EQ(app.host.allowed().size(), 1u);
}

// ---- open_privacy ------------------------------------------------------------------------------

TEST(SoundSettings, OpensTheFirstInstalledEntryOrSaysNoneIsThere) {
    EXPECT_EQ(commands::open_sound_settings(std::array<std::string_view, 1>{"hudlo-none.desktop"}).error(),
              commands::kNoSoundSettingsText);
    // No sound settings of any desktop are installed in this private data folder.
    App app;
    // Two ordinary words, an empty one and one in another letter case all get the same answer.
    for (auto what : {"screen", "microphone", "", "Screen"}) {
        EXPECT_EQ(app("open_privacy", fmt::format(R"({{"what":"{}"}})", what)).json,
                  json_string(commands::kNoSoundSettingsText));
    }

    const auto opened = desktop->opened();
    // The first id is not installed, so success requires that the search goes on to the second.
    const std::string_view ids[] = {"hudlo-none.desktop", "hudlo-fake-sound.desktop"};
    ASSERT_TRUE(commands::open_sound_settings(ids).has_value());
    // The launched program runs in a process of its own and may finish after the call has
    // returned. The loop waits at most 200 times 25 ms, 5 seconds in all, and ends as soon as the
    // mark appears.
    for (int i = 0; i < 200 && !fs::exists(opened); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_TRUE(fs::exists(opened));
}

}  // namespace
