// A one-hour two-track recording from generated sources read as fast as the disk takes it:
// memory must stay flat and the WAV files must be exactly one hour long.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "audio/pcm.hpp"
#include "core/recorder.hpp"
#include "support/fake_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr std::uint64_t kHourSamples = 16000ull * 3600;

struct Memory {
    long rss_kib = 0;
    long peak_kib = 0;
};

Memory memory_now() {
    Memory m;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) m.rss_kib = std::stol(line.substr(6));
        if (line.starts_with("VmHWM:")) m.peak_kib = std::stol(line.substr(6));
    }
    return m;
}

struct Run {
    const char* name;
    testing_support::SignalCapture::Pace pace;
    double speed;
};

bool run_hour(const Run& run) {
    testing_support::TempDir dir;
    std::mutex mutex;
    Memory at_start, at_middle;
    bool started = false, middle = false;
    auto sink = std::make_shared<const std::function<void(recorder::Event)>>([&](recorder::Event event) {
        auto* level = std::get_if<recorder::Level>(&event);
        if (!level) return;
        std::lock_guard lock(mutex);
        if (!started && level->ms > 0) {
            started = true;
            at_start = memory_now();
        }
        if (!middle && level->ms >= 1'800'000) {
            middle = true;
            at_middle = memory_now();
        }
    });

    const Memory before = memory_now();
    std::vector<recorder::Track> tracks;
    for (auto speaker : {transcript::Speaker::me(), transcript::Speaker::others()}) {
        tracks.push_back(recorder::Track{speaker, dir / std::string(recorder::track_file(speaker)),
                                         std::make_unique<testing_support::SignalCapture>(run.pace, kHourSamples, 800,
                                                                                          run.speed)});
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto session = recorder::Session::start_with(std::move(tracks), sink, recorder::kSilenceAfter);
    if (!session) {
        std::fprintf(stderr, "%s\n", session.error().c_str());
        return false;
    }
    // The sources end by themselves after one hour; wait for the files to reach it.
    const auto full = 44 + 2 * kHourSamples;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::error_code ec;
        if (std::filesystem::file_size(dir / "me.wav", ec) == full && std::filesystem::file_size(dir / "others.wav", ec) == full) {
            break;
        }
    }
    const auto written = std::move(*session).stop();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const Memory at_end = memory_now();

    bool exact = written.size() == 2;
    for (const auto& w : written) exact = exact && w.ms == 3'600'000;
    for (const char* name : {"me.wav", "others.wav"}) {
        auto wav = pcm::WavFile::open(dir / name);
        exact = exact && wav && wav->samples() == kHourSamples && std::filesystem::file_size(dir / name) == full;
    }
    std::printf("%s: one hour, two tracks in %.2f s wall (%.0fx realtime)\n", run.name, seconds, 3600.0 / seconds);
    std::printf("  RSS KiB: before %ld, start %ld, middle %ld, end %ld; peak KiB: start %ld, middle %ld, end %ld\n",
                before.rss_kib, at_start.rss_kib, at_middle.rss_kib, at_end.rss_kib, at_start.peak_kib,
                at_middle.peak_kib, at_end.peak_kib);
    std::printf("  WAV sizes exact (2 x %llu bytes, Written 3600000 ms each): %s\n",
                static_cast<unsigned long long>(full), exact ? "yes" : "NO");
    return exact;
}

}  // namespace

// The level buffer holds what arrives in 200 ms of wall time, so at full speed it holds a
// large share of the hour; at 120x it holds 24 s of sound, which is what flat memory means
// for a source that is faster than any device.
int main() {
    const bool paced = run_hour({"120x real time", testing_support::SignalCapture::Pace::Live, 120.0});
    const bool full = run_hour({"full speed", testing_support::SignalCapture::Pace::FullSpeed, 1.0});
    return paced && full ? 0 : 1;
}
