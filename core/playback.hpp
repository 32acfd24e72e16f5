// The waveform under a meeting's tracks: 1600 peak values over the meeting's length, the
// maximum over all tracks, cached in peaks.json in the meeting's folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/strict_json.hpp"

namespace playback {

inline constexpr std::size_t kPeakCount = 1600;
inline constexpr const char* kCacheName = "peaks.json";

struct Peaks {
    std::uint64_t duration_ms = 0;  // the meeting duration the peaks were computed for
    std::vector<float> peaks;       // kPeakCount values from 0.0 to 1.0
};

// The compact JSON form of the cache: {"duration_ms":N,"peaks":[...]}, every value in the
// shortest text that reads back as the same 32-bit float.
std::string to_json(const Peaks& peaks);
// Reads either key order, skips other keys; both keys are required.
std::expected<Peaks, strict_json::Error> parse_peaks(std::string_view text);

// The peaks of the given track files (WAV tracks of the system's own format are read in
// blocks, anything else is decoded) for a meeting of `duration_ms`, from the cache in
// `meeting_folder` when it was made for the same duration. A track that cannot be read
// fails the call and leaves the cache as it was.
std::expected<Peaks, files::Error> peaks(const std::filesystem::path& meeting_folder, std::span<const std::filesystem::path> tracks,
                                         std::uint64_t duration_ms);

}  // namespace playback
