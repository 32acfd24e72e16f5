/*
 * Finds where a reference lies in a recording by normalized correlation. best_match slides a
 * quarter-rate copy over the whole recording, then refines the winner at full rate.
 */
#include "support/signal_match.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace testing_support {

namespace {

std::vector<double> quarter_rate(std::span<const std::int16_t> s) {
    // Up to three trailing samples are dropped: 10 samples give 2 averages.
    std::vector<double> out(s.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = (double(s[4 * i]) + s[4 * i + 1] + s[4 * i + 2] + s[4 * i + 3]) / 4.0;
    }
    return out;
}

template <class A, class B>
double correlation_at(const A& recording, const B& reference, std::size_t offset) {
    double xy = 0, xx = 0, yy = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        const double x = recording[offset + i];
        const double y = reference[i];
        xy += x * y;
        xx += x * x;
        yy += y * y;
    }
    // Silence has no energy to divide by and counts as no match.
    if (xx <= 0 || yy <= 0) return 0.0;
    return xy / std::sqrt(xx * yy);
}

}  // namespace

SignalMatch best_match(std::span<const std::int16_t> recording, std::span<const std::int16_t> reference) {
    if (reference.empty() || recording.size() < reference.size()) return {};
    const auto rec4 = quarter_rate(recording);
    const auto ref4 = quarter_rate(reference);
    std::size_t coarse = 0;
    // Below the lowest possible correlation, -1, so the first offset is always taken.
    double best = -2.0;
    for (std::size_t off = 0; off + ref4.size() <= rec4.size(); ++off) {
        const double c = correlation_at(rec4, ref4, off);
        if (c > best) {
            best = c;
            coarse = off;
        }
    }
    SignalMatch match{0, -2.0};
    // Coarse offset 5 searches 12 to 28. The limits keep the start from going below zero and the
    // reference inside the recording.
    const std::size_t from = coarse * 4 >= 8 ? coarse * 4 - 8 : 0;
    const std::size_t to = std::min(coarse * 4 + 8, recording.size() - reference.size());
    for (std::size_t off = from; off <= to; ++off) {
        const double c = correlation_at(recording, reference, off);
        if (c > match.correlation) match = {static_cast<std::int64_t>(off), c};
    }
    return match;
}

}  // namespace testing_support
