// The recording and sound-check commands: the one running recording and the one running sound
// check in AppState, their results, and the "hudlo://recorder" events they forward from the
// track threads. Everything but recorder_stop runs on the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/commands/state.hpp"
#include "core/recorder.hpp"

namespace commands {

inline constexpr std::string_view kRecorderEvent = "hudlo://recorder";
inline constexpr std::string_view kAlreadyRecordingText = "Запись уже идёт";
inline constexpr std::string_view kNotRecordingText = "Запись не идёт";
inline constexpr std::string_view kMarkerWithoutRecordingText = "Запись не идёт — отметь место в проигрывателе";
inline constexpr std::string_view kNoSystemAudioText = "звук компьютера недоступен";
inline constexpr std::string_view kOs = "linux";
// The stop's answer when the recording ended but meeting.json kept its recording flag: the
// start-up repair clears the flag and takes the lengths from the files.
inline constexpr std::string_view kStoppedUnsavedText =
    "Запись остановлена, записанный звук сохранён, но встреча не обновилась ({}) — программа допишет её при следующем запуске";

struct RecordingView {
    std::string meeting_id;
    datetime::LocalDateTime started_at;
    bool paused = false;
    bool system = false;
    std::optional<std::string> system_error;
    std::uint64_t position_ms = 0;
    // The recorded tracks, in track order, each with why it stopped recording (none while it records).
    std::vector<recorder::TrackState> tracks;
};

struct CheckView {
    std::optional<std::string> mic_error;
    std::optional<std::string> system_error;
    std::string os = std::string(kOs);
};

nlohmann::ordered_json to_json(const RecordingView& view);
nlohmann::ordered_json to_json(const CheckView& view);
// {"event": ..., "meeting_id": ...}, every object's keys in alphabetical order; the sound
// check's events carry "".
std::string recorder_envelope(const recorder::Event& event, std::string_view meeting_id);

Result recorder_start(AppState& state);
Result recorder_stop(AppState& state);
Result recorder_pause(AppState& state, bool paused);
Result recorder_status(AppState& state);
Result audio_check_start(AppState& state);
Result audio_check_stop(AppState& state);
// Without ms: at the live position of this meeting's recording.
Result add_marker(AppState& state, std::string id, std::optional<std::uint64_t> ms, std::optional<std::string> text);

// Takes the sound check out of the state and stops it outside the lock; nothing when none runs.
void stop_check(AppState& state);

}  // namespace commands
