// The meeting library commands: thin layers over meetings::Store on the current store, plus
// the job-slot command. Main-thread commands; only delete_meeting checks the recording and
// takes the meeting's job slot, only open_folder reaches outside the store (the desktop's
// opener, through the host).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/commands/state.hpp"
#include "core/meetings.hpp"

namespace commands {

inline constexpr std::string_view kStopRecordingFirstText = "Сначала останови запись";

Result list_meetings(AppState& state);
Result get_meeting(AppState& state, std::string id);
Result rename_meeting(AppState& state, std::string id, std::string title);
Result save_note(AppState& state, std::string id, std::string text);
Result remove_section(AppState& state, std::string id, std::string heading);
Result set_markers(AppState& state, std::string id, std::vector<meetings::Marker> markers);
// Refused while this meeting records or holds a job slot.
Result delete_meeting(AppState& state, std::string id);
// The library root without an id; creates the folder when it is missing, then opens it.
Result open_folder(AppState& state, std::optional<std::string> id);
// Never fails; a slot stays taken until its job ends.
Result cancel_job(AppState& state, std::string id);

// A local folder as the file:// address the desktop's opener takes.
std::expected<std::string, std::string> folder_uri(const std::filesystem::path& folder);

}  // namespace commands
