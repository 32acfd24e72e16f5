// How well the shipped voice model and the speaker clustering tell synthetic voices apart.
// For 1, 2, 3 and 5 speakers: how often automatic mode finds the right number of speakers, and
// the share of segments labelled correctly under the best mapping of found to true speakers
// (automatic mode and a fixed count of the true number).
//
// Usage: bench_voices_quality [MODEL] [TRIALS]
#include "support/temp_dir.hpp"
#include "voices/cluster.hpp"
#include "voices/extractor.hpp"
#include "voices_speech.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numeric>
#include <random>

namespace {

// Builds a stock of embedded segments for each voice once, then draws random meetings from it and
// scores the clustering on them. Speech synthesis and embedding are done before the trials, which
// only pick and shuffle stored segments. Each meeting is clustered twice, by threshold and by the
// true count, and best_matched scores both against the same truth. One generator with a fixed seed
// serves the cutting and the trials, so a different number of trials also changes the meetings
// drawn for the later rows of the table.
struct Segment {
    std::size_t voice;
    float seconds;
    std::vector<float> embedding;
};

// Segments labelled right under the best one-to-one mapping of found labels to true ones.
std::size_t best_matched(const std::vector<std::size_t>& found, const std::vector<std::size_t>& truth,
                         std::size_t speakers) {
    // Labels count from 0, so the highest one plus 1 gives the number of rows; no labels give no
    // rows and a result of 0.
    const std::size_t clusters = found.empty() ? 0 : *std::max_element(found.begin(), found.end()) + 1;
    std::vector<std::vector<std::size_t>> count(clusters, std::vector<std::size_t>(speakers, 0));
    for (std::size_t i = 0; i < found.size(); ++i) ++count[found[i]][truth[i]];
    // best[mask] holds the most matches when the true speakers in mask are already taken, and -1
    // marks a set not reached yet. The table has 2^speakers entries, 32 for five speakers.
    std::vector<long> best(1u << speakers, -1);
    best[0] = 0;
    for (std::size_t f = 0; f < clusters; ++f) {
        // Reading best while writing next keeps a cluster from taking two speakers. Starting from
        // a copy lets a cluster stay unmatched, which is needed when there are more clusters than
        // speakers. With counts {3,1} and {2,4}, the first cluster gives 3 or 1, and the second
        // makes the full set max(3+4, 1+2) = 7.
        auto next = best;
        for (std::size_t mask = 0; mask < best.size(); ++mask) {
            if (best[mask] < 0) continue;
            for (std::size_t t = 0; t < speakers; ++t) {
                if (mask & (1u << t)) continue;
                const long v = best[mask] + static_cast<long>(count[f][t]);
                next[mask | (1u << t)] = std::max(next[mask | (1u << t)], v);
            }
        }
        best = next;
    }
    // The maximum runs over all sets, because fewer clusters than speakers never fill the last
    // one.
    return static_cast<std::size_t>(*std::max_element(best.begin(), best.end()));
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path model =
        argc > 1 ? std::filesystem::path(argv[1]) : testing_support::source_dir() / "models" / "voices.onnx";
    const int trials = argc > 2 ? std::atoi(argv[2]) : 30;
    auto extractor = extractor::Extractor::open(model, 4);
    if (!extractor) {
        std::fprintf(stderr, "%s\n", extractor.error().text().c_str());
        return 1;
    }

    testing_support::TempDir work;
    std::mt19937 rng(20261218);
    std::uniform_real_distribution<float> length(1.0f, 10.0f);
    std::uniform_real_distribution<float> gain(0.25f, 1.0f);
    std::vector<std::vector<Segment>> by_voice;
    for (std::size_t v = 0; v < voices_bench::voice_pool.size(); ++v) {
        const auto speech =
            voices_bench::speak(work.path(), voices_bench::voice_pool[v], voices_bench::paragraph(1000 + v, 40));
        std::vector<Segment> segments;
        std::size_t at = 0;
        while (true) {
            const float seconds = length(rng);
            const auto count = static_cast<std::size_t>(seconds * 16000);
            if (at + count > speech.size()) break;
            std::vector<std::int16_t> piece(speech.begin() + static_cast<std::ptrdiff_t>(at),
                                            speech.begin() + static_cast<std::ptrdiff_t>(at + count));
            const float g = gain(rng);
            for (auto& s : piece) s = static_cast<std::int16_t>(s * g);
            // The length in seconds is stored next to the embedding because cluster::assign takes
            // both.
            segments.push_back({v, seconds, extractor->embed(piece)});
            at += count;
        }
        by_voice.push_back(std::move(segments));
    }
    std::printf("model %s, %zu voices, %zu..%zu segments of 1-10 s each, %d trials\n", model.c_str(),
                by_voice.size(),
                std::min_element(by_voice.begin(), by_voice.end(), [](auto& a, auto& b) { return a.size() < b.size(); })->size(),
                std::max_element(by_voice.begin(), by_voice.end(), [](auto& a, auto& b) { return a.size() < b.size(); })->size(),
                trials);
    std::printf("speakers  right count (auto)  labelled right (auto)  labelled right (count)  found (auto)\n");
    for (std::size_t speakers : {1u, 2u, 3u, 5u}) {
        int right_count = 0;
        std::size_t right_auto = 0, right_fixed = 0, total = 0;
        std::map<std::size_t, int> found_counts;
        for (int t = 0; t < trials; ++t) {
            std::vector<std::size_t> voices(by_voice.size());
            std::iota(voices.begin(), voices.end(), 0);
            // After the shuffle the first entries are a draw of different voices, so no voice
            // plays two speakers in a meeting.
            std::shuffle(voices.begin(), voices.end(), rng);
            // The pointers refer to segments inside by_voice, which must not change while trials
            // run.
            std::vector<const Segment*> meeting;
            std::vector<std::size_t> truth_of_voice(by_voice.size());
            for (std::size_t s = 0; s < speakers; ++s) {
                const auto& own = by_voice[voices[s]];
                std::vector<std::size_t> picks(own.size());
                std::iota(picks.begin(), picks.end(), 0);
                std::shuffle(picks.begin(), picks.end(), rng);
                // Renumbers the drawn voices from 0 to speakers - 1, since best_matched uses the
                // true label as a column index and a bit position.
                truth_of_voice[voices[s]] = s;
                // At most eight segments per speaker, fewer if the voice has fewer; five speakers
                // give up to 40.
                for (std::size_t i = 0; i < std::min<std::size_t>(8, picks.size()); ++i) meeting.push_back(&own[picks[i]]);
            }
            // Mixes the speakers; without it each one's segments would stand in one block.
            std::shuffle(meeting.begin(), meeting.end(), rng);
            std::vector<std::vector<float>> embeddings;
            std::vector<float> durations;
            std::vector<std::size_t> truth;
            for (const Segment* s : meeting) {
                embeddings.push_back(s->embedding);
                durations.push_back(s->seconds);
                truth.push_back(truth_of_voice[s->voice]);
            }
            const auto automatic = cluster::assign(embeddings, durations, cluster::Stop::Threshold{0.0f});
            const auto fixed = cluster::assign(embeddings, durations, cluster::Stop::Count{speakers});
            const std::size_t found = *std::max_element(automatic.begin(), automatic.end()) + 1;
            ++found_counts[found];
            if (found != speakers && std::getenv("HUDLO_BENCH_VERBOSE")) {
                std::printf("  %zu found for", found);
                for (std::size_t s = 0; s < speakers; ++s) std::printf(" %s", voices_bench::voice_pool[voices[s]].c_str());
                std::printf("\n");
            }
            right_count += found == speakers;
            right_auto += best_matched(automatic, truth, speakers);
            right_fixed += best_matched(fixed, truth, speakers);
            total += meeting.size();
        }
        std::string found_text;
        // The map is ordered, so "2:28 3:2" reads as 28 trials with two speakers found and 2 with
        // three.
        for (auto [k, c] : found_counts) found_text += std::to_string(k) + ":" + std::to_string(c) + " ";
        // The right count is a share of trials, the two labelled shares are of segments summed
        // over the trials.
        std::printf("%8zu  %17.0f%%  %20.1f%%  %21.1f%%  %s\n", speakers, 100.0 * right_count / trials,
                    100.0 * static_cast<double>(right_auto) / static_cast<double>(total),
                    100.0 * static_cast<double>(right_fixed) / static_cast<double>(total), found_text.c_str());
    }
    return 0;
}
