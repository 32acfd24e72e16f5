// The AI note commands without the application around them: the command record and its JSON
// form, the heading each command writes under, the two prompts of a request and the shaping
// of a model's answer into a note section. Pure text work: no network, files or state.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/strict_json.hpp"

namespace ai {

struct Command {
    enum class Kind { Summary, Tasks, Review, Custom };
    Kind kind = Kind::Summary;
    std::string text;  // the user's request; Custom only

    static Command summary() { return {Kind::Summary, {}}; }
    static Command tasks() { return {Kind::Tasks, {}}; }
    static Command review() { return {Kind::Review, {}}; }
    static Command custom(std::string text) { return {Kind::Custom, std::move(text)}; }

    friend bool operator==(const Command&, const Command&) = default;
};

// {"kind": name, "text": request} in either order, other members ignored; or the array
// [kind, text or null]. "text" is required for "custom" only.
std::expected<Command, strict_json::Error> command_from_json(const strict_json::Value& value);

struct Error {
    enum class Kind {
        EmptyRequest,  // a custom request that is blank
        NoTranscript,  // nothing in the note but the command's own section
        // A custom request whose heading is the transcript's: its answer would replace the
        // transcript section.
        TranscriptHeading,
    };
    Kind kind = Kind::EmptyRequest;

    std::string text() const;
    friend bool operator==(const Error&, const Error&) = default;
};

struct Prepared {
    std::string heading;
    std::string system;
    std::string user;

    friend bool operator==(const Prepared&, const Prepared&) = default;
};

// The built-in instructions, each stored with a final line feed.
extern const std::string_view base_text;
extern const std::string_view summary_text;
extern const std::string_view tasks_text;
extern const std::string_view review_text;

// The heading of the section the command writes.
std::expected<std::string, Error> heading(const Command& command);
// The system prompt and the user message for the note (without the command's own section).
std::expected<Prepared, Error> prepare(const Command& command, std::string_view note);
// The answer as a note section: "## {heading}\n\n{answer}\n", its first- and second-level
// heading lines turned into third-level ones.
std::string to_block(std::string_view heading, std::string_view answer);

}  // namespace ai
