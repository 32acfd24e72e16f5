// Turns an audio file of any supported container and codec into 16 kHz mono 16-bit samples,
// all in memory. Synchronous and CPU-bound: callers run it on a worker thread. The first
// decode silences the decoding library's log for the whole process (its lines never reach
// the terminal).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.hpp"

namespace decode {

struct DecodeError {
    enum class Kind { Open, Unsupported, NoTrack, Corrupt, Library };
    Kind kind = Kind::Unsupported;
    files::Error io;     // Open: the error of opening the file
    std::string detail;  // Corrupt: the decoding library's text; Library: why it did not load

    // The sentence shown to the user.
    std::string text() const;
};

std::expected<std::vector<std::int16_t>, DecodeError> decode_file(const std::filesystem::path& path);

}  // namespace decode
