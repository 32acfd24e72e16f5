/*
 * Cuts a note into sections at "## " lines outside code fences and rebuilds it after one section
 * is replaced, appended or removed. Both edits run the same path: split yields trimmed sections,
 * the edit works on that vector, and join writes the whole note anew, so even an edit that matches
 * nothing normalises the text. Fences must be balanced before a section is put in front of
 * another, or the next split would read the later headings as fenced text.
 */
#include "core/notes.hpp"

#include <optional>

#include "base/text.hpp"

namespace notes {
namespace {

bool is_fence_line(std::string_view line) {
    return line.starts_with("```") || line.starts_with("~~~");
}

bool is_heading_line(std::string_view line) {
    return line.starts_with("## ");
}

// The views point into `note`, which must outlive them. A final newline adds no empty last line:
// "a\n" gives one line.
std::vector<std::string_view> lines_of(std::string_view note) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < note.size()) {
        std::size_t end = note.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(note.substr(start));
            break;
        }
        std::string_view line = note.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// The line that closes a fence left open at the end of a section body: the opening line's run of
// backticks or tildes. None when every fence in the body is closed.
std::optional<std::string> closing_fence(std::string_view body) {
    std::string_view opener;
    bool open = false;
    for (std::string_view line : lines_of(body)) {
        if (line.size() < 3 || !is_fence_line(line)) continue;
        // Toggles on either kind of fence, just as split does; the two must stay in step, or a
        // fence closed here would still count as open there.
        open = !open;
        if (open) opener = line;
    }
    if (!open) return std::nullopt;
    // An opener of "````md" gives "````"; with no info string the search returns npos and substr
    // keeps the whole line.
    return std::string(opener.substr(0, opener.find_first_not_of(opener[0])));
}

// A fence left open would make every later "## " line part of this section, so that
// replacing or removing it would take the sections after it along.
void close_fence(std::string& body) {
    if (auto fence = closing_fence(body)) {
        body += '\n';
        body += *fence;
    }
}

}  // namespace

std::vector<Section> split(std::string_view note) {
    std::vector<Section> sections;
    Pending pending;
    bool in_fence = false;
    for (std::string_view line : lines_of(note)) {
        if (line.size() < 3) {
            pending.lines.push_back(line);
        } else if (is_fence_line(line)) {
            pending.lines.push_back(line);
            in_fence = !in_fence;
        } else if (in_fence) {
            pending.lines.push_back(line);
        } else if (is_heading_line(line)) {
            // The finished section must be stored before its heading and lines are overwritten.
            push(sections, pending);
            pending.heading = std::string(text::trim(line.substr(3)));
            pending.lines.assign(1, line);
        } else {
            pending.lines.push_back(line);
        }
    }
    push(sections, pending);
    return sections;
}

void push(std::vector<Section>& sections, const Pending& pending) {
    std::string joined;
    for (std::size_t i = 0; i < pending.lines.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += pending.lines[i];
    }
    std::string_view body = text::trim(joined);
    // Only the text before the first heading can be blank here, since a section's lines include
    // its heading line.
    if (body.empty()) return;
    sections.push_back(Section{pending.heading, std::string(body)});
}

std::string join(const std::vector<Section>& sections) {
    std::string out;
    for (const Section& s : sections) {
        // upsert with a blank body leaves an empty section, which vanishes here without extra
        // blank lines.
        if (s.body.empty()) continue;
        if (!out.empty()) out += "\n\n";
        out += s.body;
    }
    if (!out.empty()) out += '\n';
    return out;
}

std::string upsert(std::string_view note, std::string_view heading, std::string_view body) {
    std::string trimmed(text::trim(body));
    close_fence(trimmed);
    std::vector<Section> sections = split(note);
    bool replaced = false;
    for (Section& s : sections) {
        // The text before the first heading has no heading, so even an empty `heading` never
        // matches it.
        if (s.heading && *s.heading == heading) {
            s.body = std::move(trimmed);
            replaced = true;
            break;
        }
    }
    if (!replaced) {
        // Only the last section can hold an open fence, as one further up would have swallowed the
        // headings after it.
        if (!sections.empty()) close_fence(sections.back().body);
        sections.push_back(Section{std::string(heading), std::move(trimmed)});
    }
    return join(sections);
}

std::string remove(std::string_view note, std::string_view heading) {
    std::vector<Section> sections = split(note);
    // Duplicates all go, whereas upsert changes just the first match.
    std::erase_if(sections, [&](const Section& s) { return s.heading && *s.heading == heading; });
    return join(sections);
}

}  // namespace notes
