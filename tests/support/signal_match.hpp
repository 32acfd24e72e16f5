// Where a known sound lies inside a recording, and how closely the recording follows it.
#pragma once

#include <cstdint>
#include <span>

namespace testing_support {

struct SignalMatch {
    std::int64_t offset = 0;   // index in the recording where the reference starts
    double correlation = 0.0;  // normalized, 1.0 for a perfect copy at any gain
};

// The best alignment of `reference` wholly inside `recording` (a coarse search at a quarter of
// the rate, then every offset near the best one).
SignalMatch best_match(std::span<const std::int16_t> recording, std::span<const std::int16_t> reference);

}  // namespace testing_support
