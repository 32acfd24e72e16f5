/*
 * Writes 16 kHz tone tracks and reads a burst's id back from a WAV chunk by its peak sample. The
 * reading inverts the amplitude formula of the writing, so the constants 2000 and 1000 must change
 * in both together.
 */
#include "support/speech_bursts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace testing_support {

std::vector<std::int16_t> speech_bursts(const std::vector<std::uint64_t>& starts, const std::vector<int>& ids,
                                        std::uint64_t burst_ms, std::uint64_t total_ms) {
    constexpr std::uint64_t per_ms = 16;
    std::vector<std::int16_t> out(total_ms * per_ms, 0);
    for (std::size_t b = 0; b < starts.size(); ++b) {
        const double amplitude = 2000.0 + 1000.0 * ids[b];
        // Clipped to the track, so a burst running past total_ms is cut short instead of written
        // out of bounds.
        const std::uint64_t end = std::min<std::uint64_t>(out.size(), (starts[b] + burst_ms) * per_ms);
        for (std::uint64_t i = starts[b] * per_ms; i < end; ++i)
            out[i] = static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
    }
    return out;
}

std::vector<std::int16_t> regular_bursts(int n, int first_id, std::uint64_t offset_ms) {
    std::vector<std::uint64_t> starts;
    std::vector<int> ids;
    for (int i = 0; i < n; ++i) {
        starts.push_back(offset_ms + 1000 + 10000 * static_cast<std::uint64_t>(i));
        ids.push_back(first_id + i);
    }
    // For n = 2 and no offset, bursts start at 1000 and 11000 ms and the track lasts 22000 ms.
    return speech_bursts(starts, ids, 7000, offset_ms + 10000 * static_cast<std::uint64_t>(n) + 2000);
}

int burst_id(std::span<const std::uint8_t> wav) {
    int peak = 0;
    for (std::size_t i = 44; i + 1 < wav.size(); i += 2)
        peak = std::max(peak, std::abs(static_cast<int>(static_cast<std::int16_t>(wav[i] | (wav[i + 1] << 8)))));
    // Rounding absorbs the truncation of samples: a peak of 4999 gives 2.999, hence id 3.
    return static_cast<int>(std::lround((peak - 2000.0) / 1000.0));
}

}  // namespace testing_support
