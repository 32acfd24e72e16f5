// Audio import and playback: a meeting made from an audio file, and what the player needs to
// play a meeting. Both run on workers; decoding and the waveform are their long steps.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/commands/state.hpp"
#include "core/transcript.hpp"

namespace commands {

inline constexpr std::string_view kStillRecordingText = "Запись ещё идёт";
inline constexpr std::string_view kNoAudioFilesText = "Файлов звука этой записи нет на диске";
inline constexpr std::string_view kImportTitle = "Аудио";

struct PlayTrack {
    std::string path;  // display form
    transcript::Speaker speaker;
};

struct PlaybackView {
    std::vector<PlayTrack> tracks;
    std::uint64_t duration_ms = 0;
    std::vector<float> peaks;
};

nlohmann::ordered_json to_json(const PlayTrack& track);
nlohmann::ordered_json to_json(const PlaybackView& view);

// The title of an imported file: its stem when that is UTF-8 (even empty), else "Аудио".
std::string import_title(const std::filesystem::path& path);

Result add_audio(AppState& state, std::string path);
Result playback(AppState& state, std::string id);

}  // namespace commands
