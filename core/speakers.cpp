#include "core/speakers.hpp"

#include <bit>
#include <cstring>
#include <limits>

#include "base/base64.hpp"

namespace speakers {
namespace {

static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

std::uint32_t to_little_endian(std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) return std::byteswap(v);
    return v;
}

}  // namespace

std::string encode(std::span<const float> embedding) {
    if (embedding.empty()) return {};
    std::string bytes(embedding.size() * 4, '\0');
    for (std::size_t i = 0; i < embedding.size(); ++i) {
        std::uint32_t le = to_little_endian(std::bit_cast<std::uint32_t>(embedding[i]));
        std::memcpy(bytes.data() + i * 4, &le, 4);
    }
    return base64::encode(bytes);
}

std::vector<float> decode(std::string_view text) {
    std::optional<std::string> bytes = base64::decode(text);
    if (!bytes) return {};
    std::vector<float> out(bytes->size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint32_t le;
        std::memcpy(&le, bytes->data() + i * 4, 4);
        out[i] = std::bit_cast<float>(to_little_endian(le));
    }
    return out;
}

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

}  // namespace speakers
