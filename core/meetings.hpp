// The meeting library: the meeting records and their JSON form, and the store that owns the
// folders below the library root (one per meeting: meeting.json, note.md, voices.json, audio/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/datetime.hpp"
#include "base/files.hpp"
#include "base/strict_json.hpp"
#include "core/speakers.hpp"
#include "core/transcript.hpp"

namespace meetings {

struct AudioTrack {
    std::string file;  // a plain name inside the meeting's "audio" folder
    transcript::Speaker speaker;
    std::uint64_t duration_ms = 0;

    friend bool operator==(const AudioTrack&, const AudioTrack&) = default;
};

struct Marker {
    std::uint64_t ms = 0;
    std::string text;

    friend bool operator==(const Marker&, const Marker&) = default;
};

struct Meeting {
    std::string id;
    std::string title;
    datetime::LocalDateTime created_at;
    datetime::LocalDateTime updated_at;
    std::vector<AudioTrack> audio;
    bool recording = false;
    std::optional<datetime::LocalDateTime> transcribed_at;
    std::vector<Marker> markers;  // sorted by ms

    // The longest track; 0 without tracks.
    std::uint64_t duration_ms() const;

    friend bool operator==(const Meeting&, const Meeting&) = default;
};

struct MeetingDetail {
    Meeting meeting;
    std::string note;
    bool voices = false;  // the folder holds a voices.json
};

// The failure of every store operation; `text()` is what the window shows.
struct Error {
    struct NotFound {
        std::string id;  // or the file name, for Store::audio_path
    };
    struct EmptyTitle {};
    struct Io {
        files::Error error;
    };
    struct Json {
        std::string message;
    };
    std::variant<NotFound, EmptyTitle, Io, Json> value;

    std::string text() const;
};

nlohmann::ordered_json to_json(const AudioTrack& track);
nlohmann::ordered_json to_json(const Marker& marker);
nlohmann::ordered_json to_json(const Meeting& meeting);
nlohmann::ordered_json to_json(const MeetingDetail& detail);

std::expected<AudioTrack, strict_json::Error> track_from_json(const strict_json::Value& value);
std::expected<Marker, strict_json::Error> marker_from_json(const strict_json::Value& value);
// A JSON array of markers (the argument of set_markers).
std::expected<std::vector<Marker>, strict_json::Error> markers_from_json(const strict_json::Value& value);
std::expected<Meeting, strict_json::Error> meeting_from_json(const strict_json::Value& value);
// The whole text of a meeting.json.
std::expected<Meeting, strict_json::Error> parse_meeting(std::string_view text);

// The atomic write of every JSON state file: pretty JSON without a final newline into
// "<name>.json.tmp" beside the target, then a rename over it.
std::expected<void, Error> write_json(const std::filesystem::path& path, const nlohmann::ordered_json& value);
// The whole file as UTF-8 text (failure Io), parsed (failure Json).
std::expected<strict_json::Value, Error> read_json(const std::filesystem::path& path);

// Control characters and < > : / \ | ? * " become "_"; dots and spaces are trimmed from the
// ends; nothing left gives "audio".
std::string sanitize_file_name(std::string_view name);

// Copies a folder tree; symbolic links are followed for files. Every file and folder of the
// copy is synced to disk before it returns, so the source may then be deleted. The first
// failure ends it with that call's error and removes what the copy had made.
std::expected<void, files::Error> copy_dir(const std::filesystem::path& source, const std::filesystem::path& destination);

// 1 to 32 characters, each an ASCII digit or "-".
bool is_valid_id(std::string_view id);

class Store {
public:
    // Touches no file.
    explicit Store(std::filesystem::path root) : root_(std::move(root)) {}
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::filesystem::path& root() const { return root_; }

    // The meeting's folder; NotFound unless the id is well formed and its meeting.json exists.
    std::expected<std::filesystem::path, Error> dir(std::string_view id) const;
    std::expected<Meeting, Error> create(std::string_view title, const datetime::LocalDateTime& now);
    // Newest first; damaged meetings are skipped.
    std::expected<std::vector<Meeting>, Error> list() const;
    std::expected<MeetingDetail, Error> get(std::string_view id) const;
    std::expected<Meeting, Error> rename(std::string_view id, std::string_view title);
    std::expected<void, Error> delete_meeting(std::string_view id);
    std::expected<Meeting, Error> save_note(std::string_view id, std::string_view text);
    std::expected<Meeting, Error> add_marker(std::string_view id, const Marker& marker);
    std::expected<Meeting, Error> set_markers(std::string_view id, std::vector<Marker> markers);
    std::expected<Meeting, Error> set_recording(std::string_view id, bool recording, std::vector<AudioTrack> tracks);
    std::expected<Meeting, Error> mark_transcribed(std::string_view id, const datetime::LocalDateTime& at);
    // Both return the new note text.
    std::expected<std::string, Error> upsert_section(std::string_view id, std::string_view heading, std::string_view body);
    std::expected<std::string, Error> remove_section(std::string_view id, std::string_view heading);
    // Copies the file into the meeting's audio folder and appends it as a track of an unknown
    // speaker. An existing file of that name is never replaced; a failed copy leaves no file.
    std::expected<Meeting, Error> attach_audio_file(std::string_view id, const std::filesystem::path& source,
                                                    std::uint64_t duration_ms);
    std::expected<std::filesystem::path, Error> audio_path(std::string_view id, std::string_view file) const;
    // Settles a move from this root that a crash cut short (a meeting already in place in the
    // new root is removed here, so each is listed in one library only). Then clears
    // `recording` of meetings left recording by a crash; their ids in list order. Each
    // track file of the recorder's own form gets a header counting every whole sample on disk,
    // and its duration in meeting.json that length; other or missing files stay as they are.
    std::expected<std::vector<std::string>, Error> recover_interrupted();
    std::expected<speakers::Voices, Error> load_voices(std::string_view id) const;
    std::expected<void, Error> save_voices(std::string_view id, const speakers::Voices& voices) const;
    // Moves every meeting folder to the new root; the number moved. Across devices each folder
    // is copied under a temporary name, synced and renamed into place, and only then is the
    // source deleted (its meeting.json first); copies a crash cut short are removed by the next
    // move there. A linked meeting folder moves as a link to the same folder. While it runs the
    // old root keeps a journal that `recover_interrupted` settles after a crash.
    std::expected<std::size_t, Error> move_all_to(const std::filesystem::path& new_root);

private:
    using Change = std::function<void(Meeting&)>;
    // Steps of every change under the lock (which the caller holds): read meeting.json, change
    // it, set updated_at, write it back.
    std::expected<Meeting, Error> modify_locked(const std::filesystem::path& folder, std::string_view id,
                                                const Change& change);
    std::expected<Meeting, Error> modify(std::string_view id, const Change& change);
    std::expected<std::string, Error> rewrite_note(std::string_view id,
                                                   const std::function<std::string(std::string_view)>& compute);

    std::filesystem::path root_;
    std::mutex lock_;
};

}  // namespace meetings
