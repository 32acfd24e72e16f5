// The application state: job slots, the key and settings read on every use, and start-up.
#include "core/commands/state.hpp"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_capture.hpp"
#include "support/fake_host.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::App;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// ---- Job slots ---------------------------------------------------------------------------------

TEST(Jobs, OneSlotPerMeetingUntilItsGuardIsDestroyed) {
    App app;
    auto& state = *app.state;
    {
        // The optional allows the guard to be destroyed by reset in the middle of the block, which
        // the moved guard check below needs.
        std::optional<commands::Job> a(state.start_job("a").value());
        EXPECT_EQ(a->id, "a");
        EXPECT_EQ(state.start_job("a").error(), commands::kBusyText);
        // The returned guard is a temporary and dies at the end of this statement. A caller that
        // does not keep the result therefore holds no slot.
        EXPECT_TRUE(state.start_job("b").has_value());  // and b's guard is gone at once

        // A cancel reaches the job's token but keeps the slot.
        state.cancel_job("a");
        // Cancelling only asks the work to stop. It may still be writing, so the slot stays taken
        // until the guard itself is destroyed; otherwise a second job could start on the same
        // meeting.
        EXPECT_TRUE(a->token.stop_requested());
        EXPECT_EQ(state.start_job("a").error(), commands::kBusyText);

        // A moved guard still holds the slot; the moved-from one frees nothing.
        commands::Job moved = std::move(*a);
        // This destroys the moved-from guard. If it released the slot, a new job for "a" could
        // start while the moved guard still stands for a running one.
        a.reset();
        EXPECT_EQ(state.start_job("a").error(), commands::kBusyText);
    }
    // The moved guard ended with the block above, so the slot is free again.
    auto again = state.start_job("a");
    ASSERT_TRUE(again.has_value());
    // If the slot kept the cancelled token, the next job for this meeting would be told to stop
    // before it began.
    EXPECT_FALSE(again->token.stop_requested());  // a fresh token

    state.cancel_job("nobody");  // no error, no slot
    EXPECT_TRUE(state.start_job("nobody").has_value());
}

TEST(Jobs, ALibraryMoveAndJobsExcludeEachOther) {
    App app;
    auto& state = *app.state;
    {
        // The guard needs a name here: as a temporary it would be gone before the move is
        // attempted.
        auto job = state.start_job("a");
        // A refused move must leave no mark of its own, as the successful begin_move after this
        // block shows.
        EXPECT_FALSE(state.begin_move());
    }
    ASSERT_TRUE(state.begin_move());
    EXPECT_EQ(state.start_job("a").error(), commands::kMovingText);
    // In contrast to jobs and imports, whose guards end by themselves, the move is ended here by
    // an explicit call. Until then new jobs are refused.
    state.end_move();
    EXPECT_TRUE(state.start_job("a").has_value());
}

TEST(Jobs, ALibraryMoveAndImportsExcludeEachOther) {
    App app;
    auto& state = *app.state;
    {
        auto first = state.start_import();
        ASSERT_TRUE(first.has_value());
        // A second import may start while the first is running. Imports do not exclude each other
        // as two jobs for one meeting do; they only keep the library from moving.
        std::optional<commands::Import> second(state.start_import().value());
        EXPECT_EQ(state.begin_move().error(), commands::kImportRunningText);
        commands::Import moved = std::move(*second);
        second.reset();
        EXPECT_EQ(state.begin_move().error(), commands::kImportRunningText) << "the moved mark still counts";
    }
    // Both import marks ended with the block, so nothing holds the library any more and the move
    // may begin.
    ASSERT_TRUE(state.begin_move());
    EXPECT_EQ(state.start_import().error(), commands::kMovingText);
    state.end_move();
    EXPECT_TRUE(state.start_import().has_value());
}

// ---- Key, settings, recording check -----------------------------------------------------------

TEST(StateReads, KeyIsReadOnEveryUseExactlyAsStored) {
    App app;
    // A missing key has its own message, different from the one for a key store that fails, so the
    // user can be told which of the two it is.
    EXPECT_EQ(app.state->key().error(), commands::kNoKeyText);
    ASSERT_TRUE(app.secrets->set("openrouter", "  sk-or-v1-abc  "));
    // The blanks around the key come back unchanged: reading neither trims nor checks it.
    EXPECT_EQ(app.state->key().value(), "  sk-or-v1-abc  ");
    app.secrets->fail_with("коллекция заблокирована");
    // The text before the colon is added to the message of the store, which here is the one given
    // to the fake.
    EXPECT_EQ(app.state->key().error(), "хранилище ключей ОС: коллекция заблокирована");
}

TEST(StateReads, SettingsAreReadOnEveryUse) {
    App app;
    // Without a settings file the defaults are the answer, not an error.
    EXPECT_EQ(app.state->settings().value(), settings::Settings::defaults());
    fs::create_directories(app.config());
    write_file(app.config() / "settings.json", R"({"language": "en"})");
    EXPECT_EQ(app.state->settings().value().language, "en");
    // The same state answered "en" a moment ago. Now it must report the damaged file instead of
    // falling back to an earlier value or to the defaults. Start-up is more lenient and uses the
    // default library in this case.
    write_file(app.config() / "settings.json", "{");
    EXPECT_THAT(app.state->settings().error(), testing::HasSubstr("файл настроек повреждён"));
}

TEST(StateReads, IsRecordingOnlyForTheMeetingThatRecords) {
    App app;
    auto& state = *app.state;
    EXPECT_FALSE(state.is_recording("a"));
    state.recording = testing_support::pretend_recording("a");
    EXPECT_TRUE(state.is_recording("a"));
    EXPECT_FALSE(state.is_recording("b"));
    // Ids are compared exactly, so a trailing blank makes it another meeting.
    EXPECT_FALSE(state.is_recording("a "));
    std::move(state.recording->session).stop();
    state.recording.reset();
}

// ---- Start-up ----------------------------------------------------------------------------------

TEST(Setup, ChoosesTheLibraryFromTheStoredFolderOrTheDefault) {
    TempDir dir;
    fs::create_directories(dir / "config");
    const auto default_root = dir / "data" / "meetings";
    // The first field is the text of settings.json, where an empty text means that there is no
    // file; the second is the library folder that start-up should choose.
    struct Case {
        std::string settings;
        fs::path root;
    };
    const Case cases[] = {
        {"", default_root},                                          // no file
        {R"({"storage_dir": " \t "})", default_root},                // blank
        {"{ not json", default_root},                                 // corrupt
        {"   \n", default_root},                                      // only white space
        {R"({"storage_dir": 5})", default_root},                     // wrong type
        {R"({"storage_dir": ")" + (dir / "lib ").string() + R"("})", dir / "lib "},  // as stored, untrimmed
        {R"({"storage_dir": "Встречи"})", default_root},             // relative: unusable
        {R"({"storage_dir": " /abs"})", default_root},               // relative once untrimmed
    };
    // Blanks matter in two ways in these cases. A value of nothing but blanks counts as unset, yet
    // any other value is used untrimmed: "lib " keeps its last blank, and " /abs" does not begin
    // with a slash, so it is relative and the default is used.
    for (const auto& c : cases) {
        if (c.settings.empty()) fs::remove(dir / "config" / "settings.json");
        else write_file(dir / "config" / "settings.json", c.settings);
        // A new host for each case starts with an empty list, so the comparison below sees only
        // what this start-up allowed.
        testing_support::FakeHost host;
        // The third folder is the one for resources. Leaving it out is why the path of the voices
        // model stays empty below.
        auto state = commands::setup({dir / "config", dir / "data", std::nullopt}, host,
                                     commands::Options{"http://x", std::make_shared<testing_support::MemorySecrets>()});
        ASSERT_TRUE(state.has_value()) << state.error();
        EXPECT_EQ((*state)->store()->root(), c.root) << c.settings;
        EXPECT_EQ(host.allowed(), std::vector<fs::path>{c.root}) << c.settings;
        EXPECT_EQ((*state)->default_meetings_dir, default_root);
        EXPECT_EQ((*state)->settings_path, dir / "config" / "settings.json");
        EXPECT_EQ((*state)->voices_model, fs::path()) << "no resources";
        EXPECT_EQ((*state)->service_url, "http://x");
        if (!c.settings.empty()) {
            // Start-up only reads the settings, even when it cannot use them. Replacing a damaged
            // file with defaults would lose what the user had stored.
            EXPECT_EQ(read_file(dir / "config" / "settings.json"), c.settings) << "untouched";
        }
        EXPECT_FALSE(fs::exists(dir / "data")) << "setup creates no folder";
    }
}

TEST(Setup, RepairsMeetingsLeftRecording) {
    App app;
    auto store = app.state->store();
    auto id = store->create("Встреча", datetime::now()).value().id;
    // The meeting is marked as recording and nothing ends it, which is the state a program that
    // died during a recording leaves on disk.
    ASSERT_TRUE(store->set_recording(id, true, {{"me.wav", transcript::Speaker::me(), 0}}));
    app.restart();
    // The store is fetched again through the state, so that the answer comes from the one start-up
    // made and not from the variable taken before the restart.
    auto meeting = app.state->store()->get(id).value().meeting;
    EXPECT_FALSE(meeting.recording);
    // The repair clears the flag but keeps the track entry, so what was recorded still belongs to
    // the meeting.
    EXPECT_EQ(meeting.audio.size(), 1u);
    EXPECT_EQ(app.state->voices_model, testing_support::source_dir() / "models" / "voices.onnx");
}

TEST(Setup, DefaultFoldersFollowTheXdgFoldersAndFindTheSourceTree) {
    // GLib reads these once, at its first use in this process: this is the only test here
    // that asks for the user's folders.
    TempDir dir;
    // Both variables have to be set before default_folders is called, because GLib keeps the
    // folders it has once worked out and later changes have no effect.
    setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
    auto folders = commands::default_folders();
    ASSERT_TRUE(folders.has_value()) << folders.error();
    // Settings and data each get a subfolder named after the application id below the folder of
    // the user.
    EXPECT_EQ(folders->config, dir / "cfg" / commands::app_id);
    EXPECT_EQ(folders->data, dir / "share" / commands::app_id);
    // The tests run from the build folder: the resources are the source tree's.
    ASSERT_TRUE(folders->resources.has_value());
    EXPECT_TRUE(fs::exists(*folders->resources / "models" / "voices.onnx")) << *folders->resources;
}

}  // namespace
