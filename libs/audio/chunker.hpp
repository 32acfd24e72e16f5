// Cuts a 16 kHz mono track into pieces of speech short enough for one speech-to-text request:
// an energy detector over 20 ms frames with an adaptive noise floor. A chunk ends in a pause
// once it is long enough and is forced to end at a maximum length; stretches without enough
// speech are dropped; each chunk starts shortly before its first speech.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace chunker {

inline constexpr std::size_t kFrameSamples = 320;  // 20 ms at 16 kHz

struct Config {
    std::uint64_t min_chunk_ms = 0;    // a pause may end a chunk only once it is this long
    std::uint64_t max_chunk_ms = 0;    // a cut is forced at this length
    std::uint64_t min_silence_ms = 0;  // unvoiced run that counts as a pause
    std::uint64_t min_speech_ms = 0;   // chunks with less voiced time are dropped
    float ratio = 0.0f;                // voiced: rms above noise floor x ratio
    float min_level = 0.0f;            // and above this absolute level
};

struct Chunk {
    std::vector<std::int16_t> samples;
    std::uint64_t start_ms = 0;  // track time of the first sample
};

class Chunker {
public:
    explicit Chunker(const Config& config);

    // The next block of the track; end_ms is the track time just after its last sample.
    // Gaps in the track time are bridged with silence or close the current chunk.
    std::vector<Chunk> push(std::uint64_t end_ms, std::span<const std::int16_t> samples);
    // Cuts everything still buffered: at most one chunk. Called once after the last block.
    std::vector<Chunk> flush();
    // Classifies and cuts without regard to time.
    std::vector<Chunk> append(std::span<const std::int16_t> samples);
    // Takes the first n classified frames off the buffer.
    std::optional<Chunk> cut_at(std::size_t frames);

private:
    void close_partial_frame();
    std::optional<Chunk> cut_everything();

    Config config_;
    std::vector<std::int16_t> buffer_;
    std::vector<bool> voiced_;
    std::size_t pending_ = 0;
    std::uint64_t buffer_start_ms_ = 0;
    std::uint64_t silence_ms_ = 0;
    float noise_ = 300.0f;
};

}  // namespace chunker
