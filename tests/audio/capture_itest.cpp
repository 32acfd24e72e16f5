// The capture sources against a private PulseAudio daemon: speech played into the speakers
// or the microphone comes back through the sources, and every failure reads as the user sees it.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/pcm.hpp"
#include "audio/source.hpp"
#include "support/pulse_server.hpp"
#include "support/signal_match.hpp"

namespace {

using testing_support::PulseServer;
using Opener = std::function<std::expected<std::unique_ptr<source::Capture>, source::CaptureError>()>;

// The checks here are EXPECT and not ASSERT because ASSERT needs a function returning void, and
// this one returns the samples.
std::vector<std::int16_t> read_wav(const std::filesystem::path& path) {
    auto wav = pcm::WavFile::open(path);
    EXPECT_TRUE(wav.has_value());
    auto samples = wav->read(0, wav->samples());
    EXPECT_TRUE(samples.has_value());
    return *samples;
}

// The keep-alive stream makes the first blocks flow within about a second.
void wait_for_flow(source::Capture& capture) {
    // The deadline only bounds a broken run. A read that got nothing gives an empty block, which
    // is neither an error nor the end, so the loop simply asks again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        auto block = capture.read();
        // A fatal failure leaves this helper only; the calling test carries on with its next line.
        ASSERT_TRUE(block.has_value()) << block.error().text();
        // The first block with samples is dropped, so what a caller records begins after it.
        if (!block->empty()) return;
    }
    FAIL() << "no samples arrived";
}

// Pairs a source with the sink whose playback has to reach it. A new source is covered by adding a
// row to the instantiation below.
struct Route {
    const char* name;
    Opener open;
    const char* sink;
    // GoogleTest finds this by argument-dependent lookup and prints the name in failure messages
    // instead of the raw bytes of the struct.
    friend void PrintTo(const Route& route, std::ostream* os) { *os << route.name; }
};

class CaptureRoute : public ::testing::TestWithParam<Route> {};

// Plays a known file into a sink while reading the source, then looks for the file inside the
// recording, so the delay between the two need not be known.
TEST_P(CaptureRoute, RecordsThePlayedSpeech) {
    PulseServer server;
    const auto speech = server.folder() / "speech.wav";
    PulseServer::make_speech("Проверка записи встречи, раз, два, три.", speech);
    const auto reference = read_wav(speech);

    auto capture = GetParam().open();
    ASSERT_TRUE(capture.has_value()) << capture.error().text();
    // The player must not start before samples flow, or the first words could be over before the
    // source delivers anything.
    wait_for_flow(**capture);

    // Written by the player thread and read by the recording loop, hence atomic.
    std::atomic<bool> played{false};
    // Playback has its own thread because the source has to be read while the sound is playing;
    // the flag is set once play returns.
    std::thread player([&] {
        server.play(GetParam().sink, speech);
        played = true;
    });
    std::vector<std::int16_t> recorded;
    // Empty while the speech is playing. It is set once, when playback ends, and from then on
    // bounds the loop.
    std::optional<std::chrono::steady_clock::time_point> tail_end;
    while (!tail_end || std::chrono::steady_clock::now() < *tail_end) {
        auto block = (*capture)->read();
        ASSERT_TRUE(block.has_value()) << block.error().text();
        recorded.insert(recorded.end(), block->begin(), block->end());
        // Samples may still be on their way from the sink to the source when play returns, so
        // reading goes on for another 700 ms.
        if (played && !tail_end) tail_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    }
    player.join();

    // The match slides the reference along the recording, which therefore has to be the longer
    // one.
    ASSERT_GT(recorded.size(), reference.size());
    const auto match = testing_support::best_match(recorded, reference);
    EXPECT_GT(match.correlation, 0.9) << "offset " << match.offset;
    // The level is taken over the matched stretch alone, so the quiet before and after the speech
    // does not pull it down.
    EXPECT_GT(pcm::level_dbfs(std::span(recorded).subspan(match.offset, reference.size())), -40.0f);
}

// The generator gives readable test names ending in /Microphone and /SystemAudio instead of an
// index. GoogleTest allows only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Sources, CaptureRoute,
                         ::testing::Values(Route{"Microphone", source::open_microphone, "micsink"},
                                           Route{"SystemAudio", source::open_system_audio, "spk"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Linux lists each thread of the process as a directory whose comm file holds its name, cut to 15
// characters. A thread that exits between the listing and the open is simply not counted.
std::size_t threads_named(std::string_view name) {
    std::size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string comm_name;
        if (std::getline(comm, comm_name) && comm_name == name) ++count;
    }
    return count;
}

// A recording's two sources run on one connection to the server, and behind a sink that
// renders every few milliseconds the reader gets what arrived in about 50 ms, not each chunk.
TEST(CaptureSharing, BothSourcesShareOneConnectionAndDeliverInFragments) {
    PulseServer server;
    auto mic = source::open_microphone();
    auto sound = source::open_system_audio();
    ASSERT_TRUE(mic.has_value()) << mic.error().text();
    ASSERT_TRUE(sound.has_value()) << sound.error().text();
    // Counted while both sources are open: a connection for each source would show two threads.
    EXPECT_EQ(threads_named("hudlo-pulse"), 1u);
    for (source::Capture* capture : {mic->get(), sound->get()}) {
        // Start-up time is spent here, before the 600 ms window opens.
        wait_for_flow(*capture);
        std::size_t blocks = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
        while (std::chrono::steady_clock::now() < end) {
            auto block = capture->read();
            ASSERT_TRUE(block.has_value()) << block.error().text();
            if (block->empty()) continue;
            ++blocks;
            // At 16 kHz a 50 ms fragment is 800 samples, so half of one is 400.
            EXPECT_GE(block->size(), 400u) << "a read holds at least half a 50 ms fragment";
        }
        // About twelve fragments fit into 600 ms; asking for more than three leaves room for a
        // loaded machine.
        EXPECT_GT(blocks, 3u);
    }
    // Resets the pointers inside the expected objects. Both sources must be gone before the count,
    // as either one keeps the connection.
    mic->reset();
    sound->reset();
    EXPECT_EQ(threads_named("hudlo-pulse"), 0u) << "the connection goes with its last source";
}

TEST(CaptureErrors, NoDevicesGiveTheUsersTexts) {
    PulseServer server(PulseServer::Setup::NativeOnly);
    auto mic = source::open_microphone();
    ASSERT_FALSE(mic.has_value());
    EXPECT_EQ(mic.error().kind, source::CaptureError::Kind::Microphone);
    // The whole text is spelled out here, hint included, so a change to the hint constant shows up
    // in this test.
    EXPECT_EQ(mic.error().text(),
              "Микрофон недоступен: микрофон не найден. Проверь микрофон: Настройки → Звук → Вход; "
              "звуковой сервер (PulseAudio или PipeWire) должен быть запущен");
    auto sound = source::open_system_audio();
    ASSERT_FALSE(sound.has_value());
    EXPECT_EQ(sound.error().text(),
              "Звук компьютера недоступен: нет устройства вывода звука. Проверь вывод звука: Настройки → Звук → "
              "Выход; звуковой сервер (PulseAudio или PipeWire) должен быть запущен");
}

// With speakers and no microphone the server's default source is the speakers' monitor:
// taking that as the microphone would record the others on the "me" track.
TEST(CaptureErrors, AMonitorAsTheDefaultSourceIsNoMicrophone) {
    PulseServer server(PulseServer::Setup::SpeakersOnly);
    auto mic = source::open_microphone();
    ASSERT_FALSE(mic.has_value()) << "a monitor was opened as the microphone";
    EXPECT_EQ(mic.error().text(), "Микрофон недоступен: микрофон не найден" + std::string(source::kMicrophoneHint));
    // The same monitor is a proper input for the computer's sound, so this open has to succeed.
    auto sound = source::open_system_audio();
    EXPECT_TRUE(sound.has_value()) << sound.error().text();
}

TEST(CaptureErrors, NoAudioServerFailsBothOpensWithTheHint) {
    testing_support::TempDir dir;
    // The folder is new and empty, so nothing can be listening at this path. Both opens must run
    // before the variable is unset again.
    const std::string missing = "unix:" + (dir / "no-such-socket").string();
    ::setenv("PULSE_SERVER", missing.c_str(), 1);
    auto mic = source::open_microphone();
    auto sound = source::open_system_audio();
    ::unsetenv("PULSE_SERVER");
    ASSERT_FALSE(mic.has_value());
    ASSERT_FALSE(sound.has_value());
    // The cause in the middle is left open; only the prefix and the hint around it are fixed.
    EXPECT_TRUE(mic.error().text().starts_with("Микрофон недоступен: ")) << mic.error().text();
    EXPECT_TRUE(mic.error().text().ends_with(source::kMicrophoneHint)) << mic.error().text();
    EXPECT_TRUE(sound.error().text().starts_with("Звук компьютера недоступен: ")) << sound.error().text();
    EXPECT_TRUE(sound.error().text().ends_with(source::kSystemAudioHint)) << sound.error().text();
}

// A server that dies mid-recording ends both sources with their stopped errors instead of
// leaving them silent forever.
TEST(CaptureErrors, AServerThatDiesStopsBothSources) {
    PulseServer server;
    auto mic = source::open_microphone();
    auto sound = source::open_system_audio();
    ASSERT_TRUE(mic.has_value()) << mic.error().text();
    ASSERT_TRUE(sound.has_value()) << sound.error().text();
    // Both streams must be running before the daemon dies, so that the errors come from reading
    // and not from opening.
    wait_for_flow(**mic);
    wait_for_flow(**sound);
    server.kill_daemon();

    // Blocks that arrived before the failure are skipped. On a timeout it returns a text that
    // equals neither expected error, so the comparison fails with a clear message.
    auto read_until_error = [](source::Capture& capture) -> std::string {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            auto block = capture.read();
            if (!block) return block.error().text();
        }
        return "still running";
    };
    EXPECT_EQ(read_until_error(**mic), "Микрофон недоступен: поток микрофона остановился");
    EXPECT_EQ(read_until_error(**sound), "Звук компьютера недоступен: поток звука компьютера остановился");

    // While the dead connection is still held by those sources, a new server gets a new one.
    PulseServer restarted;
    auto again = source::open_system_audio();
    ASSERT_TRUE(again.has_value()) << again.error().text();
    wait_for_flow(**again);
}

}  // namespace
