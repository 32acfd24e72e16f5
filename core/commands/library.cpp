/*
 * Bodies of the commands that list, read, change, delete and open stored meetings. Each takes its
 * decoded arguments from the dispatcher, and those that work on stored data ask the current store
 * and return JSON or the error's text. Deleting also checks the recorder and takes the meeting's
 * job before it touches the store.
 */
#include "core/commands/library.hpp"

#include <glib.h>

#include "base/files.hpp"

namespace commands {

namespace fs = std::filesystem;

namespace {

template <class T>
Result as_result(std::expected<T, meetings::Error> value) {
    if (!value) return std::unexpected(value.error().text());
    return nlohmann::ordered_json(meetings::to_json(*value));
}

// Overload resolution prefers this non-template function for a list of meetings; the template
// above takes the single values.
Result as_result(std::expected<std::vector<meetings::Meeting>, meetings::Error> value) {
    if (!value) return std::unexpected(value.error().text());
    // Created as an array explicitly, so that no meetings give [] and not null.
    auto list = nlohmann::ordered_json::array();
    for (const auto& meeting : *value) list.push_back(meetings::to_json(meeting));
    return list;
}

}  // namespace

Result list_meetings(AppState& state) { return as_result(state.store()->list()); }

Result get_meeting(AppState& state, std::string id) { return as_result(state.store()->get(id)); }

Result rename_meeting(AppState& state, std::string id, std::string title) {
    return as_result(state.store()->rename(id, title));
}

Result save_note(AppState& state, std::string id, std::string text) {
    return as_result(state.store()->save_note(id, text));
}

Result remove_section(AppState& state, std::string id, std::string heading) {
    auto note = state.store()->remove_section(id, heading);
    if (!note) return std::unexpected(note.error().text());
    // The store's result goes into JSON directly, without the meetings::to_json that as_result
    // applies.
    return nlohmann::ordered_json(std::move(*note));
}

Result set_markers(AppState& state, std::string id, std::vector<meetings::Marker> markers) {
    return as_result(state.store()->set_markers(id, std::move(markers)));
}

Result delete_meeting(AppState& state, std::string id) {
    // The recording check comes first, so a meeting being recorded is refused before a job is
    // started for it.
    if (state.is_recording(id)) return std::unexpected(std::string(kStopRecordingFirstText));
    // run_command starts its job by the same call. The job stays in a local variable until the
    // deletion has returned.
    auto job = state.start_job(id);
    if (!job) return std::unexpected(job.error());
    auto deleted = state.store()->delete_meeting(id);
    if (!deleted) return std::unexpected(deleted.error().text());
    return nullptr;
}

std::expected<std::string, std::string> folder_uri(const fs::path& folder) {
    // GLib hands over ownership of both the URI and the error, so each is copied into a
    // std::string before it is freed.
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &error);
    if (!uri) {
        std::string text = error ? error->message : "не удалось составить адрес папки";
        if (error) g_error_free(error);
        return std::unexpected(std::move(text));
    }
    std::string out(uri);
    g_free(uri);
    return out;
}

Result open_folder(AppState& state, std::optional<std::string> id) {
    auto store = state.store();
    // Without an id the storage root itself is opened.
    fs::path folder = store->root();
    if (id) {
        auto found = store->dir(*id);
        if (!found) return std::unexpected(found.error().text());
        folder = *found;
    }
    std::error_code ec;
    // Makes a missing folder, parents included; one that already exists is no error.
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(files::from_code(ec).message);
    (void)fs::status(folder, ec);
    if (ec) return std::unexpected(files::from_code(ec).message);
    // g_filename_to_uri accepts absolute paths only, so a relative storage root has to be resolved
    // first.
    auto uri = folder_uri(fs::absolute(folder, ec));
    if (!uri) return std::unexpected(uri.error());
    auto opened = state.host.open_location(*uri);
    if (!opened) return std::unexpected(opened.error());
    return nullptr;
}

Result cancel_job(AppState& state, std::string id) {
    // The reply is null whatever the state did with the request. A cancelled run_command gives its
    // own answer, the cancellation text, once it sees the stop on its job's token.
    state.cancel_job(id);
    return nullptr;
}

}  // namespace commands
