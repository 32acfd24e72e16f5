/*
 * Turns an audio file into a new meeting, and gathers what the player needs for an existing one.
 * An import resolves the path, takes the import guard, measures the length, then creates the
 * meeting and attaches the file to it. Playback resolves the stored tracks to files on disk and
 * computes one waveform from those it finds. Both answer with JSON or with the failure text.
 */
#include "core/commands/media.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "audio/decode.hpp"
#include "audio/pcm.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "core/playback.hpp"

namespace commands {

namespace fs = std::filesystem;

nlohmann::ordered_json to_json(const PlayTrack& track) {
    nlohmann::ordered_json out;
    out["path"] = track.path;
    out["speaker"] = transcript::to_json(track.speaker);
    return out;
}

nlohmann::ordered_json to_json(const PlaybackView& view) {
    nlohmann::ordered_json out;
    out["tracks"] = nlohmann::ordered_json::array();
    for (const auto& track : view.tracks) out["tracks"].push_back(to_json(track));
    out["duration_ms"] = view.duration_ms;
    // Going through text keeps 0.1f as 0.1; widening it straight to double would print
    // 0.10000000149011612.
    auto& peaks = out["peaks"] = nlohmann::ordered_json::array();
    // Each value in the shortest text that reads back as the same 32-bit float, as in peaks.json.
    for (float p : view.peaks) peaks.push_back(std::strtod(fmt::format("{}", p).c_str(), nullptr));
    return out;
}

// Only the last extension is dropped: "talk.final.mp3" gives "talk.final". A path ending in a
// slash has no file name and gets the fixed title.
std::string import_title(const fs::path& path) {
    if (!path.has_filename()) return std::string(kImportTitle);
    std::string stem = path.stem().native();
    return text::is_valid_utf8(stem) ? stem : std::string(kImportTitle);
}

Result add_audio(AppState& state, std::string path_text) {
    auto path = files::path_from_text(path_text);
    if (!path) return std::unexpected(path.error().message);
    // Held until the track is attached: a library moving meanwhile would leave the meeting
    // behind without it.
    auto import = state.start_import();
    if (!import) return std::unexpected(import.error());
    // The whole file is decoded only to learn its length; the copy is made from the file.
    std::uint64_t duration_ms = 0;
    {
        // Decoding comes before the meeting is created, so a file that cannot be decoded leaves no
        // empty meeting. The inner scope frees the samples before the copy starts.
        auto samples = decode::decode_file(*path);
        if (!samples) return std::unexpected(samples.error().text());
        duration_ms = samples->size() / pcm::kSamplesPerMs;
    }
    auto created = state.store()->create(import_title(*path), datetime::now());
    if (!created) return std::unexpected(created.error().text());
    auto attached = state.store()->attach_audio_file(created->id, *path, duration_ms);
    if (!attached) return std::unexpected(attached.error().text());
    return meetings::to_json(*attached);
}

Result playback(AppState& state, std::string id) {
    // Refused while recording, because the stored track lengths stay 0 until the stop.
    if (state.is_recording(id)) return std::unexpected(std::string(kStillRecordingText));
    auto store = state.store();
    auto detail = store->get(id);
    if (!detail) return std::unexpected(detail.error().text());
    auto folder = store->dir(id);
    if (!folder) return std::unexpected(folder.error().text());

    PlaybackView view;
    std::vector<fs::path> files;
    for (const auto& track : detail->meeting.audio) {
        auto path = store->audio_path(id, track.file);
        if (!path) return std::unexpected(path.error().text());
        std::error_code ec;
        // A missing file is skipped rather than failing the call: with one of two tracks deleted,
        // the other still plays. The error_code overload keeps the check from throwing.
        if (!fs::is_regular_file(*path, ec)) continue;
        // The page gets valid UTF-8, while `files` keeps the exact path for reading.
        view.tracks.push_back(PlayTrack{text::lossy_utf8(path->native()), track.speaker});
        files.push_back(*path);
    }
    if (view.tracks.empty()) return std::unexpected(std::string(kNoAudioFilesText));
    view.duration_ms = detail->meeting.duration_ms();
    auto peaks = ::playback::peaks(*folder, files, view.duration_ms);
    if (!peaks) return std::unexpected(peaks.error().message);
    view.peaks = std::move(peaks->peaks);
    return to_json(view);
}

}  // namespace commands
