// Recording sessions over the real capture sources of a private PulseAudio daemon, and a
// recording process killed mid-recording.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "audio/pcm.hpp"
#include "core/recorder.hpp"
#include "support/event_log.hpp"
#include "support/fake_capture.hpp"
#include "support/pulse_server.hpp"
#include "support/signal_match.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using recorder::Event;
using testing_support::EventLog;
using testing_support::PulseServer;
using transcript::Speaker;

// The generic lambda compiles only while each event type has a speaker member.
Speaker speaker_of(const Event& e) {
    return std::visit([](const auto& v) { return v.speaker; }, e);
}

// Keeps the log's order, so a test can compare the complete alert history of one speaker with a
// literal list; a repeated or extra alert breaks the equality.
std::vector<std::string> alerts(const std::vector<Event>& events, const Speaker& speaker) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (speaker_of(e) == speaker && !std::holds_alternative<recorder::Level>(e)) {
            out.push_back(recorder::to_json(e)["kind"].get<std::string>());
        }
    }
    return out;
}

// True once the track has written samples: its source is flowing.
auto flowing(const Speaker& speaker) {
    // The speaker is captured by value because the returned predicate outlives this call. The
    // inner lambda may capture by reference, since it runs only inside any_of.
    return [speaker](const std::vector<Event>& events) {
        return std::any_of(events.begin(), events.end(), [&](const Event& e) {
            auto* level = std::get_if<recorder::Level>(&e);
            return level && level->speaker == speaker && level->ms > 0;
        });
    };
}

// A file that does not open is recorded as a failure and yields an empty vector, so the calling
// test goes on to its own checks.
std::vector<std::int16_t> read_wav(const std::filesystem::path& path) {
    auto wav = pcm::WavFile::open(path);
    EXPECT_TRUE(wav.has_value()) << path;
    if (!wav) return {};
    return *wav->read(0, wav->samples());
}

// Me gets the microphone and every other speaker gets the system audio. The capture is moved into
// the track, which then owns it.
recorder::Track live_track(Speaker speaker, std::optional<std::filesystem::path> path) {
    auto capture = speaker == Speaker::me() ? source::open_microphone() : source::open_system_audio();
    EXPECT_TRUE(capture.has_value()) << capture.error().text();
    return recorder::Track{speaker, std::move(path), std::move(*capture)};
}

// A session recording the private daemon's microphone into me.wav and its speakers' monitor
// into others.wav, both in dir.
auto record_both(const std::filesystem::path& dir, EventLog& log,
                 std::chrono::milliseconds silence_after = recorder::kSilenceAfter) {
    std::vector<recorder::Track> tracks;
    tracks.push_back(live_track(Speaker::me(), dir / "me.wav"));
    tracks.push_back(live_track(Speaker::others(), dir / "others.wav"));
    return recorder::Session::start_with(std::move(tracks), log.sink(), silence_after);
}

// Both tracks hold the speech played into them, report levels without long gaps, alert on
// silence, answer when speech comes and alert again after it.
TEST(LiveRecording, RecordsBothTracksWithTheirEvents) {
    PulseServer server;
    const auto dir = server.folder();
    PulseServer::make_speech("Добрый день, коллеги.", dir / "others-speech.wav");
    PulseServer::make_speech("Начинаем встречу.", dir / "me-speech.wav");

    EventLog log;
    auto session = record_both(dir, log, 1s);
    ASSERT_TRUE(session.has_value()) << session.error();

    // The keep-alive streams are silent: both tracks alert once they flow.
    for (const auto& speaker : {Speaker::me(), Speaker::others()}) {
        ASSERT_TRUE(log.wait_until(flowing(speaker)));
        ASSERT_TRUE(log.wait_until([&](const auto& e) { return alerts(e, speaker) == std::vector<std::string>{"silent"}; }));
    }
    server.play("spk", dir / "others-speech.wav");
    server.play("micsink", dir / "me-speech.wav");
    for (const auto& speaker : {Speaker::me(), Speaker::others()}) {
        EXPECT_TRUE(log.wait_until([&](const auto& e) {
            return alerts(e, speaker) == std::vector<std::string>{"silent", "heard", "silent"};
        })) << recorder::track_file(speaker);
    }
    const auto written = std::move(*session).stop();

    ASSERT_EQ(written.size(), 2u);
    const auto events = log.events();
    for (const auto& [speaker, speech] : {std::pair{Speaker::me(), "me-speech.wav"}, std::pair{Speaker::others(), "others-speech.wav"}}) {
        const auto file = dir / recorder::track_file(speaker);
        const auto recorded = read_wav(file);
        const auto& w = speaker == Speaker::me() ? written[0] : written[1];
        EXPECT_EQ(w.speaker, speaker);
        EXPECT_EQ(w.ms, recorded.size() / 16);
        const auto match = testing_support::best_match(recorded, read_wav(dir / speech));
        EXPECT_GT(match.correlation, 0.9) << file;

        // Levels every 200 ms of the loop: never a gap of a second in the track's length.
        std::uint64_t previous = 0;
        std::size_t levels = 0;
        for (const auto& e : events) {
            auto* level = std::get_if<recorder::Level>(&e);
            if (!level || level->speaker != speaker) continue;
            EXPECT_LE(level->ms, previous + 1000) << "levels came in bursts";
            EXPECT_GE(level->ms, previous);
            previous = level->ms;
            ++levels;
        }
        EXPECT_GE(levels, w.ms / 1000) << "at least one level per second";
        EXPECT_EQ(previous, w.ms) << "the last level has the final length";
    }
    EXPECT_LE(session->recorded_ms(), std::max(written[0].ms, written[1].ms));
}

// What plays during a pause is not in the track; what plays after it is.
TEST(LiveRecording, PauseDiscardsWhatPlays) {
    PulseServer server;
    const auto dir = server.folder();
    PulseServer::make_speech("Это говорится во время паузы.", dir / "paused.wav");
    PulseServer::make_speech("А это после паузы.", dir / "after.wav");

    EventLog log;
    std::vector<recorder::Track> tracks;
    tracks.push_back(live_track(Speaker::others(), dir / "others.wav"));
    auto session = recorder::Session::start_with(std::move(tracks), log.sink(), recorder::kSilenceAfter);
    ASSERT_TRUE(session.has_value()) << session.error();
    // Pausing before the source flows would prove nothing, because there would be no samples to
    // discard.
    ASSERT_TRUE(log.wait_until(flowing(Speaker::others())));

    session->set_paused(true);
    std::this_thread::sleep_for(300ms);  // let the track see the flag before the sound starts
    server.play("spk", dir / "paused.wav");
    // The tail of the sound may still be on its way through the daemon; it has to arrive while the
    // track is paused.
    std::this_thread::sleep_for(300ms);
    session->set_paused(false);
    server.play("spk", dir / "after.wav");
    // Gives the end of the second sentence time to reach the track before the stop.
    std::this_thread::sleep_for(500ms);
    const auto written = std::move(*session).stop();

    const auto recorded = read_wav(dir / "others.wav");
    ASSERT_EQ(written.size(), 1u);
    // The reported length counts only what was kept, so it matches the file and not the elapsed
    // time.
    EXPECT_EQ(written[0].ms, recorded.size() / 16);
    EXPECT_GT(testing_support::best_match(recorded, read_wav(dir / "after.wav")).correlation, 0.9);
    const auto paused = read_wav(dir / "paused.wav");
    // A recording shorter than the paused clip cannot contain all of it, so the comparison is made
    // only when it would fit. The limit is not zero because two different sentences still
    // correlate a little.
    if (recorded.size() >= paused.size()) {
        EXPECT_LT(testing_support::best_match(recorded, paused).correlation, 0.5);
    }
}

// A dying audio server ends both tracks with track_failed; their files keep what was recorded.
TEST(LiveRecording, AServerThatDiesFailsBothTracks) {
    PulseServer server;
    const auto dir = server.folder();
    EventLog log;
    auto session = record_both(dir, log);
    ASSERT_TRUE(session.has_value()) << session.error();
    ASSERT_TRUE(log.wait_until(flowing(Speaker::me())));
    ASSERT_TRUE(log.wait_until(flowing(Speaker::others())));
    server.kill_daemon();
    ASSERT_TRUE(log.wait_until([](const auto& e) {
        return alerts(e, Speaker::me()).size() == 1 && alerts(e, Speaker::others()).size() == 1;
    }));
    const auto written = std::move(*session).stop();

    std::vector<std::string> errors;
    for (const auto& e : log.events()) {
        if (auto* failed = std::get_if<recorder::TrackFailed>(&e)) errors.push_back(failed->error);
    }
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, (std::vector<std::string>{"Звук компьютера недоступен: поток звука компьютера остановился",
                                                "Микрофон недоступен: поток микрофона остановился"}));
    ASSERT_EQ(written.size(), 2u);
    for (const auto& w : written) {
        EXPECT_GT(w.ms, 0u);
        EXPECT_EQ(w.ms, read_wav(dir / recorder::track_file(w.speaker)).size() / 16);
    }
}

// The loudest 200 ms of a track, in dBFS.
float loudest_dbfs(const std::vector<std::int16_t>& samples) {
    float loudest = -90.0f;
    for (std::size_t at = 0; at < samples.size(); at += 3200) {
        const auto n = std::min<std::size_t>(3200, samples.size() - at);
        loudest = std::max(loudest, pcm::level_dbfs(std::span(samples).subspan(at, n)));
    }
    return loudest;
}

std::vector<std::string> failures(const std::vector<Event>& events, const Speaker& speaker) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        auto* failed = std::get_if<recorder::TrackFailed>(&e);
        if (failed && failed->speaker == speaker) out.push_back(failed->error);
    }
    return out;
}

// Unplugging the only microphone makes the server move the stream onto an output's monitor:
// the "me" track must fail then, not go on with the others' voices while they speak.
TEST(UnpluggedMicrophone, WithoutAnotherOneTheTrackFailsInsteadOfRecordingTheOthers) {
    PulseServer server;
    const auto dir = server.folder();
    PulseServer::make_speech("Добрый день, коллеги, мы начинаем нашу встречу.", dir / "others-speech.wav");
    EventLog log;
    auto session = record_both(dir, log);
    ASSERT_TRUE(session.has_value()) << session.error();
    ASSERT_TRUE(log.wait_until(flowing(Speaker::me())));
    ASSERT_TRUE(log.wait_until(flowing(Speaker::others())));

    std::thread others([&] { server.play("spk", dir / "others-speech.wav"); });
    std::this_thread::sleep_for(500ms);  // unplugged while the others speak
    server.unload_source("mic");
    others.join();
    const bool failed = log.wait_until([](const auto& e) { return !failures(e, Speaker::me()).empty(); }, 20s);
    std::this_thread::sleep_for(300ms);
    const auto written = std::move(*session).stop();

    EXPECT_TRUE(failed) << "the microphone's track went on after its microphone was gone";
    const auto events = log.events();
    EXPECT_EQ(failures(events, Speaker::me()),
              std::vector<std::string>{"Микрофон недоступен: микрофон отключён, а другого микрофона нет"});
    EXPECT_TRUE(failures(events, Speaker::others()).empty());
    const auto me = read_wav(dir / "me.wav");
    EXPECT_LT(loudest_dbfs(me), -60.0f) << "the others' voices reached the microphone's track";
    EXPECT_GT(testing_support::best_match(read_wav(dir / "others.wav"), read_wav(dir / "others-speech.wav")).correlation, 0.9);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].ms, me.size() / 16) << "the failed track keeps what it recorded";
}

// A headset unplugged while the laptop's own microphone is there: the server moves the stream to
// that microphone and the track goes on with it.
TEST(UnpluggedMicrophone, AnotherMicrophoneTakesOverTheTrack) {
    PulseServer server(PulseServer::Setup::TwoMicrophones);
    const auto dir = server.folder();
    PulseServer::make_speech("Добрый день, коллеги.", dir / "others-speech.wav");
    PulseServer::make_speech("Я теперь говорю во второй микрофон.", dir / "me-speech.wav");
    EventLog log;
    auto session = record_both(dir, log);
    ASSERT_TRUE(session.has_value()) << session.error();
    ASSERT_TRUE(log.wait_until(flowing(Speaker::me())));
    ASSERT_TRUE(log.wait_until(flowing(Speaker::others())));

    server.unload_source("mic");
    server.play("spk", dir / "others-speech.wav");
    server.play("micsink2", dir / "me-speech.wav");
    std::this_thread::sleep_for(500ms);
    const auto written = std::move(*session).stop();

    const auto events = log.events();
    EXPECT_TRUE(failures(events, Speaker::me()).empty()) << failures(events, Speaker::me()).front();
    const auto me = read_wav(dir / "me.wav");
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].ms, me.size() / 16);
    EXPECT_GT(testing_support::best_match(me, read_wav(dir / "me-speech.wav")).correlation, 0.9);
    const auto others_speech = read_wav(dir / "others-speech.wav");
    ASSERT_GT(me.size(), others_speech.size());
    EXPECT_LT(testing_support::best_match(me, others_speech).correlation, 0.5);
}

// A recording process killed with SIGKILL leaves a track that reads back with everything but
// the samples after the last header rewrite (at most about 5 s).
TEST(KilledRecording, LeavesAReadableTrack) {
    testing_support::TempDir dir;
    // The test-only programs are built beside the test executables.
    const auto driver = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "record_until_killed";
    ASSERT_TRUE(std::filesystem::exists(driver)) << driver;

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child only rewires its output and calls execl. If that fails, _exit leaves without
    // running the exit handlers or flushing the buffers inherited from the test process.
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(driver.c_str(), driver.c_str(), dir.path().c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent's copy of the write end is closed by now, so fgets sees end of file when the
    // driver ends. With that copy open, the loop below could block forever.
    FILE* lines = ::fdopen(out[0], "r");
    char line[128];
    std::uint64_t seen_ms = 0;
    // 12 s is more than two header intervals of 5 s, so the kill lands after the header has been
    // rewritten, not on a fresh file. A driver that exits early ends the loop with a smaller
    // seen_ms.
    while (seen_ms < 12000 && std::fgets(line, sizeof line, lines)) {
        unsigned long long ms = 0;
        if (std::sscanf(line, "ms %llu", &ms) == 1) seen_ms = ms;
    }
    ::kill(pid, SIGKILL);
    // Waiting reaps the child and also guarantees that it no longer writes when the file is
    // measured.
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::fclose(lines);
    // Asserted only after the kill, the wait and the close, so a failure here leaves no process or
    // descriptor behind.
    ASSERT_GE(seen_ms, 12000u) << "the driver stopped reporting";
    ASSERT_TRUE(WIFSIGNALED(status));

    const auto path = dir / "me.wav";
    // The number of samples physically in the file, two bytes each. It is compared with
    // wav->samples(), the length a reader gets, which may lag behind.
    const auto on_disk = (std::filesystem::file_size(path) - pcm::kHeaderBytes) / 2;
    auto wav = pcm::WavFile::open(path);
    ASSERT_TRUE(wav.has_value()) << wav.error().message;
    // A reported length must already be in the file: 12000 ms means at least 192000 samples.
    EXPECT_GE(on_disk, seen_ms * 16);
    EXPECT_LE(wav->samples(), on_disk);
    // The header was rewritten within the last 5 s of samples (plus a loop turn of slack).
    EXPECT_GE(wav->samples() + 16000 * 5 + 16000 / 2, on_disk);
    auto samples = wav->read(0, wav->samples());
    ASSERT_TRUE(samples.has_value());
    // The expected sample depends only on its index, so one lost or repeated sample would show up
    // as a mismatch from there on.
    for (std::size_t i = 0; i < samples->size(); ++i) {
        ASSERT_EQ((*samples)[i], testing_support::signal_sample(i)) << "sample " << i;
    }
}

}  // namespace
