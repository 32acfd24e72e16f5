// Latency of the key-store calls against a private gnome-keyring, and of a settings.json
// load and save: the commands that show the settings screen make these calls in turn.
#include <benchmark/benchmark.h>

#include "core/settings.hpp"
#include "support/keyring_session.hpp"
#include "support/temp_dir.hpp"

namespace {

// Stores the entry first so that the loop has something to find. The result has two layers: the
// outer one tells whether the call succeeded, the inner one whether a value exists, and both must
// hold here.
void KeyringGet(benchmark::State& state) {
    settings::Keyring keyring;
    if (!keyring.set("bench", "sk-or-v1-0123456789abcdef0123456789abcdef")) state.SkipWithError("set failed");
    for (auto _ : state) {
        auto got = keyring.get("bench");
        if (!got || !got->has_value()) state.SkipWithError("get failed");
    }
}
BENCHMARK(KeyringGet)->Unit(benchmark::kMillisecond);

// The reverse of KeyringGet: the call must succeed and yield no value. This relies on no benchmark
// here storing anything under "missing".
void KeyringGetMissing(benchmark::State& state) {
    settings::Keyring keyring;
    for (auto _ : state) {
        auto got = keyring.get("missing");
        if (!got || got->has_value()) state.SkipWithError("get failed");
    }
}
BENCHMARK(KeyringGetMissing)->Unit(benchmark::kMillisecond);

void KeyringSet(benchmark::State& state) {
    settings::Keyring keyring;
    for (auto _ : state) {
        if (!keyring.set("bench", "sk-or-v1-0123456789abcdef0123456789abcdef")) state.SkipWithError("set failed");
    }
}
BENCHMARK(KeyringSet)->Unit(benchmark::kMillisecond);

// The first load meets a path where nothing has been written yet and must still succeed. Later
// iterations read back what the previous one saved.
void SettingsLoadSave(benchmark::State& state) {
    testing_support::TempDir dir;
    auto path = dir / "settings.json";
    for (auto _ : state) {
        auto loaded = settings::Settings::load(path);
        if (!loaded || !settings::Settings::save(*loaded, path)) state.SkipWithError("settings failed");
    }
}
BENCHMARK(SettingsLoadSave)->Unit(benchmark::kMillisecond);

}  // namespace

// Written out instead of BENCHMARK_MAIN because the private session has to be in place before any
// benchmark opens a Keyring, and has to live until the last one is done.
int main(int argc, char** argv) {
    testing_support::KeyringSession session;
    session.use_in_this_process();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
