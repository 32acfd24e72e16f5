// The meeting library commands on a real store in a temporary folder.
#include "core/commands/library.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strict_json.hpp"
#include "support/fake_capture.hpp"
#include "support/fake_host.hpp"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing_support::App;

// Makes the expected reply for a command that answers with a plain text: the same words as a
// quoted, escaped JSON string.
std::string json_string(std::string_view text) { return strict_json::compact(nlohmann::ordered_json(text)); }
// Doubled braces are literal braces to fmt, so id "1" gives {"id":"1"}. The id goes in unescaped
// and must hold no quotes or backslashes.
std::string id_args(std::string_view id) { return fmt::format(R"({{"id":"{}"}})", id); }

// The session lives inside the recording, so it is stopped first and the recording cleared after.
// Stopping consumes the session, hence the move. Afterwards the state no longer holds a recording.
void end_recording(commands::AppState& state) {
    std::move(state.recording->session).stop();
    state.recording.reset();
}

TEST(Library, ListsNothingBeforeTheLibraryExistsAndCreatesNothing) {
    App app;
    EXPECT_EQ(app("list_meetings").json, "[]");
    EXPECT_FALSE(fs::exists(app.library()));
}

TEST(Library, ReadsEditsAndReportsTheStoresTexts) {
    App app;
    auto store = app.state->store();
    // Fixed dates a day apart make the order independent of the clock. The older meeting is
    // created first, so a list in creation order would fail the check below.
    auto older = store->create("Первая", datetime::parse_rfc3339("2025-01-01T10:00:00Z").value()).value();
    auto meeting = store->create("Вторая", datetime::parse_rfc3339("2025-01-02T10:00:00Z").value()).value();
    const auto& id = meeting.id;

    auto listed = nlohmann::json::parse(app("list_meetings").json);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["id"], id);  // newest first
    EXPECT_EQ(listed[1]["id"], older.id);

    EXPECT_EQ(app("get_meeting", id_args("20990101-000000")).json, json_string("встреча «20990101-000000» не найдена"));
    // The title is a space and a tab once the JSON is parsed, which counts as empty after
    // trimming.
    EXPECT_EQ(app("rename_meeting", fmt::format(R"({{"id":"{}","title":" \t"}})", id)).json,
              json_string("название не может быть пустым"));
    auto renamed = app("rename_meeting", fmt::format(R"({{"id":"{}","title":"  Итоги  "}})", id));
    ASSERT_TRUE(renamed.ok) << renamed.json;
    EXPECT_EQ(nlohmann::json::parse(renamed.json)["title"], "Итоги");

    auto saved = app("save_note", fmt::format(R"({{"id":"{}","text":"## Конспект\n\nтекст\n\n## Задачи\n\n- [ ] одно"}})", id));
    ASSERT_TRUE(saved.ok) << saved.json;
    // Removing a heading that the note lacks is a success: the command returns the note as it
    // stands in the store.
    auto removed = app("remove_section", fmt::format(R"({{"id":"{}","heading":"Нет такого"}})", id));
    ASSERT_TRUE(removed.ok);
    auto note = nlohmann::json::parse(removed.json).get<std::string>();
    EXPECT_EQ(note, store->get(id).value().note);
    removed = app("remove_section", fmt::format(R"({{"id":"{}","heading":"Конспект"}})", id));
    EXPECT_THAT(nlohmann::json::parse(removed.json).get<std::string>(), testing::Not(HasSubstr("Конспект")));

    // Unlike a title, a note may be empty, and it is read back as an empty string rather than
    // null.
    auto emptied = app("save_note", fmt::format(R"({{"id":"{}","text":""}})", id));
    ASSERT_TRUE(emptied.ok);
    EXPECT_EQ(store->get(id).value().note, "");
    EXPECT_EQ(nlohmann::json::parse(app("get_meeting", id_args(id)).json)["note"], "");

    // The markers are sent as 900 then 100 and must come back sorted by time.
    auto marked = app("set_markers", fmt::format(R"({{"id":"{}","markers":[{{"ms":900,"text":"б"}},{{"ms":100,"text":"а"}}]}})", id));
    ASSERT_TRUE(marked.ok) << marked.json;
    EXPECT_THAT(marked.json, HasSubstr(R"("markers":[{"ms":100,"text":"а"},{"ms":900,"text":"б"}])"));
}

TEST(Library, MarkersOfTheMeetingBeingRecordedCanBeReplaced) {
    App app;
    auto id = app.state->store()->create("Запись", datetime::now()).value().id;
    // Recording blocks deletion but not marker edits. A marker with an empty text is accepted too.
    app.state->recording = testing_support::pretend_recording(id);
    EXPECT_TRUE(app("set_markers", fmt::format(R"({{"id":"{}","markers":[{{"ms":5,"text":""}}]}})", id)).ok);
    end_recording(*app.state);
}

TEST(Library, DeleteIsRefusedWhileTheMeetingRecordsOrHoldsAJob) {
    App app;
    auto store = app.state->store();
    auto id = store->create("Запись", datetime::now()).value().id;
    auto other = store->create("Другая", datetime::now()).value().id;

    app.state->recording = testing_support::pretend_recording(id);
    EXPECT_EQ(app("delete_meeting", id_args(id)).json, json_string("Сначала останови запись"));
    EXPECT_TRUE(store->dir(id).has_value());
    // The refusal depends on the id being recorded, not on whether some recording is running.
    EXPECT_EQ(app("delete_meeting", id_args(other)).json, "null");  // another one may go
    EXPECT_FALSE(store->dir(other).has_value());
    end_recording(*app.state);

    {
        // The recording has ended, so this refusal can come only from the job. The job holds the
        // meeting's slot until the block ends, after which the same delete succeeds.
        auto job = app.state->start_job(id);
        EXPECT_EQ(app("delete_meeting", id_args(id)).json, json_string(commands::kBusyText));
        EXPECT_TRUE(store->dir(id).has_value());
    }
    EXPECT_EQ(app("delete_meeting", id_args(id)).json, "null");
    EXPECT_FALSE(fs::exists(app.library() / id));

    // An unknown meeting: the slot was taken and is free again.
    EXPECT_EQ(app("delete_meeting", id_args("1")).json, json_string("встреча «1» не найдена"));
    // Starting a job works only if the failed delete gave the slot back.
    EXPECT_TRUE(app.state->start_job("1").has_value());
}

TEST(Library, OpenFolderCreatesTheRootAndOpensItOrPassesTheOpenersText) {
    App app;
    EXPECT_EQ(app("open_folder", id_args("20990101-000000")).json, json_string("встреча «20990101-000000» не найдена"));
    EXPECT_FALSE(fs::exists(app.library())) << "nothing created for an unknown meeting";

    // Without an id the library root is opened, and created first if it is not there yet.
    EXPECT_EQ(app("open_folder").json, "null");
    EXPECT_TRUE(fs::is_directory(app.library()));
    auto id = app.state->store()->create("Встреча", datetime::now()).value().id;
    EXPECT_EQ(app("open_folder", id_args(id)).json, "null");
    // The list is exact, so it also shows that the request for the unknown meeting opened nothing.
    EXPECT_EQ(app.host.opened(), (std::vector<std::string>{"file://" + app.library().string(),
                                                            "file://" + (app.library() / id).string()}));

    app.host.open_fails_with("No application is registered as handling this file");
    EXPECT_EQ(app("open_folder").json, json_string("No application is registered as handling this file"));

    // A root that cannot be created: the system's own text, without the store's prefix.
    App blocked;
    // With a regular file at the data path, no folder can be made beneath it, and the system
    // reports that a path component is not a directory.
    testing_support::write_file(blocked.data(), "a file where the data folder should be");
    EXPECT_EQ(blocked("open_folder").json, json_string("Not a directory"));
}

TEST(Library, FolderAddressesEscapeWhatAUriMustNot) {
    // Slashes stay, a space becomes %20 and # becomes %23, which would otherwise start a fragment.
    // Other letters are escaped byte by byte in UTF-8, so В (D0 92) becomes %D0%92.
    EXPECT_EQ(commands::folder_uri("/tmp/a b/Встречи#1").value(), "file:///tmp/a%20b/%D0%92%D1%81%D1%82%D1%80%D0%B5%D1%87%D0%B8%231");
    // A file address needs an absolute path, so a relative one gives no value.
    EXPECT_FALSE(commands::folder_uri("relative").has_value());
}

}  // namespace
