// The dispatcher: the table, argument decoding, the answer convention and exactly one answer
// per call.
#include "core/commands/dispatch.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <set>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strict_json.hpp"
#include "core/commands/recording.hpp"
#include "support/fake_host.hpp"

namespace {

using testing::HasSubstr;
using testing_support::App;
using testing_support::call;

// Pins the process time zone before the first test body runs, so the times with a +03:00 offset
// expected below do not depend on the machine's own setting.
class LocalZone : public testing::Environment {
public:
    void SetUp() override {
        // POSIX counts TZ offsets westwards, so "MSK-3" is three hours ahead of UTC, that is
        // +03:00. The final 1 overwrites a TZ inherited from the shell.
        setenv("TZ", "MSK-3", 1);
        tzset();
    }
};
// Registration happens during static initialisation, before RUN_ALL_TESTS starts. GoogleTest owns
// the environment and deletes it, so it must not be deleted here; the variable exists only to make
// the call run.
const auto* const zone = testing::AddGlobalTestEnvironment(new LocalZone);

// Builds the wire form of a failure, the text as one JSON string, so that an expected sentence can
// be compared with answer.json byte for byte.
std::string json_string(std::string_view text) { return strict_json::compact(nlohmann::ordered_json(text)); }

// value() throws on a literal that does not parse, so a typo in a test date fails that test
// instead of yielding a wrong time.
datetime::LocalDateTime at(std::string_view text) { return datetime::parse_rfc3339(text).value(); }

// ---- The table ---------------------------------------------------------------------------------

TEST(Table, HoldsEveryCommandOfTheCoreOnceWithItsThread) {
    // Both sets are written out by hand: a command added to the table, removed from it or moved to
    // the other thread has to be changed here too.
    const std::set<std::string> main = {
        "recorder_start", "recorder_pause", "recorder_status", "audio_check_start", "audio_check_stop",
        "add_marker", "list_meetings", "get_meeting", "rename_meeting", "delete_meeting", "open_folder",
        "set_markers", "save_note", "remove_section", "cancel_job", "get_settings", "save_settings",
        "set_storage_dir", "open_privacy", "delete_openrouter_key"};
    const std::set<std::string> async = {"recorder_stop", "add_audio", "playback", "check_openrouter_key",
                                         "set_openrouter_key", "run_command", "transcribe_meeting",
                                         "regroup_speakers"};
    std::set<std::string> seen_main, seen_async;
    for (const auto& command : commands::table()) {
        auto& seen = command.runs == commands::Runs::Main ? seen_main : seen_async;
        // insert().second is false for a name already seen on the same thread. A name listed under
        // both threads gets past this line but leaves one set larger than expected below.
        EXPECT_TRUE(seen.insert(std::string(command.name)).second) << command.name << " twice";
    }
    EXPECT_EQ(seen_main, main);
    EXPECT_EQ(seen_async, async);
}

TEST(Table, NamesOutsideItGetTheDispatchersOwnError) {
    App app;
    // Near misses of real names in case, hyphen and trailing space, plus the empty name: lookup
    // has to be exact, with no trimming or folding.
    for (std::string_view name : {"transcribe", "Run_Command", "List_Meetings", "", "list-meetings",
                                  "list_meetings "}) {
        auto answer = app(name);
        EXPECT_FALSE(answer.ok) << name;
        EXPECT_EQ(answer.json, json_string(commands::unknown_command_text(name))) << name;
        EXPECT_EQ(answer.calls, 1u);
    }
    // Neither byte can occur in UTF-8, so each becomes one U+FFFD and the answer is still valid
    // JSON.
    EXPECT_EQ(app("\xff\xfe").json, json_string("неизвестная команда «\uFFFD\uFFFD»"));
}

// ---- Arguments ---------------------------------------------------------------------------------

TEST(Arguments, BadOnesAreRefusedNamingKeyAndCommandBeforeTheBodyRuns) {
    App app;
    // The meeting really exists, so the cases that pass its id can fail only on the argument they
    // get wrong.
    auto meeting = app.state->store()->create("Планёрка", at("2025-03-14T09:30:05+03:00")).value();
    const std::string id = meeting.id;
    struct Case {
        std::string command;
        std::string args;
        std::string error;  // the whole text, or a part of it after "~"
    };
    // A null for a required key reads as an absent one. ms must be a non-negative integer literal:
    // 1e3 equals 1000 but is written as a floating-point number, so it is refused just like 1.5.
    const Case cases[] = {
        {"get_meeting", "{}", "команда «get_meeting»: нет аргумента «id»"},
        {"get_meeting", R"({"id":null})", "команда «get_meeting»: нет аргумента «id»"},
        {"get_meeting", R"({"id":5})", "~команда «get_meeting»: аргумент «id»: invalid type: integer `5`, expected a string"},
        {"rename_meeting", R"({"id":")" + id + R"(","title":["x"]})", "~команда «rename_meeting»: аргумент «title»: invalid type"},
        {"rename_meeting", R"({"title":5})", "команда «rename_meeting»: нет аргумента «id»"},  // the first bad one
        {"add_marker", R"({"id":")" + id + R"(","ms":-1})", "~команда «add_marker»: аргумент «ms»: invalid value: integer `-1`"},
        {"add_marker", R"({"id":")" + id + R"(","ms":1.5})", "~команда «add_marker»: аргумент «ms»:"},
        {"add_marker", R"({"id":")" + id + R"(","ms":1e3})", "~команда «add_marker»: аргумент «ms»:"},
        {"add_marker", R"({"id":")" + id + R"(","ms":1,"text":false})", "~команда «add_marker»: аргумент «text»:"},
        {"recorder_pause", "{}", "команда «recorder_pause»: нет аргумента «paused»"},
        {"recorder_pause", R"({"paused":"true"})", "~команда «recorder_pause»: аргумент «paused»: invalid type"},
        {"set_markers", R"({"id":")" + id + R"("})", "команда «set_markers»: нет аргумента «markers»"},
        {"set_markers", R"({"id":")" + id + R"(","markers":[{"ms":"1","text":""}]})", "~команда «set_markers»: аргумент «markers»:"},
        {"save_settings", R"({"settings":null})", "команда «save_settings»: нет аргумента «settings»"},
        {"save_settings", R"({"settings":{"language":7}})", "~команда «save_settings»: аргумент «settings»:"},
        {"get_meeting", "[1]", "команда «get_meeting»: аргументы должны быть объектом JSON"},
        {"get_meeting", "{\"id\":", "~команда «get_meeting»: аргументы не читаются:"},
    };
    for (const auto& c : cases) {
        auto answer = app(c.command, c.args);
        EXPECT_FALSE(answer.ok) << c.command << " " << c.args;
        // get<std::string>() throws unless the failure is a bare JSON string, so this line checks
        // the shape of the answer as well as unpacking it.
        auto text = nlohmann::json::parse(answer.json).get<std::string>();
        if (c.error.starts_with("~")) EXPECT_THAT(text, HasSubstr(c.error.substr(1))) << c.args;
        else EXPECT_EQ(text, c.error) << c.args;
    }
    // None of the refused calls reached the store.
    auto stored = app.state->store()->get(id).value().meeting;
    // Compares the whole record with the one returned by create, so a changed title, marker list
    // or update time would show.
    EXPECT_EQ(stored, meeting);
}

TEST(Arguments, AbsentAndNullOptionalsAndExtraKeysReachTheBody) {
    App app;
    auto id = app.state->store()->create("Планёрка", datetime::now()).value().id;
    // ms absent or null: the live position, and nothing records.
    for (auto args : {R"({"id":")" + id + R"("})", R"({"id":")" + id + R"(","ms":null,"text":null})"}) {
        // The body's own sentence comes back rather than an argument error, which proves that
        // decoding accepted both the absent and the null form.
        EXPECT_EQ(app("add_marker", args).json, json_string(commands::kMarkerWithoutRecordingText)) << args;
    }
    // A number: any meeting, at that position; a null text is "".
    auto marked = app("add_marker", R"({"id":")" + id + R"(","ms":18446744073709551615,"text":null,"extra":[1]})");
    ASSERT_TRUE(marked.ok) << marked.json;
    // 18446744073709551615 is 2^64-1, the largest unsigned 64-bit value. A detour through a double
    // would round it up to 2^64 and a signed type could not hold it, so the exact digits show that
    // neither is used.
    EXPECT_THAT(marked.json, HasSubstr(R"("markers":[{"ms":18446744073709551615,"text":""}])"));
    // Extra keys are ignored, a null optional id is the library root.
    EXPECT_TRUE(app("open_folder", R"({"id":null,"other":"x"})").ok);
    EXPECT_TRUE(app("open_folder").ok);
    ASSERT_EQ(app.host.opened().size(), 2u);
    EXPECT_EQ(app.host.opened()[0], app.host.opened()[1]);
}

// ---- Answers -----------------------------------------------------------------------------------

TEST(Answers, ResultsAreCompactJsonInTheRecordsOrder) {
    App app;
    auto store = app.state->store();
    // The quotes in the title test escaping, and the .250 shows that milliseconds survive storing
    // and printing.
    auto id = store->create("Планёрка \"итоги\"", at("2025-03-14T09:30:05.250+03:00")).value().id;
    ASSERT_TRUE(store->set_markers(id, {{500, "старт"}}));
    auto got = app("get_meeting", R"({"id":")" + id + R"("})");
    ASSERT_TRUE(got.ok) << got.json;
    // Read back from the store because the update time, unlike the creation time, is not chosen by
    // the test.
    auto updated = store->get(id).value().meeting.updated_at;
    // Comparing the whole string fixes the key order and the lack of whitespace, which a
    // comparison of parsed JSON would miss.
    EXPECT_EQ(got.json, R"({"meeting":{"id":")" + id +
                            R"(","title":"Планёрка \"итоги\"","created_at":"2025-03-14T09:30:05.250+03:00","updated_at":")" +
                            datetime::to_rfc3339(updated) +
                            R"(","audio":[],"recording":false,"transcribed_at":null,"markers":[{"ms":500,"text":"старт"}]},"note":"","voices":false})");
    EXPECT_EQ(app("recorder_status").json, "null");
    EXPECT_EQ(app("audio_check_stop").json, "null");
    EXPECT_EQ(app("cancel_job", R"({"id":"nobody"})").json, "null");
    EXPECT_EQ(app("list_meetings").json.front(), '[');
}

TEST(Answers, TheCommandsOwnRecordsKeepTheirKeyOrder) {
    auto started = at("2025-03-03T09:05:00+03:00");
    EXPECT_EQ(strict_json::compact(commands::to_json(commands::RecordingView{
                  "1", started, true, false, "нет звука", 42, {{transcript::Speaker::me(), "поток остановился"}}})),
              R"({"meeting_id":"1","started_at":"2025-03-03T09:05:00+03:00","paused":true,"system":false,"system_error":"нет звука","position_ms":42,)"
              R"("tracks":[{"speaker":{"kind":"me"},"error":"поток остановился"}]})");
    EXPECT_EQ(strict_json::compact(commands::to_json(commands::CheckView{})),
              R"({"mic_error":null,"system_error":null,"os":"linux"})");
    // Unlike the records above, the envelope has its keys in alphabetical order at each level:
    // event before meeting_id, data before kind, seconds before speaker.
    EXPECT_EQ(commands::recorder_envelope(recorder::Silent{transcript::Speaker::voice(2), 60}, ""),
              R"({"event":{"data":{"seconds":60,"speaker":{"kind":"voice","n":2}},"kind":"silent"},"meeting_id":""})");
}

TEST(Answers, AFailureIsTheTextAloneAsOneJsonString) {
    App app;
    auto id = app.state->store()->create("Планёрка", datetime::now()).value().id;
    // A title of nothing but spaces counts as empty.
    auto renamed = app("rename_meeting", R"({"id":")" + id + R"(","title":"   "})");
    EXPECT_FALSE(renamed.ok);
    EXPECT_EQ(renamed.json, R"("название не может быть пустым")");
    EXPECT_EQ(app("get_meeting", R"({"id":"../x"})").json, R"("встреча «../x» не найдена")");
}

// A key store that throws: the async bodies that read it escape with an exception.
class ThrowingSecrets final : public settings::Secrets {
public:
    std::expected<std::optional<std::string>, settings::Error> get(std::string_view) override {
        throw std::runtime_error("boom");
    }
    std::expected<void, settings::Error> set(std::string_view, std::string_view) override { throw std::runtime_error("boom"); }
    std::expected<void, settings::Error> remove(std::string_view) override { throw std::runtime_error("boom"); }
};

TEST(Answers, ABodyThatThrowsIsAnsweredOnceWithAFixedSentence) {
    // The directory and host are declared before the state, so they are destroyed after it and
    // outlive whatever it still runs.
    testing_support::TempDir dir;
    testing_support::FakeHost host;
    auto state = commands::setup({dir / "c", dir / "d", std::nullopt}, host,
                                 commands::Options{"http://127.0.0.1:9/api/v1", std::make_shared<ThrowingSecrets>()})
                     .value();
    // On the main thread and on a worker.
    for (std::string_view name : {"delete_openrouter_key", "check_openrouter_key", "get_settings"}) {
        auto answer = call(*state, name);
        EXPECT_FALSE(answer.ok);
        // The expected text is built from the command name alone, so the exception's "boom" cannot
        // be part of the answer.
        EXPECT_EQ(answer.json, json_string(commands::crashed_text(name)));
        EXPECT_EQ(answer.calls, 1u);
    }
    // Now the exception comes from the host instead of the key store, in a command that does not
    // fail on its key.
    host.open_throws(true);
    EXPECT_EQ(call(*state, "open_folder").json, json_string(commands::crashed_text("open_folder")));
}

TEST(Answers, MainCommandsAnswerOnTheCallingThreadAsyncOnesOnAWorker) {
    App app;
    for (auto [name, runs_here] : {std::pair{"list_meetings", true}, std::pair{"check_openrouter_key", false}}) {
        std::mutex m;
        std::condition_variable cv;
        std::optional<std::thread::id> answered_on;
        // For a main-thread command the callback runs inside invoke, so the test must not hold the
        // mutex yet: locking it again on the same thread would deadlock.
        commands::invoke(*app.state, name, "{}", [&](commands::Answer) {
            std::lock_guard lock(m);
            answered_on = std::this_thread::get_id();
            // Notifying under the lock keeps cv alive for the call: the waiter cannot return and
            // destroy it until the lock is released.
            cv.notify_all();
        });
        std::unique_lock lock(m);
        // The predicate covers an answer that arrived before the wait began, whose notification
        // nobody heard.
        cv.wait(lock, [&] { return answered_on.has_value(); });
        EXPECT_EQ(*answered_on == std::this_thread::get_id(), runs_here) << name;
    }
}

TEST(Answers, DestroyingTheStateWaitsForAsyncCallsToAnswer) {
    App app;
    std::atomic<int> answers{0};
    for (int i = 0; i < 8; ++i) {
        commands::invoke(*app.state, "check_openrouter_key", "{}", [&](commands::Answer) { ++answers; });
    }
    // The destructor has to block until all eight callbacks have run. They hold a reference to
    // answers, which is destroyed before app at the end of the test, so the explicit reset also
    // keeps that reference valid.
    app.state.reset();
    EXPECT_EQ(answers.load(), 8);
}

}  // namespace
