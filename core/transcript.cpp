/*
 * Renders speakers and segments as text: display names, JSON, single lines and the transcript
 * section of a note. The section is built from the same line format as a single line, but joins
 * close segments of one speaker into a paragraph. The functions share no state, and the kind names
 * written to JSON must match those the reader accepts.
 */
#include "core/transcript.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/text.hpp"

namespace transcript {

// Unknown and voice 1 both read "Спикер 1", so the label cannot be turned back into a speaker.
std::string label(const Speaker& speaker) {
    switch (speaker.kind) {
        case Speaker::Kind::Me: return "Я";
        case Speaker::Kind::Others: return "Собеседники";
        case Speaker::Kind::Unknown: return "Спикер 1";
        case Speaker::Kind::Voice: return fmt::format("Спикер {}", speaker.n);
    }
    return {};
}

nlohmann::ordered_json to_json(const Speaker& speaker) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    switch (speaker.kind) {
        case Speaker::Kind::Me: j["kind"] = "me"; break;
        case Speaker::Kind::Others: j["kind"] = "others"; break;
        case Speaker::Kind::Unknown: j["kind"] = "unknown"; break;
        case Speaker::Kind::Voice:
            j["kind"] = "voice";
            j["n"] = static_cast<std::uint64_t>(speaker.n);
            break;
    }
    return j;
}

std::expected<Speaker, strict_json::Error> speaker_from_json(const strict_json::Value& value) {
    auto record = strict_json::Record::open(value, "internally tagged enum Speaker");
    if (!record) return std::unexpected(record.error());
    const strict_json::Value* kind = record->find("kind");
    // A missing field is reported at the enclosing object, a bad value at the value itself.
    if (!kind) return std::unexpected(strict_json::error_at(value, "missing field `kind`"));
    if (kind->kind != strict_json::Kind::String)
        return std::unexpected(strict_json::invalid_type(*kind, "variant identifier"));
    if (kind->text == "me") return Speaker::me();
    if (kind->text == "others") return Speaker::others();
    if (kind->text == "unknown") return Speaker::unknown();
    if (kind->text == "voice") {
        const strict_json::Value* n = record->find("n");
        if (!n) return std::unexpected(strict_json::error_at(value, "missing field `n` of struct variant Speaker::Voice"));
        auto number = strict_json::to_u64(*n);
        if (!number) return std::unexpected(number.error());
        return Speaker::voice(static_cast<std::size_t>(*number));
    }
    return std::unexpected(strict_json::error_at(
        *kind, fmt::format("unknown variant `{}`, expected one of `me`, `others`, `unknown`, `voice`", kind->text)));
}

// Rounds down to whole seconds: 3725900 ms gives 01:02:05. Hours do not wrap at 24 and take a
// third digit from 100 on.
std::string timestamp(std::uint64_t start_ms) {
    return fmt::format("{:02}:{:02}:{:02}", start_ms / 3'600'000, start_ms / 60'000 % 60, start_ms / 1000 % 60);
}

std::string line(const Segment& segment) {
    return fmt::format("**{} {}:** {}", timestamp(segment.start_ms), label(segment.speaker), segment.text);
}

// Only Me is named here; for the other kinds the line has the time and the text alone.
std::string live_line(const Segment& segment) {
    if (segment.speaker.kind == Speaker::Kind::Me) return line(segment);
    return fmt::format("**{}** {}", timestamp(segment.start_ms), segment.text);
}

namespace {

// A line of a segment's text that would start a section or a fence in the note gets one space
// in front, so that the transcript stays one section.
std::string continued(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t lf = text.find('\n', start);
        const std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        // The first line is exempt because to_markdown puts it after a time and name or after a
        // space, never at the start of a line.
        if (start > 0 && (line.starts_with("## ") || line.starts_with("```") || line.starts_with("~~~"))) out += ' ';
        out += line;
        if (lf == std::string_view::npos) break;
        out += '\n';
        start = lf + 1;
    }
    return out;
}

}  // namespace

std::string to_markdown(const std::vector<Segment>& segments) {
    std::string out = "## Расшифровка";
    if (segments.empty()) {
        out += "\n\nРечи в записи не нашлось.\n";
        return out;
    }
    const Segment* previous = nullptr;
    std::size_t count = 0;
    for (const Segment& s : segments) {
        // Saturating: a reach past the end of the time line must not wrap round to its start.
        const std::uint64_t reach = previous ? std::max(previous->start_ms, previous->end_ms) : 0;
        // After a segment from 10000 to 12000 ms, one of the same speaker may join if it starts by
        // 13500.
        const std::uint64_t limit = reach > UINT64_MAX - 1500 ? UINT64_MAX : reach + 1500;
        // The length is tested before the text is added, so a paragraph may pass 600: at 599, a
        // segment of 200 still joins. An overlapping start joins too, as there is no lower bound.
        bool joins = previous && s.speaker == previous->speaker && s.start_ms <= limit && count < 600;
        if (joins) {
            out += ' ';
            out += continued(s.text);
            // The extra 1 is the joining space. The time and name are not counted.
            count += text::count_scalars(s.text) + 1;
        } else {
            out += "\n\n";
            out += line(Segment{s.speaker, continued(s.text), s.start_ms, s.end_ms});
            count = text::count_scalars(s.text);
        }
        // Moves on after joined segments as well, so the gap is measured from the latest segment,
        // not from the paragraph's first.
        previous = &s;
    }
    out += '\n';
    return out;
}

}  // namespace transcript
