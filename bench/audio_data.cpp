// The audio data path in x realtime on one core: the resampler (48 kHz and 44.1 kHz stereo),
// the chunker over an hour of speech, and the waveform peaks of a one-hour two-track meeting.
// The "x_realtime" counter is seconds of audio handled per second of wall time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <vector>

#include "audio/chunker.hpp"
#include "audio/pcm.hpp"
#include "core/playback.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr double kHour = 3600.0;

// Speech-like 16 kHz audio: tone bursts of varying loudness and length, pauses with noise.
std::vector<std::int16_t> speech_like(double seconds) {
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0.0, 60.0);
    std::vector<std::int16_t> out;
    out.reserve(static_cast<std::size_t>(seconds * 16000));
    while (out.size() < static_cast<std::size_t>(seconds * 16000)) {
        const std::size_t talk = std::uniform_int_distribution<std::size_t>(16 * 300, 16 * 8000)(rng);
        const double amplitude = std::uniform_real_distribution<double>(1500.0, 12000.0)(rng);
        for (std::size_t i = 0; i < talk; ++i) out.push_back(static_cast<std::int16_t>(amplitude * std::sin(static_cast<double>(out.size()) * 0.0864) + noise(rng)));
        const std::size_t pause = std::uniform_int_distribution<std::size_t>(0, 16 * 1500)(rng);
        for (std::size_t i = 0; i < pause; ++i) out.push_back(static_cast<std::int16_t>(noise(rng)));
    }
    out.resize(static_cast<std::size_t>(seconds * 16000));
    return out;
}

// Interleaved stereo float input in 20 ms blocks, as the microphone callback delivers it.
void resample(benchmark::State& state, std::uint32_t rate) {
    const std::size_t frames = rate / 50;
    std::vector<float> block(frames * 2);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.01) * 0.5);
    pcm::Resampler resampler(rate, 2);
    std::size_t out = 0;
    for (auto _ : state) {
        auto samples = resampler.push(block);
        out += samples.size();
        benchmark::DoNotOptimize(samples.data());
    }
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.02, benchmark::Counter::kIsRate);
    benchmark::DoNotOptimize(out);
}

void BM_Resampler48kStereo(benchmark::State& state) { resample(state, 48000); }
void BM_Resampler44k1Stereo(benchmark::State& state) { resample(state, 44100); }

// One hour of speech fed in 10 s blocks, as the transcription pipeline does.
void BM_ChunkerHourOfSpeech(benchmark::State& state) {
    static const std::vector<std::int16_t> hour = speech_like(kHour);
    std::size_t chunks = 0;
    for (auto _ : state) {
        chunker::Chunker c(chunker::Config{6000, 28000, 700, 400, 3.0f, 150.0f});
        for (std::size_t at = 0; at < hour.size(); at += 160000) {
            const std::size_t n = std::min<std::size_t>(160000, hour.size() - at);
            chunks += c.push((at + n) / 16, std::span<const std::int16_t>(hour).subspan(at, n)).size();
        }
        chunks += c.flush().size();
    }
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * kHour, benchmark::Counter::kIsRate);
    state.counters["chunks_per_hour"] = static_cast<double>(chunks) / static_cast<double>(state.iterations());
}

// A one-hour meeting with two WAV tracks; the cache is removed before every computation.
void BM_PeaksHourTwoTracks(benchmark::State& state) {
    testing_support::TempDir dir;
    const auto hour = speech_like(kHour);
    std::vector<std::filesystem::path> tracks{dir / "mic.wav", dir / "system.wav"};
    for (const auto& path : tracks) {
        auto writer = pcm::WavWriter::create(path);
        if (!writer || !writer->write(hour)) {
            state.SkipWithError("cannot write the tracks");
            return;
        }
    }
    for (auto _ : state) {
        std::filesystem::remove(dir / playback::kCacheName);
        auto peaks = playback::peaks(dir.path(), tracks, 3600000);
        if (!peaks) state.SkipWithError(peaks.error().message.c_str());
        benchmark::DoNotOptimize(peaks);
    }
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * kHour, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Resampler48kStereo);
BENCHMARK(BM_Resampler44k1Stereo);
BENCHMARK(BM_ChunkerHourOfSpeech)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeaksHourTwoTracks)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
