/*
 * Converts a meeting's voice records between memory and JSON, and turns them into segments with
 * numbered speakers. Embeddings travel as text inside the records and are unpacked only when
 * labelling needs them. Parsing descends from the whole text to the object with the list and then
 * to the single record, and the first error ends it. Labelling walks the same list twice, once to
 * gather the clustering input and once to hand the labels out, so both walks must pick the same
 * records.
 */
#include "core/speakers.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "base/base64.hpp"

namespace speakers {
namespace {

// The stored bytes are the raw bits of a float, so the format holds only where float is the 4-byte
// IEEE 754 type; other platforms fail to build.
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

// Swapping twice restores the value, so this one function serves both encode and decode.
std::uint32_t to_little_endian(std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) return std::byteswap(v);
    return v;
}

}  // namespace

std::string encode(std::span<const float> embedding) {
    if (embedding.empty()) return {};
    std::string bytes(embedding.size() * 4, '\0');
    for (std::size_t i = 0; i < embedding.size(); ++i) {
        // 1.0f has the bits 0x3F800000 and is stored as the bytes 00 00 80 3F.
        std::uint32_t le = to_little_endian(std::bit_cast<std::uint32_t>(embedding[i]));
        std::memcpy(bytes.data() + i * 4, &le, 4);
    }
    return base64::encode(bytes);
}

// The caller cannot tell undecodable text from a missing embedding: both give an empty vector.
std::vector<float> decode(std::string_view text) {
    std::optional<std::string> bytes = base64::decode(text);
    if (!bytes) return {};
    // The division rounds down, so 10 bytes give 2 values and the copy below stays inside the
    // buffer.
    std::vector<float> out(bytes->size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint32_t le;
        std::memcpy(&le, bytes->data() + i * 4, 4);
        out[i] = std::bit_cast<float>(to_little_endian(le));
    }
    return out;
}

// The keys are written in the order they are added here. "voice" is written even when it is empty,
// although reading accepts a record without it.
nlohmann::ordered_json to_json(const Stored& stored) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["start_ms"] = stored.start_ms;
    j["end_ms"] = stored.end_ms;
    j["track"] = transcript::to_json(stored.track);
    j["text"] = stored.text;
    j["voice"] = stored.voice;
    return j;
}

nlohmann::ordered_json to_json(const Voices& voices) {
    nlohmann::ordered_json segments = nlohmann::ordered_json::array();
    for (const Stored& s : voices.segments) segments.push_back(to_json(s));
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["segments"] = std::move(segments);
    return j;
}

// The fields are checked one after another and the first bad one decides the error. An end before
// the start is accepted here; label copes with it.
std::expected<Stored, strict_json::Error> stored_from_json(const strict_json::Value& value) {
    auto record = strict_json::Record::open(value, "struct Stored");
    if (!record) return std::unexpected(record.error());
    Stored out;
    auto start = record->require("start_ms", strict_json::to_u64);
    if (!start) return std::unexpected(start.error());
    out.start_ms = *start;
    auto end = record->require("end_ms", strict_json::to_u64);
    if (!end) return std::unexpected(end.error());
    out.end_ms = *end;
    auto track = record->require("track", transcript::speaker_from_json);
    if (!track) return std::unexpected(track.error());
    out.track = *track;
    auto text = record->require("text", strict_json::to_string);
    if (!text) return std::unexpected(text.error());
    out.text = std::move(*text);
    // The key may be absent, which leaves the text empty, but a value that is present and not a
    // string is an error.
    if (const strict_json::Value* voice = record->find("voice")) {
        auto v = strict_json::to_string(*voice);
        if (!v) return std::unexpected(v.error());
        out.voice = std::move(*v);
    }
    return out;
}

std::expected<Voices, strict_json::Error> voices_from_json(const strict_json::Value& value) {
    auto record = strict_json::Record::open(value, "struct Voices");
    if (!record) return std::unexpected(record.error());
    auto segments = record->require("segments");
    if (!segments) return std::unexpected(segments.error());
    if ((*segments)->kind != strict_json::Kind::Array)
        return std::unexpected(strict_json::invalid_type(**segments, "a sequence"));
    Voices out;
    out.segments.reserve((*segments)->items.size());
    for (const strict_json::Value& item : (*segments)->items) {
        auto stored = stored_from_json(item);
        if (!stored) return std::unexpected(stored.error());
        out.segments.push_back(std::move(*stored));
    }
    return out;
}

std::expected<Voices, strict_json::Error> parse_voices(std::string_view text) {
    auto value = strict_json::parse(text);
    if (!value) return std::unexpected(value.error());
    return voices_from_json(*value);
}

namespace {

// Both walks in label ask this function, which keeps the labels lined up with their records.
bool is_clustered(const transcript::Speaker& track) {
    return track.kind == transcript::Speaker::Kind::Others || track.kind == transcript::Speaker::Kind::Unknown;
}

}  // namespace

std::vector<transcript::Segment> label(const Voices& voices, const cluster::Stop& stop) {
    std::vector<cluster::Vector> embeddings;
    std::vector<float> durations;
    for (const Stored& s : voices.segments) {
        if (!is_clustered(s.track)) continue;
        // A record without a usable embedding still adds an entry. Skipping it would shift the
        // later labels onto the wrong records.
        embeddings.push_back(decode(s.voice));
        // The times are unsigned, so an end before the start would wrap to a huge duration; it
        // counts as 0. From 1000 to 2500 ms gives 1.5 s.
        const std::uint64_t ms = s.end_ms > s.start_ms ? s.end_ms - s.start_ms : 0;
        durations.push_back(static_cast<float>(ms) / 1000.0f);
    }
    const std::vector<std::size_t> labels = cluster::assign(embeddings, durations, stop);
    std::vector<transcript::Segment> segments;
    segments.reserve(voices.segments.size());
    std::size_t next = 0;
    for (const Stored& s : voices.segments) {
        // Labels count from 0 and voices from 1. `next` moves only on clustered records: me,
        // others, others with the labels 0 and 1 become me, voice 1, voice 2.
        const transcript::Speaker speaker = is_clustered(s.track) ? transcript::Speaker::voice(labels[next++] + 1) : s.track;
        segments.push_back(transcript::Segment{speaker, s.text, s.start_ms, s.end_ms});
    }
    return segments;
}

// This is the highest number, not a count of distinct voices: segments with voices 1 and 3 give 3.
std::size_t voice_count(const std::vector<transcript::Segment>& segments) {
    std::size_t most = 0;
    for (const auto& s : segments)
        if (s.speaker.kind == transcript::Speaker::Kind::Voice) most = std::max(most, s.speaker.n);
    return most;
}

}  // namespace speakers
