/*
 * Runs the live recording and the sound check, both as a recorder::Session over the microphone and
 * the system sound. A recording has a meeting in the store and a file per track; a check has
 * neither, and its events carry an empty meeting id. The running sessions live in the application
 * state, the recording under `recording_lock` and the check under `check_lock`. Where both locks
 * are held, `recording_lock` is taken first. Starting a recording ends a check, and a check is
 * refused while a recording runs.
 */
#include "core/commands/recording.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "audio/source.hpp"
#include "base/strict_json.hpp"
#include "base/text.hpp"

namespace commands {

namespace {

// An absent text becomes null, so the key is still present in the answer.
nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// The sink of one recording (its meeting id) or of the sound check (""): every event becomes
// one "hudlo://recorder" emit; the host may be called from any thread.
recorder::EventSink event_sink(Host& host, std::string meeting_id) {
    // The sink holds the host by reference and the id by value, so the host must outlive every
    // session given this sink.
    return std::make_shared<const std::function<void(recorder::Event)>>(
        [&host, meeting_id = std::move(meeting_id)](recorder::Event event) {
            try {
                host.emit(kRecorderEvent, recorder_envelope(event, meeting_id));
            } catch (...) {
                // A failed emit is ignored: the recording goes on.
            }
        });
}

}  // namespace

nlohmann::ordered_json to_json(const RecordingView& view) {
    nlohmann::ordered_json out;
    out["meeting_id"] = view.meeting_id;
    out["started_at"] = datetime::to_rfc3339(view.started_at);
    out["paused"] = view.paused;
    out["system"] = view.system;
    out["system_error"] = optional_text(view.system_error);
    out["position_ms"] = view.position_ms;
    out["tracks"] = nlohmann::ordered_json::array();
    for (const auto& track : view.tracks) {
        nlohmann::ordered_json item;
        item["speaker"] = transcript::to_json(track.speaker);
        item["error"] = optional_text(track.error);
        out["tracks"].push_back(std::move(item));
    }
    return out;
}

nlohmann::ordered_json to_json(const CheckView& view) {
    nlohmann::ordered_json out;
    out["mic_error"] = optional_text(view.mic_error);
    out["system_error"] = optional_text(view.system_error);
    out["os"] = view.os;
    return out;
}

std::string recorder_envelope(const recorder::Event& event, std::string_view meeting_id) {
    nlohmann::json envelope;  // sorted keys at every level
    envelope["event"] = recorder::to_json(event);
    envelope["meeting_id"] = std::string(meeting_id);
    // Invalid UTF-8 is replaced with U+FFFD. In its default strict mode dump would throw, and the
    // sink's catch would then drop the whole event.
    return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void stop_check(AppState& state) {
    std::optional<recorder::Session> running;
    {
        // The lock covers only the swap; the session is stopped after it is released. With no
        // check running, nothing happens.
        std::lock_guard lock(state.check_lock);
        running.swap(state.check);
    }
    if (running) std::move(*running).stop();
}

Result recorder_start(AppState& state) {
    // Held until the function returns, so a second start waits here and then finds the first one's
    // recording.
    std::lock_guard lock(state.recording_lock);
    if (state.recording) return std::unexpected(std::string(kAlreadyRecordingText));
    // The check holds the same sources that are opened below, so it ends first.
    stop_check(state);

    const auto now = datetime::now();
    // Gives a title such as "Встреча 05.03, 14:07", from the same instant the meeting is created
    // with.
    const auto title = fmt::format("Встреча {}", datetime::format_local(now, "%d.%m, %H:%M"));
    auto created = state.store()->create(title, now);
    if (!created) return std::unexpected(created.error().text());
    const std::string id = created->id;

    std::vector<recorder::Track> tracks;
    std::vector<std::string> errors;
    // A source that fails to open adds its text to `errors` instead of ending the start: one
    // working track is enough to record.
    auto add = [&](std::expected<std::unique_ptr<source::Capture>, source::CaptureError> opened,
                   const transcript::Speaker& speaker) {
        if (!opened) {
            errors.push_back(opened.error().text());
            return;
        }
        auto path = state.store()->audio_path(id, recorder::track_file(speaker));
        if (!path) {
            errors.push_back(path.error().text());
            return;  // the source closes here
        }
        tracks.push_back(recorder::Track{speaker, *path, std::move(*opened)});
    };
    // Keep the system sound second: the choice of `system_error` below relies on its failure being
    // the last in `errors`.
    add(source::open_microphone(), transcript::Speaker::me());
    add(source::open_system_audio(), transcript::Speaker::others());

    // Deletes the meeting created above, so a failed start leaves no empty entry. The caller gets
    // the original failure, even if the deletion fails too.
    auto abandon = [&](std::string text) -> Result {
        (void)state.store()->delete_meeting(id);
        return std::unexpected(std::move(text));
    };
    if (tracks.empty()) return abandon(fmt::format("{}", fmt::join(errors, "; ")));

    std::optional<std::string> system_error;
    bool system = std::any_of(tracks.begin(), tracks.end(),
                              [](const recorder::Track& t) { return t.speaker == transcript::Speaker::others(); });
    if (!system) system_error = errors.empty() ? std::string(kNoSystemAudioText) : errors.back();

    std::vector<meetings::AudioTrack> stored;
    // Lengths are 0 for now; recorder_stop stores the real ones. The list is built here because
    // `tracks` is moved into the session next.
    for (const auto& track : tracks) stored.push_back({std::string(recorder::track_file(track.speaker)), track.speaker, 0});

    auto session = recorder::Session::start_with(std::move(tracks), event_sink(state.host, id), state.silence_after);
    if (!session) return abandon(session.error());

    auto marked = state.store()->set_recording(id, true, std::move(stored));
    // The session is already writing, so it is stopped before its meeting is deleted.
    if (!marked) {
        (void)std::move(*session).stop();
        return abandon(marked.error().text());
    }
    // Set last, so a start that failed at any earlier step leaves no recording in the state.
    state.recording = Recording{id, std::move(*session), std::move(system_error), datetime::now()};
    return meetings::to_json(*marked);
}

Result recorder_stop(AppState& state) {
    std::optional<Recording> taken;
    {
        std::lock_guard lock(state.recording_lock);
        // Taking the recording out makes a second stop answer that nothing is recording. The lock
        // is free again before the join, so status and pause calls need not wait for it.
        taken.swap(state.recording);
    }
    if (!taken) return std::unexpected(std::string(kNotRecordingText));

    // Already on a worker: the track threads are joined here.
    auto written = std::move(taken->session).stop();
    std::vector<meetings::AudioTrack> tracks;
    for (const auto& w : written) tracks.push_back({std::string(recorder::track_file(w.speaker)), w.speaker, w.ms});
    auto stored = state.store()->set_recording(taken->meeting_id, false, std::move(tracks));
    // The recording has ended all the same: the answer must not read as a stop that failed.
    if (!stored) return std::unexpected(fmt::format(kStoppedUnsavedText, stored.error().text()));
    return meetings::to_json(*stored);
}

Result recorder_pause(AppState& state, bool paused) {
    // The lock keeps recorder_stop from taking the session away during the call.
    std::lock_guard lock(state.recording_lock);
    if (!state.recording) return std::unexpected(std::string(kNotRecordingText));
    state.recording->session.set_paused(paused);
    return nullptr;
}

Result recorder_status(AppState& state) {
    std::lock_guard lock(state.recording_lock);
    // No recording is a normal answer here, null, not a failure.
    if (!state.recording) return nullptr;
    const auto& r = *state.recording;
    // `system` is derived: recorder_start fills `system_error` exactly when the system track is
    // missing, so a microphone-only recording shows false together with the reason.
    return to_json(RecordingView{r.meeting_id, r.started_at, r.session.paused(), !r.system_error, r.system_error,
                                 r.session.recorded_ms(), r.session.tracks()});
}

Result add_marker(AppState& state, std::string id, std::optional<std::uint64_t> ms, std::optional<std::string> text) {
    // Without a position the marker goes to the current recorded time, which needs this very
    // meeting to be recording. A given position, 0 included, skips that check and goes straight to
    // the store.
    if (!ms) {
        std::lock_guard lock(state.recording_lock);
        if (!state.recording || state.recording->meeting_id != id) {
            return std::unexpected(std::string(kMarkerWithoutRecordingText));
        }
        ms = state.recording->session.recorded_ms();
    }
    meetings::Marker marker{*ms, text ? std::string(text::trim(*text)) : std::string()};
    auto stored = state.store()->add_marker(id, marker);
    if (!stored) return std::unexpected(stored.error().text());
    return meetings::to_json(*stored);
}

Result audio_check_start(AppState& state) {
    {
        std::lock_guard lock(state.recording_lock);
        // The lock is released before stop_check, unlike in recorder_start, which holds it
        // throughout.
        if (state.recording) return std::unexpected(std::string(kAlreadyRecordingText));
    }
    stop_check(state);

    CheckView view;
    std::vector<recorder::Track> tracks;
    // No path is given, so the check has no file to write. A source that fails only fills its
    // error: with the microphone refused, the system sound is still checked.
    if (auto mic = source::open_microphone()) tracks.push_back({transcript::Speaker::me(), std::nullopt, std::move(*mic)});
    else view.mic_error = mic.error().text();
    if (auto sys = source::open_system_audio()) tracks.push_back({transcript::Speaker::others(), std::nullopt, std::move(*sys)});
    else view.system_error = sys.error().text();

    // If neither source opened, no session starts and the command still succeeds, with both errors
    // in the view.
    if (!tracks.empty()) {
        auto session = recorder::Session::start_with(std::move(tracks), event_sink(state.host, ""), state.silence_after);
        if (!session) return std::unexpected(session.error());
        std::optional<recorder::Session> replaced;
        {
            std::lock_guard lock(state.check_lock);
            replaced.swap(state.check);
            state.check = std::move(*session);
        }
        // Only main-thread commands start checks, so nothing was there; stop it all the same.
        if (replaced) std::move(*replaced).stop();
    }
    return to_json(view);
}

Result audio_check_stop(AppState& state) {
    stop_check(state);
    return nullptr;
}

}  // namespace commands
