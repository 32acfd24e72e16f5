// How long the library's plain-file design takes where the window waits for it: listing a
// large library (every meeting.json read on each call), replacing a section of a long note,
// and one note save with its fsyncs.
#include <benchmark/benchmark.h>

#include "core/meetings.hpp"
#include "core/notes.hpp"
#include "support/temp_dir.hpp"

namespace {

// Creates the meetings 60 s apart, each with one marker, before the timed loop. Checking the size
// on every pass makes a listing that drops an entry fail the run instead of looking fast.
void BM_ListLibrary(benchmark::State& state) {
    testing_support::TempDir tmp;
    meetings::Store store(tmp / "lib");
    const auto count = static_cast<std::int64_t>(state.range(0));
    for (std::int64_t i = 0; i < count; ++i) {
        auto m = store.create("встреча", datetime::local(1'741'933'805 + i * 60, 0));
        if (!m) state.SkipWithError(m.error().text().c_str());
        (void)store.add_marker(m->id, meetings::Marker{1000, "отметка"});
    }
    for (auto _ : state) {
        auto listed = store.list();
        if (!listed || listed->size() != static_cast<std::size_t>(count)) state.SkipWithError("list failed");
        benchmark::DoNotOptimize(listed);
    }
    // Turns the rate into meetings per second, so the runs with 100 and 1000 can be compared per
    // meeting.
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ListLibrary)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// Puts the summary section after all the transcript paragraphs, so the section that
// BM_UpsertSection replaces lies at the far end of the note and the text before it grows with the
// argument.
std::string long_note(std::size_t paragraphs) {
    std::string note = "мои заметки\n\n## Расшифровка\n\n";
    for (std::size_t i = 0; i < paragraphs; ++i)
        note += "**00:00:01 Я:** " + std::string(200, 'x') + " и ещё немного текста по-русски\n\n";
    note += "## Конспект\n\nстарое\n";
    return note;
}

void BM_UpsertSection(benchmark::State& state) {
    const std::string note = long_note(static_cast<std::size_t>(state.range(0)));
    // The note is const and each result is discarded, so every iteration replaces the same old
    // section in the same input.
    for (auto _ : state) benchmark::DoNotOptimize(notes::upsert(note, "Конспект", "## Конспект\n\nновое"));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(note.size()));
}
BENCHMARK(BM_UpsertSection)->Arg(100)->Arg(5000)->Unit(benchmark::kMicrosecond);

// Creates one meeting up front and saves the same 1000-paragraph note to it each time, so from the
// second iteration on the content being replaced is identical.
void BM_SaveNote(benchmark::State& state) {
    testing_support::TempDir tmp;
    meetings::Store store(tmp / "lib");
    auto m = store.create("встреча", datetime::now());
    const std::string note = long_note(1000);
    for (auto _ : state) {
        if (!store.save_note(m->id, note)) state.SkipWithError("save failed");
    }
}
BENCHMARK(BM_SaveNote)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
