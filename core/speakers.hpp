// What speaker attribution needs to be redone without a new transcription: every transcript
// segment with its times, source track, text and voice embedding (a meeting's voices.json),
// and the labelling that turns such records into segments with numbered speakers. No files:
// the store reads and writes voices.json.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strict_json.hpp"
#include "core/transcript.hpp"
#include "voices/cluster.hpp"

namespace speakers {

struct Stored {
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    transcript::Speaker track;  // the track's speaker, before attribution
    std::string text;
    std::string voice;  // `encode`d embedding, or "" when the segment has none

    friend bool operator==(const Stored&, const Stored&) = default;
};

struct Voices {
    std::vector<Stored> segments;

    friend bool operator==(const Voices&, const Voices&) = default;
};

// The f32 values as little-endian bytes in standard padded base64; "" for no values.
std::string encode(std::span<const float> embedding);
// The inverse; text that is not strict base64 gives no values, and 1 to 3 bytes left over
// at the end are ignored.
std::vector<float> decode(std::string_view text);

nlohmann::ordered_json to_json(const Stored& stored);
nlohmann::ordered_json to_json(const Voices& voices);
std::expected<Stored, strict_json::Error> stored_from_json(const strict_json::Value& value);
std::expected<Voices, strict_json::Error> voices_from_json(const strict_json::Value& value);
// The whole text of a voices.json.
std::expected<Voices, strict_json::Error> parse_voices(std::string_view text);

// One segment per record, in record order. The records of the other participants' track and
// of imported files are clustered by voice and become Speaker::voice(1), (2), … by first
// appearance; every other record keeps its track's speaker. Never fails.
std::vector<transcript::Segment> label(const Voices& voices, const cluster::Stop& stop);

// The largest n among the segments' Speaker::voice(n); 0 when there is none.
std::size_t voice_count(const std::vector<transcript::Segment>& segments);

}  // namespace speakers
