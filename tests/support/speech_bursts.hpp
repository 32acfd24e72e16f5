// Synthetic tracks for the transcription tests and benchmark: tone bursts that the speech
// chunker takes for speech, on silence. Each burst's loudness names it, so that a fake speech
// service can tell from the WAV chunk alone which burst it was sent.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace testing_support {

// 16 kHz samples of total_ms; burst i starts at starts[i] ms, lasts burst_ms and is a 440 Hz
// tone of amplitude 2000 + 1000 * ids[i] (ids 0 to 30).
std::vector<std::int16_t> speech_bursts(const std::vector<std::uint64_t>& starts, const std::vector<int>& ids,
                                        std::uint64_t burst_ms, std::uint64_t total_ms);

// n bursts of 7 s, one every 10 s from offset_ms + 1000, ids first_id, first_id + 1, ...
std::vector<std::int16_t> regular_bursts(int n, int first_id = 0, std::uint64_t offset_ms = 0);

// The id of the loudest burst in a whole WAV file (44-byte header, then the samples).
int burst_id(std::span<const std::uint8_t> wav);

}  // namespace testing_support
