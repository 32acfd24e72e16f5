// The command layer's costs: the round trip of a trivial command through the dispatcher (in
// this process, and through hudlo_driver's pipes), and list_meetings / get_meeting on a
// library of 1000 meetings, each beside the engine call it wraps as the baseline.
//
// Run by hand: build/release/bench/bench_commands [--benchmark_filter=...]
// Round trips report p50_us and p99_us counters from per-call timings.
#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/commands/dispatch.hpp"
#include "core/commands/recording.hpp"
#include "support/driver_process.hpp"
#include "support/fake_host.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Sorts the caller's vector in place, so the order of the calls is lost afterwards. With no
// samples it returns early and sets neither counter, which also keeps the size() - 1 below from
// wrapping around.
void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    // Integer index into the sorted samples: 1000 samples read index 990 here and index 500 for
    // the median, while a single sample reads index 0 for both.
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// Times each call separately on top of the library's own loop timing. The loop's mean therefore
// includes both clock reads and the push_back, while the stored samples end before the push_back.
template <class Call>
void timed_calls(benchmark::State& state, Call call) {
    std::vector<double> micros;
    // Room for 65536 samples up front, so the vector does not reallocate inside the measured loop
    // until a run goes past that count.
    micros.reserve(1 << 16);
    for (auto _ : state) {
        auto start = Clock::now();
        call();
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    report_percentiles(state, micros);
}

// The body alone: the baseline of the dispatcher's own cost.
void BM_TrivialBodyDirect(benchmark::State& state) {
    testing_support::App app;
    timed_calls(state, [&] { benchmark::DoNotOptimize(commands::recorder_status(*app.state)); });
}
BENCHMARK(BM_TrivialBodyDirect);

// Runs the same recorder_status as the direct baseline, but by name and with JSON arguments. The
// difference between the two is the dispatcher's share. A sample ends when invoke returns.
void BM_TrivialCommandInProcess(benchmark::State& state) {
    testing_support::App app;
    timed_calls(state, [&] {
        commands::invoke(*app.state, "recorder_status", "{}", [](commands::Answer a) { benchmark::DoNotOptimize(a); });
    });
}
BENCHMARK(BM_TrivialCommandInProcess);

void BM_TrivialCommandThroughDriver(benchmark::State& state) {
    testing_support::TempDir dir;
    // The directories are declared before the driver, so they are destroyed after it and still
    // exist for as long as the driver object does.
    testing_support::DriverProcess driver(testing_support::driver_program(),
                                          {"--config-dir", (dir / "c").string(), "--data-dir", (dir / "d").string(),
                                           "--memory-secrets"});
    driver.next();  // the allowed library
    timed_calls(state, [&] { benchmark::DoNotOptimize(driver.call("recorder_status")); });
    driver.finish();
}
BENCHMARK(BM_TrivialCommandThroughDriver);

// ---- A library of 1000 meetings ----------------------------------------------------------------

struct Library {
    testing_support::App app;
    std::vector<std::string> ids;
    // Builds the meetings one hour apart, so their creation times are distinct: the last, i = 999,
    // starts 3,596,400 s after the first. The ids are kept in creation order for the get
    // benchmarks to walk through.
    Library() {
        auto store = app.state->store();
        auto start = datetime::parse_rfc3339("2024-01-01T09:00:00+03:00").value();
        for (int i = 0; i < 1000; ++i) {
            auto at = start;
            at.unix_seconds += static_cast<std::int64_t>(i) * 3600;
            auto m = store->create("Встреча " + std::to_string(i), at).value();
            (void)store->set_markers(m.id, {{1000, "начало"}, {60000, "вопрос"}});
            (void)store->set_recording(m.id, false,
                                       {{"me.wav", transcript::Speaker::me(), 3'600'000},
                                        {"others.wav", transcript::Speaker::others(), 3'590'000}});
            (void)store->save_note(m.id, "## Конспект\n\n" + std::string(2000, 'x'));
            ids.push_back(m.id);
        }
    }
};

// Built on the first call and then shared by the four benchmarks below. The library may enter a
// benchmark function several times to settle the iteration count, and the static keeps that from
// seeding 1000 meetings again. Callers fetch it before their loop so the seeding is not timed, and
// they must leave it unchanged or later results would shift.
Library& library() {
    static Library lib;
    return lib;
}

void BM_ListStoreDirect(benchmark::State& state) {
    auto& lib = library();
    for (auto _ : state) benchmark::DoNotOptimize(lib.app.state->store()->list());
}
BENCHMARK(BM_ListStoreDirect)->Unit(benchmark::kMillisecond);

void BM_ListMeetingsCommand(benchmark::State& state) {
    auto& lib = library();
    for (auto _ : state) {
        commands::invoke(*lib.app.state, "list_meetings", "{}", [](commands::Answer a) { benchmark::DoNotOptimize(a); });
    }
}
BENCHMARK(BM_ListMeetingsCommand)->Unit(benchmark::kMillisecond);

// Walks the ids round robin, with i = 1000 wrapping to index 0, so the result is not that of one
// meeting read over and over. BM_GetMeetingCommand uses the same order, which keeps the two
// comparable.
void BM_GetStoreDirect(benchmark::State& state) {
    auto& lib = library();
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(lib.app.state->store()->get(lib.ids[i++ % lib.ids.size()]));
}
BENCHMARK(BM_GetStoreDirect)->Unit(benchmark::kMicrosecond);

void BM_GetMeetingCommand(benchmark::State& state) {
    auto& lib = library();
    std::size_t i = 0;
    for (auto _ : state) {
        // The argument string is built inside the loop, so its small cost counts towards the
        // command and not the baseline.
        auto args = "{\"id\":\"" + lib.ids[i++ % lib.ids.size()] + "\"}";
        commands::invoke(*lib.app.state, "get_meeting", args, [](commands::Answer a) { benchmark::DoNotOptimize(a); });
    }
}
BENCHMARK(BM_GetMeetingCommand)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
