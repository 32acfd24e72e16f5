// Who speaks and what was said, and the Markdown form of a transcript (the "Расшифровка"
// section of note.md).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strict_json.hpp"

namespace transcript {

struct Speaker {
    enum class Kind { Me, Others, Unknown, Voice };
    Kind kind = Kind::Unknown;
    std::size_t n = 0;  // only for Kind::Voice, numbered from 1

    static Speaker me() { return {Kind::Me, 0}; }
    static Speaker others() { return {Kind::Others, 0}; }
    static Speaker unknown() { return {Kind::Unknown, 0}; }
    static Speaker voice(std::size_t n) { return {Kind::Voice, n}; }

    friend bool operator==(const Speaker& a, const Speaker& b) {
        return a.kind == b.kind && (a.kind != Kind::Voice || a.n == b.n);
    }
};

// "Я", "Собеседники", "Спикер 1", "Спикер {n}".
std::string label(const Speaker& speaker);

nlohmann::ordered_json to_json(const Speaker& speaker);
std::expected<Speaker, strict_json::Error> speaker_from_json(const strict_json::Value& value);

struct Segment {
    Speaker speaker;
    std::string text;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
};

// "hh:mm:ss" of the segment's start; hours are not wrapped.
std::string timestamp(std::uint64_t start_ms);
// "**{time} {label}:** {text}"
std::string line(const Segment& segment);
// The microphone's lines as `line`, every other speaker's as "**{time}** {text}".
std::string live_line(const Segment& segment);
// The whole section, headed "## Расшифровка", ending with one line feed.
std::string to_markdown(const std::vector<Segment>& segments);

}  // namespace transcript
