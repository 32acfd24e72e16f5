// The speaker clustering run on meetings read from standard input, for the voice-model
// evaluation in bench/voices_real_quality.py: the clustering stays the application's own code.
//
// Input, per meeting: a line "N SPEAKERS", then N lines "DURATION V1 V2 …" (an embedding per
// segment; a line with only the duration has none). Output, per meeting: one line with the N
// labels of automatic mode, then one line with the N labels of a fixed count of SPEAKERS.
//
// Usage: bench_voices_cluster < meetings.txt
#include "voices/cluster.hpp"

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream head(line);
        std::size_t n = 0;
        std::size_t speakers = 0;
        if (!(head >> n >> speakers)) continue;
        std::vector<cluster::Vector> embeddings(n);
        std::vector<float> durations(n);
        for (std::size_t i = 0; i < n && std::getline(std::cin, line); ++i) {
            std::istringstream row(line);
            row >> durations[i];
            float x = 0.0f;
            while (row >> x) embeddings[i].push_back(x);
        }
        for (const cluster::Stop stop : {cluster::Stop(cluster::Stop::Threshold{0.0f}),
                                         cluster::Stop(cluster::Stop::Count{speakers})}) {
            const auto labels = cluster::assign(embeddings, durations, stop);
            for (std::size_t i = 0; i < labels.size(); ++i) std::printf(i ? " %zu" : "%zu", labels[i]);
            std::printf("\n");
        }
        std::fflush(stdout);
    }
    return 0;
}
