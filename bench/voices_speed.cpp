// Speed of the voice library.
//  * cluster::assign on 3000 segments of 512-value embeddings (eight voices plus noise, 1-10 s
//    segments), automatic mode and a fixed count; single-threaded by design.
//  * Extractor::embed with the shipped model over one hour of speech cut into 2 s segments,
//    reported as × realtime, with 1 and 4 inference threads; with HUDLO_BASELINE_MODEL set to
//    another model file, that model too in the same run (second argument 1).
#include "support/temp_dir.hpp"
#include "voices/cluster.hpp"
#include "voices/extractor.hpp"
#include "voices_speech.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

namespace {

// Times the clustering on a made-up meeting and the embedding on synthetic speech. Both prepare
// their input before the timed loop, so generating vectors, running the synthesizer and opening
// the model stay out of the result. The clustering cases share one meeting from large_meeting,
// while the embedding benchmark prepares its own speech on each call.
struct Meeting {
    std::vector<std::vector<float>> embeddings;
    std::vector<float> durations;
};

// Built on the first call and kept for the process, with a fixed seed, so the automatic and the
// fixed-count case cluster the same data.
const Meeting& large_meeting() {
    static const Meeting meeting = [] {
        std::mt19937 rng(1);
        std::normal_distribution<float> n(0.0f, 1.0f);
        std::uniform_real_distribution<float> seconds(1.0f, 10.0f);
        std::vector<std::vector<float>> voices(8, std::vector<float>(512));
        for (auto& v : voices)
            for (auto& x : v) x = n(rng);
        Meeting m;
        for (int i = 0; i < 3000; ++i) {
            std::vector<float> e = voices[rng() % voices.size()];
            // The noise has a deviation of 0.7 per value against 1 for the voices themselves, so
            // segments of one voice differ but stay close.
            for (auto& x : e) x += 0.7f * n(rng);
            m.embeddings.push_back(std::move(e));
            m.durations.push_back(seconds(rng));
        }
        return m;
    }();
    return meeting;
}

void BM_Cluster3000x512(benchmark::State& state, cluster::Stop stop) {
    const Meeting& m = large_meeting();
    std::size_t speakers = 0;
    for (auto _ : state) {
        auto labels = cluster::assign(m.embeddings, m.durations, stop);
        speakers = *std::max_element(labels.begin(), labels.end()) + 1;
        benchmark::DoNotOptimize(labels);
    }
    state.counters["speakers"] = static_cast<double>(speakers);
}
BENCHMARK_CAPTURE(BM_Cluster3000x512, automatic, cluster::Stop::Threshold{0.0f})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Cluster3000x512, count_8, cluster::Stop::Count{8})->Unit(benchmark::kMillisecond);

void BM_EmbedOneHourOf2sSegments(benchmark::State& state) {
    testing_support::TempDir work;
    std::vector<std::int16_t> speech;
    // Goes through the voice pool, starting over if needed, until at least 300 s of samples are
    // there.
    for (unsigned v = 0; speech.size() < 16000u * 300; ++v)
        for (auto s : voices_bench::speak(work.path(), voices_bench::voice_pool[v % voices_bench::voice_pool.size()],
                                          voices_bench::paragraph(v, 20)))
            speech.push_back(s);
    const char* baseline = std::getenv("HUDLO_BASELINE_MODEL");
    // The first argument is the number of inference threads, the second picks the model.
    if (state.range(1) == 1 && !baseline) {
        state.SkipWithError("HUDLO_BASELINE_MODEL is not set");
        return;
    }
    const std::filesystem::path model = state.range(1) == 1 ? std::filesystem::path(baseline)
                                                            : testing_support::source_dir() / "models" / "voices.onnx";
    auto voices = extractor::Extractor::open(model, static_cast<std::size_t>(state.range(0)));
    if (!voices) {
        state.SkipWithError(voices.error().text().c_str());
        return;
    }
    constexpr std::size_t segment = 2 * 16000;
    constexpr std::size_t segments = 1800;
    for (auto _ : state) {
        for (std::size_t i = 0; i < segments; ++i) {
            // The hour is read from the shorter recording by wrapping around. The modulus keeps a
            // whole segment within the samples: with exactly 4800000 of them, segment 149 would
            // start at 4768000 and wraps to 0.
            const std::size_t at = (i * segment) % (speech.size() - segment);
            auto e = voices->embed(std::span(speech).subspan(at, segment));
            benchmark::DoNotOptimize(e);
        }
    }
    // An iteration covers 1800 × 2 s = 3600 s of speech, and the rate divides by elapsed time: 36
    // s would show as 100.
    state.counters["x_realtime"] = benchmark::Counter(3600.0 * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
// Wall time is needed because work on other inference threads is not in the main thread's CPU
// time.
BENCHMARK(BM_EmbedOneHourOf2sSegments)
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
