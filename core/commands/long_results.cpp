// The JSON forms of the long commands' results and events, keys in field order.
#include "core/commands/long_commands.hpp"

namespace commands {
namespace {

// An absent text becomes an explicit null, so its key stays in the object and differs from an
// empty string, which stays "".
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json(const Progress& progress) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["meeting_id"] = progress.meeting_id;
    j["stage"] = progress.stage;
    j["done"] = progress.done;
    j["total"] = progress.total;
    // Set before the loop so that an event without lines carries an empty array; with the loop
    // alone the key would be missing.
    j["lines"] = nlohmann::ordered_json::array();
    for (const auto& line : progress.lines) j["lines"].push_back(line);
    return j;
}

nlohmann::ordered_json to_json(const AnswerPiece& piece) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["meeting_id"] = piece.meeting_id;
    j["heading"] = piece.heading;
    j["text"] = piece.text;
    return j;
}

// Partial failures travel inside a successful result: two failed chunks with a working voice step
// give "failed": 2, the last message in "last_error" and null in "voices_error".
nlohmann::ordered_json to_json(const TranscribeResult& result) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["note"] = result.note;
    j["failed"] = result.failed;
    j["last_error"] = optional_text(result.last_error);
    j["voices"] = result.voices;
    j["voices_error"] = optional_text(result.voices_error);
    return j;
}

nlohmann::ordered_json to_json(const RegroupResult& result) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["note"] = result.note;
    j["voices"] = result.voices;
    return j;
}

// The heading goes back along with the note, so the receiver can tell which section of it the
// command concerns.
nlohmann::ordered_json to_json(const CommandResult& result) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["note"] = result.note;
    j["heading"] = result.heading;
    return j;
}

}  // namespace commands
