// The recording and sound-check commands against a private PulseAudio daemon, and a recording
// whose library runs out of space on a small private tmpfs.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "audio/pcm.hpp"
#include "audio/source.hpp"
#include "base/strict_json.hpp"
#include "core/commands/recording.hpp"
#include "support/fake_host.hpp"
#include "support/pulse_server.hpp"
#include "support/small_tmpfs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing_support::App;
using testing_support::HostEvent;
using testing_support::PulseServer;
using testing_support::SmallTmpfs;

// Runs the recorder and sound-check commands end to end through App while a PulseServer supplies
// the devices. Each test constructs the server before the App, so the App is destroyed first and
// never outlives its daemon. Sound arrives at its own pace, so tests poll recorder_status or wait
// for host events, and compare live positions with bounds rather than exact values. After a stop,
// wav_ms measures the track files themselves, which gives an independent check of the lengths that
// the commands report.
std::string json_string(std::string_view text) { return strict_json::compact(nlohmann::ordered_json(text)); }

// Without a recording the reply is the text "null", which parses to a null value; code that may
// run then has to test is_null() before it reads a field.
nlohmann::json status(App& app) { return nlohmann::json::parse(app("recorder_status").json); }

// Waits until the recording has written at least `ms`.
bool reaches(App& app, std::uint64_t ms) {
    // 400 rounds of 25 ms give up after roughly 10 seconds. A null status counts as not there yet.
    for (int i = 0; i < 400; ++i) {
        auto s = status(app);
        if (!s.is_null() && s["position_ms"].get<std::uint64_t>() >= ms) return true;
        std::this_thread::sleep_for(25ms);
    }
    return false;
}

std::vector<HostEvent> recorder_events(const App& app, std::string_view meeting_id) {
    std::vector<HostEvent> out;
    for (auto& e : app.host.events()) {
        // Events of a sound check carry an empty meeting id, so passing "" selects exactly those.
        if (e.name == commands::kRecorderEvent && nlohmann::json::parse(e.payload)["meeting_id"] == meeting_id) {
            out.push_back(e);
        }
    }
    return out;
}

std::uint64_t wav_ms(const fs::path& path) {
    auto wav = pcm::WavFile::open(path);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. A file that does not open is recorded as a failure and measured as 0.
    EXPECT_TRUE(wav.has_value()) << path;
    return wav ? wav->samples() / 16 : 0;
}

TEST(Recording, BothSourcesFromStartToStop) {
    PulseServer server;
    App app;
    auto started = app("recorder_start");
    ASSERT_TRUE(started.ok) << started.json;
    auto meeting = nlohmann::json::parse(started.json);
    const std::string id = meeting["id"];
    // The title holds the current date and time, so only its form can be checked; regex_match
    // requires the whole title to fit.
    EXPECT_TRUE(std::regex_match(meeting["title"].get<std::string>(), std::regex("Встреча \\d\\d\\.\\d\\d, \\d\\d:\\d\\d")));
    EXPECT_EQ(meeting["recording"], true);
    // Both tracks are listed from the start with length 0; real lengths come with the stop.
    EXPECT_EQ(meeting["audio"], nlohmann::json::parse(R"([{"file":"me.wav","speaker":{"kind":"me"},"duration_ms":0},
                                                           {"file":"others.wav","speaker":{"kind":"others"},"duration_ms":0}])"));
    // While recording, a second start and a sound check are refused with the same text.
    EXPECT_EQ(app("recorder_start").json, json_string("Запись уже идёт"));
    EXPECT_EQ(app("audio_check_start").json, json_string("Запись уже идёт"));

    auto s = status(app);
    EXPECT_EQ(s["meeting_id"], id);
    EXPECT_EQ(s["paused"], false);
    EXPECT_EQ(s["system"], true);
    EXPECT_EQ(s["system_error"], nullptr);
    EXPECT_TRUE(datetime::parse_rfc3339(s["started_at"].get<std::string>()).has_value());
    // The raw text is compared because the parsed object does not keep the order of the keys.
    EXPECT_THAT(app("recorder_status").json, testing::StartsWith(R"({"meeting_id":")"));
    ASSERT_TRUE(reaches(app, 600));

    // Pause is a state, not a toggle; the position stands still while paused.
    EXPECT_EQ(app("recorder_pause", R"({"paused":true})").json, "null");
    EXPECT_EQ(app("recorder_pause", R"({"paused":true})").json, "null");
    std::this_thread::sleep_for(300ms);  // what was in flight lands
    const auto paused_at = status(app)["position_ms"].get<std::uint64_t>();
    EXPECT_EQ(status(app)["paused"], true);
    // Had the second pause call resumed the recording, the position would move on by about 600 ms
    // in this time.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(status(app)["position_ms"].get<std::uint64_t>(), paused_at);
    EXPECT_EQ(app("recorder_pause", R"({"paused":false})").json, "null");
    // Growth beyond the paused position shows that the recording really resumed.
    ASSERT_TRUE(reaches(app, paused_at + 400));

    // A marker at the live position, of this meeting only.
    const auto before = status(app)["position_ms"].get<std::uint64_t>();
    // The spaces around the text must be gone from the stored marker.
    auto marked = app("add_marker", fmt::format(R"({{"id":"{}","text":"  итог  "}})", id));
    ASSERT_TRUE(marked.ok) << marked.json;
    const auto after = status(app)["position_ms"].get<std::uint64_t>();
    auto marker = nlohmann::json::parse(marked.json)["markers"][0];
    EXPECT_EQ(marker["text"], "итог");
    // The marker was set between two status reads, so its time must lie between their positions,
    // ends included.
    EXPECT_GE(marker["ms"].get<std::uint64_t>(), before);
    EXPECT_LE(marker["ms"].get<std::uint64_t>(), after);
    // A recording is running, but not for this id, so the marker is refused.
    EXPECT_EQ(app("add_marker", R"({"id":"20990101-000000"})").json, json_string(commands::kMarkerWithoutRecordingText));

    // Events carry the meeting id, "event" first.
    auto events = recorder_events(app, id);
    ASSERT_FALSE(events.empty());
    EXPECT_THAT(events.front().payload, testing::StartsWith(R"({"event":{"data":{)"));
    // fmt turns the doubled braces into single ones, so the payload has to end with
    // },"meeting_id":"<id>"}.
    EXPECT_THAT(events.front().payload, testing::EndsWith(fmt::format(R"(}},"meeting_id":"{}"}})", id)));

    auto stopped = app("recorder_stop");
    ASSERT_TRUE(stopped.ok) << stopped.json;
    auto done = nlohmann::json::parse(stopped.json);
    EXPECT_EQ(done["recording"], false);
    ASSERT_EQ(done["audio"].size(), 2u);
    for (const auto& track : done["audio"]) {
        const auto file = app.library() / id / "audio" / track["file"].get<std::string>();
        // The reported length must equal the file's samples divided by 16, with no tolerance.
        EXPECT_EQ(track["duration_ms"].get<std::uint64_t>(), wav_ms(file)) << file;
        // At least 600 ms before the pause and 400 ms after it make about 1000; the bound of 900
        // leaves room for a track that lags.
        EXPECT_GT(track["duration_ms"].get<std::uint64_t>(), 900u);
    }
    EXPECT_EQ(done["markers"].size(), 1u) << "the stop reads meeting.json afresh";
    EXPECT_EQ(app("recorder_stop").json, json_string("Запись не идёт"));
    EXPECT_EQ(app("recorder_pause", R"({"paused":false})").json, json_string("Запись не идёт"));
    EXPECT_EQ(app("recorder_status").json, "null");
}

// Takes every byte left on the disk with one file, while the recording goes on writing.
void fill_disk(const fs::path& file) {
    std::ofstream out(file, std::ios::binary);
    const std::string piece(4096, 'f');
    // The only way out is a failed write, which turns the stream false, so this must run on a
    // small disk only.
    while (out.write(piece.data(), static_cast<std::streamsize>(piece.size()))) {
    }
}

// The disk fills under a running recording: both tracks stop with the disk's text and the
// status says so; the stop ends the recording although meeting.json cannot be rewritten, and
// its answer says what was kept and what was not; the next start finishes the meeting from
// the files.
TEST(Recording, OnAFullDiskTheStopStillEndsTheRecordingAndTheNextStartFinishesIt) {
    // 4 MiB. Two tracks of 16-bit samples at 16 per millisecond take about 64 kB a second, so the
    // first second fits easily and the filler soon takes the rest.
    SmallTmpfs disk(4 << 20);
    if (!disk.unavailable().empty()) GTEST_SKIP() << "no small tmpfs: " << disk.unavailable();
    PulseServer server;
    App app(disk.path());
    auto started = app("recorder_start");
    ASSERT_TRUE(started.ok) << started.json;
    const std::string id = nlohmann::json::parse(started.json)["id"];
    // Puts a second of sound on the disk before it fills; the length checks after the stop build
    // on it.
    ASSERT_TRUE(reaches(app, 1000));
    EXPECT_EQ(status(app)["tracks"], nlohmann::json::parse(R"([{"speaker":{"kind":"me"},"error":null},
                                                              {"speaker":{"kind":"others"},"error":null}])"));

    fill_disk(disk / "filler");
    // Each track fails at a write of its own, so the two errors may appear some time apart. Polls
    // for about 10 seconds.
    auto both_failed = [&] {
        for (int i = 0; i < 400; ++i) {
            auto tracks = status(app)["tracks"];
            if (std::all_of(tracks.begin(), tracks.end(), [](const auto& t) { return !t["error"].is_null(); })) return true;
            std::this_thread::sleep_for(25ms);
        }
        return false;
    };
    ASSERT_TRUE(both_failed());
    for (const auto& track : status(app)["tracks"]) EXPECT_EQ(track["error"], "не удалось записать на диск");

    auto stopped = app("recorder_stop");
    EXPECT_FALSE(stopped.ok);
    // kStoppedUnsavedText is a format string; its placeholder takes what could not be saved and
    // the system's reason.
    EXPECT_EQ(stopped.json, json_string(fmt::format(commands::kStoppedUnsavedText, "файл встречи: No space left on device")));
    EXPECT_EQ(app("recorder_status").json, "null") << "the recording has ended";
    EXPECT_EQ(app("recorder_stop").json, json_string("Запись не идёт"));
    const auto audio = app.library() / id / "audio";
    // Measured before the restart, as the lower bounds for the finished meeting.
    const auto me = wav_ms(audio / "me.wav"), others = wav_ms(audio / "others.wav");
    // The position is the longer track's: the other may lag a little behind.
    EXPECT_GE(std::max(me, others), 1000u);
    EXPECT_GE(std::min(me, others), 500u);

    // Space has to be free before the restart, since finishing the meeting writes meeting.json
    // again.
    fs::remove(disk / "filler");
    app.restart();
    auto meeting = nlohmann::json::parse(app("get_meeting", fmt::format(R"({{"id":"{}"}})", id)).json)["meeting"];
    EXPECT_EQ(meeting["recording"], false);
    ASSERT_EQ(meeting["audio"].size(), 2u) << meeting.dump();
    // The finished meeting may not report less sound than the files held before the restart.
    EXPECT_GE(meeting["audio"][0]["duration_ms"].get<std::uint64_t>(), me);
    EXPECT_GE(meeting["audio"][1]["duration_ms"].get<std::uint64_t>(), others);
}

TEST(Recording, ASoundCheckMeasuresWithoutFilesAndYieldsToARecording) {
    PulseServer server;
    App app;
    auto check = app("audio_check_start");
    ASSERT_TRUE(check.ok);
    EXPECT_EQ(check.json, R"({"mic_error":null,"system_error":null,"os":"linux"})");
    // Blocks until at least four level events have arrived, so the checks below have events to
    // look at.
    ASSERT_TRUE(app.host.wait_events([](const std::vector<HostEvent>& events) {
        return std::count_if(events.begin(), events.end(), [](const HostEvent& e) {
                   return e.payload.find(R"("kind":"level")") != std::string::npos;
               }) >= 4;
    }));
    for (const auto& e : recorder_events(app, "")) EXPECT_THAT(e.payload, testing::EndsWith(R"(},"meeting_id":""})"));
    // Without this check the loop above would pass on an empty list.
    EXPECT_FALSE(recorder_events(app, "").empty());
    EXPECT_FALSE(fs::exists(app.library())) << "a sound check writes nothing";

    // A second check replaces the first; a recording stops the check before it opens the devices.
    ASSERT_TRUE(app("audio_check_start").ok);
    // The second check is still running here, so the start itself has to end it.
    auto started = app("recorder_start");
    ASSERT_TRUE(started.ok) << started.json;
    {
        // The check is shared with the command code, so it is read under its lock.
        std::lock_guard lock(app.state->check_lock);
        EXPECT_FALSE(app.state->check.has_value());
    }
    EXPECT_EQ(nlohmann::json::parse(started.json)["audio"].size(), 2u);
    ASSERT_TRUE(reaches(app, 300));
    EXPECT_TRUE(app("recorder_stop").ok);
    // Stopping when no check is running is no error and answers null.
    EXPECT_EQ(app("audio_check_stop").json, "null");
}

TEST(Recording, WithoutComputerSoundOneTrackAndTheReason) {
    PulseServer server;
    // A microphone of its own, and no sink at all: the computer's sound cannot be captured.
    ASSERT_EQ(testing_support::run_program({"pactl", "load-module", "module-null-source", "source_name=solo"}), 0);
    ASSERT_EQ(testing_support::run_program({"pactl", "set-default-source", "solo"}), 0);
    // Comes last on purpose: a null sink takes its monitor source away with it, so the default
    // microphone must already be the separate source.
    ASSERT_EQ(testing_support::run_program({"pactl", "unload-module", "module-null-sink"}), 0);
    auto refused = source::open_system_audio();
    // Confirms that the daemon is in the wanted state before the App is tested against it.
    ASSERT_FALSE(refused.has_value());
    refused = {};

    App app;
    auto started = app("recorder_start");
    ASSERT_TRUE(started.ok) << started.json;
    auto meeting = nlohmann::json::parse(started.json);
    EXPECT_EQ(meeting["audio"], nlohmann::json::parse(R"([{"file":"me.wav","speaker":{"kind":"me"},"duration_ms":0}])"));
    auto s = status(app);
    EXPECT_EQ(s["system"], false);
    // The expected reason comes from opening the source directly, so the test does not depend on
    // its wording.
    EXPECT_EQ(s["system_error"], source::open_system_audio().error().text());
    auto stopped = nlohmann::json::parse(app("recorder_stop").json);
    EXPECT_EQ(stopped["audio"].size(), 1u);
    EXPECT_FALSE(fs::exists(app.library() / meeting["id"].get<std::string>() / "audio" / "others.wav"));
}

TEST(Recording, WithoutAnySourceNoMeetingIsLeftAndBothTextsAreJoined) {
    PulseServer server(PulseServer::Setup::NativeOnly);
    App app;
    // Opens both sources directly to learn their error texts; the microphone's comes first in the
    // joined message.
    const auto expected = source::open_microphone().error().text() + "; " + source::open_system_audio().error().text();
    EXPECT_EQ(app("recorder_start").json, json_string(expected));
    EXPECT_EQ(app("list_meetings").json, "[]");
    // The library folder may or may not have been created. is_empty throws on a missing path, so
    // existence is tested first.
    if (fs::exists(app.library())) {
        EXPECT_TRUE(fs::is_empty(app.library()));
    }

    // Unlike recorder_start, the sound check answers with an object even when neither source
    // opens, and gives each reason in its own field.
    auto check = nlohmann::json::parse(app("audio_check_start").json);
    EXPECT_EQ(check["mic_error"], source::open_microphone().error().text());
    EXPECT_EQ(check["system_error"], source::open_system_audio().error().text());
    EXPECT_EQ(check["os"], "linux");
    {
        std::lock_guard lock(app.state->check_lock);
        // With no source opened, no check is kept as running.
        EXPECT_FALSE(app.state->check.has_value());
    }
    EXPECT_EQ(app("audio_check_stop").json, "null");
    EXPECT_EQ(app("recorder_status").json, "null");
}

}  // namespace
