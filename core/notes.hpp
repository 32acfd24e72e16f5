// The sections of a meeting's note: the part before the first "## " heading and every
// heading's section, and the replace / remove operations that rewrite the whole note in one
// normal form (LF endings, one blank line between sections, one final newline).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace notes {

struct Section {
    std::optional<std::string> heading;  // absent for the text before the first heading
    std::string body;                    // heading line included, trimmed, never empty
};

// A section while the note is being split: its heading and its lines so far.
struct Pending {
    std::optional<std::string> heading;
    std::vector<std::string_view> lines;
};

std::vector<Section> split(std::string_view note);
// Appends the pending section unless its body is blank.
void push(std::vector<Section>& sections, const Pending& pending);
std::string join(const std::vector<Section>& sections);
// Replaces the body of the first section headed exactly `heading`, or appends the section.
// A fence left open at the end of the body, or of the section the new one is appended to, is
// closed with a fence line of the kind that opened it.
std::string upsert(std::string_view note, std::string_view heading, std::string_view body);
// Drops every section headed exactly `heading`.
std::string remove(std::string_view note, std::string_view heading);

}  // namespace notes
