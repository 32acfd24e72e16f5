// Recording sessions over sources that the test feeds by hand.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <sys/resource.h>
#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/pcm.hpp"
#include "core/recorder.hpp"
#include "support/event_log.hpp"
#include "support/fake_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using recorder::Event;
using testing_support::EventLog;
using testing_support::Feed;
using transcript::Speaker;

// Filters by speaker and keeps the arrival order, so the result's back() is that speaker's last
// event. The generic lambda needs a speaker member in each alternative of Event; an alternative
// without one fails to compile here.
std::vector<Event> of(const std::vector<Event>& events, const Speaker& speaker) {
    std::vector<Event> out;
    for (const auto& e : events) {
        if (std::visit([](const auto& v) { return v.speaker; }, e) == speaker) out.push_back(e);
    }
    return out;
}

// The kinds of the events other than levels: "silent", "heard", "track_failed".
std::vector<std::string> alerts(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        // The kind is read from the JSON form, so an event kind added later shows up in the list
        // by itself and makes the exact comparisons below fail.
        auto kind = recorder::to_json(e)["kind"].get<std::string>();
        if (kind != "level") out.push_back(kind);
    }
    return out;
}

template <class T>
std::size_t count(const std::vector<Event>& events) {
    // Counts by the alternative held in the variant, without going through JSON.
    return std::count_if(events.begin(), events.end(), [](const Event& e) { return std::holds_alternative<T>(e); });
}

// Each sample depends on its absolute position, so neighbouring blocks join without a seam:
// signal_block(0, 1000) followed by signal_block(1000, 1000) equals signal_block(0, 2000). That
// lets a test feed pieces and compare the file with one large block, where a lost, repeated or
// swapped piece shows up.
source::Block signal_block(std::uint64_t from, std::size_t n) {
    source::Block b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = testing_support::signal_sample(from + i);
    return b;
}

std::vector<std::int16_t> read_all(const std::filesystem::path& path) {
    auto wav = pcm::WavFile::open(path);
    // EXPECT and a manual return, because the ASSERT macros work only in functions returning void.
    // A file that does not open yields an empty vector after the failure has been recorded.
    EXPECT_TRUE(wav.has_value()) << path;
    if (!wav) return {};
    return *wav->read(0, wav->samples());
}

// The capture moves into the track while its other end comes back through feed, which must outlive
// the call. A path of nullopt makes a track that is metered but has no file.
recorder::Track fed_track(Speaker speaker, std::optional<std::filesystem::path> path, std::optional<Feed>& feed) {
    auto [capture, f] = testing_support::make_fed_capture();
    feed.emplace(std::move(f));
    return recorder::Track{speaker, std::move(path), std::move(capture)};
}

TEST(RecorderEvents, JsonHasAlphabeticalKeysAndWidenedLevels) {
    struct Case {
        Event event;
        std::string json;
    };
    // The expected strings are compared byte for byte. The 0.1f case pins the widening from float
    // to double, which prints 0.10000000149011612 and not 0.1; the -12.5 case is exact in both
    // types.
    const std::vector<Case> cases = {
        {recorder::Level{Speaker::me(), -12.5f, 1234},
         R"({"data":{"dbfs":-12.5,"ms":1234,"speaker":{"kind":"me"}},"kind":"level"})"},
        {recorder::Level{Speaker::others(), 0.1f, 0},
         R"({"data":{"dbfs":0.10000000149011612,"ms":0,"speaker":{"kind":"others"}},"kind":"level"})"},
        {recorder::TrackFailed{Speaker::me(), "не удалось записать на диск"},
         R"({"data":{"error":"не удалось записать на диск","speaker":{"kind":"me"}},"kind":"track_failed"})"},
        {recorder::Silent{Speaker::voice(2), 60}, R"({"data":{"seconds":60,"speaker":{"kind":"voice","n":2}},"kind":"silent"})"},
        {recorder::Heard{Speaker::unknown()}, R"({"data":{"speaker":{"kind":"unknown"}},"kind":"heard"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(recorder::to_json(c.event).dump(), c.json);
}

TEST(RecorderEvents, TrackFilesBySpeaker) {
    EXPECT_EQ(recorder::track_file(Speaker::me()), "me.wav");
    EXPECT_EQ(recorder::track_file(Speaker::others()), "others.wav");
    EXPECT_EQ(recorder::track_file(Speaker::unknown()), "audio.wav");
    // A numbered voice shares the name with the unknown speaker: the number does not reach the
    // file name.
    EXPECT_EQ(recorder::track_file(Speaker::voice(3)), "audio.wav");
}

// 10.5 s of two tracks: exact lengths, exact content, header rewritten at the end, a final
// silent level as each track's last event, and the recorded length as the levels saw it.
TEST(RecorderSession, WritesExactTracksAndReportsTheirLengths) {
    testing_support::TempDir dir;
    EventLog log;
    std::optional<Feed> me, others;
    std::vector<recorder::Track> tracks;
    tracks.push_back(fed_track(Speaker::me(), dir / "me.wav", me));
    tracks.push_back(fed_track(Speaker::others(), dir / "others.wav", others));
    auto session = recorder::Session::start_with(std::move(tracks), log.sink(), recorder::kSilenceAfter);
    ASSERT_TRUE(session.has_value()) << session.error();
    // Linux keeps 15 characters of "hudlo-track-me.wav" and "hudlo-track-others.wav".
    std::vector<std::string> names;
    // Each entry is one thread of this process, and its comm file holds the thread's name. The
    // names must already be set when start_with has returned.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        // A thread can end between the listing and the read; its line then cannot be read and it
        // is skipped.
        if (std::getline(comm, name)) names.push_back(name);
    }
    // A superset, since the test's main thread and others are listed too.
    EXPECT_THAT(names, ::testing::IsSupersetOf({"hudlo-track-me.", "hudlo-track-oth"}));

    // At 16 samples per millisecond, 168000 samples in 168 blocks make 10500 ms, and the 8000
    // samples of the other track make 500 ms. The lengths differ on purpose, to tell the shared
    // length from a track's own.
    for (std::uint64_t at = 0; at < 168000; at += 1000) me->push(signal_block(at, 1000));
    others->push(signal_block(0, 8000));
    // Once a level has seen everything, the shared length is the longest track's.
    ASSERT_TRUE(log.wait_until([](const auto& e) {
        return std::any_of(e.begin(), e.end(), [](const Event& x) {
            auto* l = std::get_if<recorder::Level>(&x);
            return l && l->ms == 10500;
        });
    }));
    EXPECT_EQ(session->recorded_ms(), 10500u);
    me->finish();
    others->finish();
    // Both sources end by themselves once drained; stop then collects what they wrote.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The deadline keeps a source that is never released from hanging the run; after it the checks
    // below decide.
    while (!(me->source_dropped() && others->source_dropped()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    // The result holds each track's own length in the order the tracks were given, so the short
    // track reports 500 and not the shared 10500.
    const auto written = std::move(*session).stop();
    EXPECT_THAT(written, ::testing::ElementsAre(recorder::Written{Speaker::me(), 10500},
                                                recorder::Written{Speaker::others(), 500}));

    const auto bytes = testing_support::read_file(dir / "me.wav");
    // A 44-byte header and 168000 samples of two bytes each, 336000 bytes.
    ASSERT_EQ(bytes.size(), 44u + 336000u);
    std::uint32_t data_size = 0;
    // Offset 40 of a plain WAV header holds the size of the sample data. It is zero or stale
    // unless the header was written again after the last sample.
    std::memcpy(&data_size, bytes.data() + 40, 4);
    EXPECT_EQ(data_size, 336000u);
    EXPECT_EQ(read_all(dir / "me.wav"), signal_block(0, 168000));
    EXPECT_EQ(read_all(dir / "others.wav"), signal_block(0, 8000));

    const auto events = log.events();
    for (const auto& speaker : {Speaker::me(), Speaker::others()}) {
        const auto mine = of(events, speaker);
        ASSERT_FALSE(mine.empty());
        const auto* last = std::get_if<recorder::Level>(&mine.back());
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->dbfs, -90.0f);
        // While running, levels carry the shared length; the closing one carries the length of its
        // own track, hence 500 for the shorter.
        EXPECT_EQ(last->ms, speaker == Speaker::me() ? 10500u : 500u);
        EXPECT_EQ(count<recorder::TrackFailed>(mine), 0u) << "Ended is a quiet end";
    }
}

TEST(RecorderSession, AMeterOnlyTrackReportsZeroAndWritesNothing) {
    EventLog log;
    std::optional<Feed> feed;
    std::vector<recorder::Track> tracks;
    tracks.push_back(fed_track(Speaker::me(), std::nullopt, feed));
    auto session = recorder::Session::start_with(std::move(tracks), log.sink(), recorder::kSilenceAfter);
    ASSERT_TRUE(session.has_value());
    feed->push(signal_block(0, 3200));
    // Nothing more arrives: the next levels are -90 with the same (zero) length.
    ASSERT_TRUE(log.wait_until([](const auto& e) {
        return std::any_of(e.begin(), e.end(), [](const Event& x) {
            auto* l = std::get_if<recorder::Level>(&x);
            return l && l->dbfs > -60.0f;
        }) && count<recorder::Level>(e) >= 3;
    }));
    EXPECT_TRUE(std::move(*session).stop().empty());
    const auto events = log.events();
    bool saw_quiet = false;
    for (const auto& e : events) {
        // std::get throws for another alternative, so this loop also fails the test if an alert or
        // a failure was logged.
        const auto& level = std::get<recorder::Level>(e);
        EXPECT_EQ(level.ms, 0u);
        saw_quiet = saw_quiet || level.dbfs == -90.0f;
    }
    EXPECT_TRUE(saw_quiet);
    EXPECT_EQ(session->recorded_ms(), 0u);
}

// A block whose level is exactly -60.0 dBFS, which counts as silence.
source::Block block_at_minus_60() {
    // The squares add up to 178·1024 + 20·20 + 621·1089 = 858941. Divided by 800 and rooted this
    // gives 32.767, a thousandth of 32767, and 20·log10(0.001) is -60. Changing one sample moves
    // the level off the boundary.
    source::Block b(800, 33);
    std::fill_n(b.begin(), 178, 32);
    b[178] = 20;
    return b;
}

// Silence (including a level of exactly -60 dBFS) alerts once, sound answers once, and the
// next silence alerts again.
TEST(RecorderSession, SilenceAlertsOnceAndSoundAnswersOnce) {
    // Stops here if the meter no longer gives exactly -60 for this block, since the test would
    // then miss the boundary it is about.
    ASSERT_EQ(pcm::level_dbfs(block_at_minus_60()), -60.0f);
    EventLog log;
    std::optional<Feed> feed;
    std::vector<recorder::Track> tracks;
    tracks.push_back(fed_track(Speaker::others(), std::nullopt, feed));
    auto session = recorder::Session::start_with(std::move(tracks), log.sink(), 1s);
    ASSERT_TRUE(session.has_value());

    std::atomic<int> phase{0};  // 0: -60 dBFS, 1: sound, 2: nothing at all
    std::atomic<bool> done{false};
    // Pushes 800 samples, 50 ms of sound, about every 20 ms. In phase 2 it pushes nothing, so the
    // second alert has to come from missing data and not from quiet data.
    std::thread feeder([&] {
        while (!done) {
            if (phase == 0) feed->push(block_at_minus_60());
            if (phase == 1) feed->push(signal_block(0, 800));
            std::this_thread::sleep_for(20ms);
        }
    });
    // Compares the whole list, so a repeated alert can never match and the wait fails.
    auto alerts_are = [&](std::vector<std::string> expected) {
        return log.wait_until([&](const auto& e) { return alerts(e) == expected; });
    };
    // EXPECT and not ASSERT from here to the join: an early return would destroy a joinable
    // std::thread, which terminates the whole process.
    EXPECT_TRUE(alerts_are({"silent"}));
    phase = 1;
    EXPECT_TRUE(alerts_are({"silent", "heard"}));
    phase = 2;
    EXPECT_TRUE(alerts_are({"silent", "heard", "silent"}));
    done = true;
    feeder.join();
    std::move(*session).stop();

    const auto events = log.events();
    // Looks again after stop, which catches an alert that came after the last wait had been
    // satisfied.
    EXPECT_EQ(alerts(events), (std::vector<std::string>{"silent", "heard", "silent"}));
    for (const auto& e : events) {
        if (auto* s = std::get_if<recorder::Silent>(&e)) {
            EXPECT_GE(s->seconds, 1u);
        }
    }
}

// What is read while paused is dropped; a pause longer than the silence delay raises no alert.
TEST(RecorderSession, PauseDiscardsAndNeverAlerts) {
    testing_support::TempDir dir;
    EventLog log;
    std::optional<Feed> feed;
    std::vector<recorder::Track> tracks;
    tracks.push_back(fed_track(Speaker::me(), dir / "me.wav", feed));
    auto session = recorder::Session::start_with(std::move(tracks), log.sink(), 500ms);
    ASSERT_TRUE(session.has_value());

    feed->push(signal_block(0, 8000));
    // The first 500 ms must be counted before the pause begins; otherwise part of that block could
    // be dropped with the paused one.
    ASSERT_TRUE(log.wait_until([](const auto& e) {
        return std::any_of(e.begin(), e.end(), [](const Event& x) {
            auto* l = std::get_if<recorder::Level>(&x);
            return l && l->ms == 500;
        });
    }));
    session->set_paused(true);
    const auto before = log.events().size();
    // Once the empty block behind it has been taken, the paused block has been handled.
    feed->push(signal_block(8000, 8000));
    // The third push. When three blocks have been taken, the reader has come back for more after
    // the paused one, so resuming cannot let that block into the file.
    feed->push({});
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (feed->taken() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(1500ms);  // three silence delays, all inside the pause
    // Copied before resuming, so the checks on the pause do not see the levels that follow it.
    const auto during = log.events();
    session->set_paused(false);
    feed->push(signal_block(16000, 8000));
    feed->finish();
    while (!feed->source_dropped() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    const auto written = std::move(*session).stop();

    EXPECT_EQ(count<recorder::Silent>(during), 0u);
    EXPECT_LE(during.size(), before + 1) << "no levels while paused (one may have been due already)";
    ASSERT_EQ(written.size(), 1u);
    // Two kept blocks of 8000 samples are 1000 ms; the 500 ms read during the pause do not count
    // towards the length.
    EXPECT_EQ(written[0].ms, 1000u);
    // Samples 0 to 7999 are followed directly by 16000 to 23999: the gap is closed up, not filled
    // with silence.
    auto expected = signal_block(0, 8000);
    const auto after = signal_block(16000, 8000);
    expected.insert(expected.end(), after.begin(), after.end());
    EXPECT_EQ(read_all(dir / "me.wav"), expected);
}

// A failing source ends only its own track, after one track_failed with the error's text.
TEST(RecorderSession, ACaptureErrorEndsOnlyItsTrack) {
    testing_support::TempDir dir;
    EventLog log;
    std::optional<Feed> me, others;
    std::vector<recorder::Track> tracks;
    tracks.push_back(fed_track(Speaker::me(), dir / "me.wav", me));
    tracks.push_back(fed_track(Speaker::others(), dir / "others.wav", others));
    auto session = recorder::Session::start_with(std::move(tracks), log.sink(), recorder::kSilenceAfter);
    ASSERT_TRUE(session.has_value());

    me->push(signal_block(0, 1600));
    // Queued behind the block, so the 100 ms pushed before the failure still have to reach the
    // file.
    me->fail(source::CaptureError::microphone("поток микрофона остановился"));
    others->push(signal_block(0, 1600));
    ASSERT_TRUE(log.wait_until([](const auto& e) { return count<recorder::TrackFailed>(e) == 1; }));
    // Whoever heard the event finds the failure in the session's tracks.
    EXPECT_THAT(session->tracks(), ::testing::ElementsAre(
                                       recorder::TrackState{Speaker::me(), "Микрофон недоступен: поток микрофона остановился"},
                                       recorder::TrackState{Speaker::others(), std::nullopt}));
    // The other track goes on: its levels keep coming after the failure.
    const auto seen = count<recorder::Level>(of(log.events(), Speaker::others()));
    // Asks for at least three levels more than seen at the failure, so one or two that were
    // already on their way are not enough.
    ASSERT_TRUE(log.wait_until([&](const auto& e) { return count<recorder::Level>(of(e, Speaker::others())) > seen + 2; }));
    others->push(signal_block(1600, 1600));
    others->finish();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!others->source_dropped() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // A source that ran out records no more either, though it sent no failure.
    while (!session->tracks()[1].error && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // A plain end leaves its text in the track's state, while no track_failed event is sent for
    // it. The two reports are separate.
    EXPECT_EQ(session->tracks()[1].error, source::CaptureError::ended().text());
    const auto written = std::move(*session).stop();

    // The failed track keeps its 1600 samples, 100 ms; the other one has 3200, which is 200 ms.
    EXPECT_THAT(written, ::testing::ElementsAre(recorder::Written{Speaker::me(), 100},
                                                recorder::Written{Speaker::others(), 200}));
    const auto mine = of(log.events(), Speaker::me());
    EXPECT_EQ(alerts(mine), std::vector<std::string>{"track_failed"});
    // The failure is the last event but one, and after it comes a closing level of -90, so a meter
    // on the screen does not stay at its last loud value.
    EXPECT_EQ(std::get<recorder::TrackFailed>(mine[mine.size() - 2]).error,
              "Микрофон недоступен: поток микрофона остановился");
    EXPECT_EQ(std::get<recorder::Level>(mine.back()).dbfs, -90.0f);
    EXPECT_TRUE(me->source_dropped());
}

// A full disk (here: a file size limit) ends the track with the disk text and keeps what fit.
TEST(RecorderSession, AFailedWriteEndsTheTrackAndKeepsWhatWasWritten) {
    testing_support::TempDir dir;
    // Crossing the limit raises SIGXFSZ, which by default kills the process. Ignored, it lets the
    // write fail with an error code that the recorder can report.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit limit = old;
    // Room for the header and exactly 800 samples: the first block fits to the byte and the second
    // fails. Lowering just the soft limit leaves the hard one alone, so the old value can be put
    // back without privileges.
    limit.rlim_cur = 44 + 1600;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);

    EventLog log;
    std::optional<Feed> feed;
    std::vector<recorder::Track> tracks;
    tracks.push_back(fed_track(Speaker::me(), dir / "me.wav", feed));
    auto session = recorder::Session::start_with(std::move(tracks), log.sink(), recorder::kSilenceAfter);
    ASSERT_TRUE(session.has_value());
    feed->push(signal_block(0, 800));
    feed->push(signal_block(800, 800));
    // The outcome is stored and not asserted yet, because an ASSERT returning at this point would
    // leave the small limit in force for the tests that follow in this process.
    const bool failed = log.wait_until([](const auto& e) { return count<recorder::TrackFailed>(e) == 1; });
    const auto states = session->tracks();
    const auto written = std::move(*session).stop();
    ::setrlimit(RLIMIT_FSIZE, &old);

    ASSERT_TRUE(failed);
    EXPECT_THAT(states, ::testing::ElementsAre(recorder::TrackState{Speaker::me(), "не удалось записать на диск"}));
    EXPECT_EQ(std::get<recorder::TrackFailed>(log.events()[log.events().size() - 2]).error, "не удалось записать на диск");
    // 800 samples are 50 ms; the block that failed adds nothing to the length.
    EXPECT_THAT(written, ::testing::ElementsAre(recorder::Written{Speaker::me(), 50}));
    EXPECT_EQ(read_all(dir / "me.wav"), signal_block(0, 800));
}

TEST(RecorderSession, AFileThatCannotBeCreatedStopsEverything) {
    testing_support::TempDir dir;
    EventLog log;
    std::optional<Feed> me, others;
    std::vector<recorder::Track> tracks;
    tracks.push_back(fed_track(Speaker::me(), dir / "me.wav", me));
    // The folder "missing" is not created, so opening the file fails. It is the second track on
    // purpose: by then the first one has been started and has to be undone.
    const auto bad = dir / "missing" / "others.wav";
    tracks.push_back(fed_track(Speaker::others(), bad, others));
    auto session = recorder::Session::start_with(std::move(tracks), log.sink(), recorder::kSilenceAfter);
    ASSERT_FALSE(session.has_value());
    EXPECT_TRUE(session.error().starts_with(bad.string() + ": ")) << session.error();
    // Longer than the path, the colon and the space, so some reason follows them. Its wording
    // comes from the system and is not pinned.
    EXPECT_GT(session.error().size(), bad.string().size() + 2);
    // The first track's thread ended before start_with returned.
    EXPECT_TRUE(me->source_dropped());
    EXPECT_TRUE(others->source_dropped());
    // The first track's file stays behind as a readable WAV with no samples.
    auto wav = pcm::WavFile::open(dir / "me.wav");
    ASSERT_TRUE(wav.has_value());
    EXPECT_EQ(wav->samples(), 0u);
}

// The inner scope destroys the session without a stop. The feed and the log are declared outside
// it, so they are still there while the thread winds down and can be asked whether the source was
// released.
TEST(RecorderSession, ADroppedSessionEndsItsThreadsOnTheirOwn) {
    EventLog log;
    std::optional<Feed> feed;
    {
        std::vector<recorder::Track> tracks;
        tracks.push_back(fed_track(Speaker::me(), std::nullopt, feed));
        auto session = recorder::Session::start_with(std::move(tracks), log.sink(), recorder::kSilenceAfter);
        ASSERT_TRUE(session.has_value());
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!feed->source_dropped() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(feed->source_dropped());
}

}  // namespace
