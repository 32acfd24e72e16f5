#include "core/meetings.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include <fmt/format.h>
#include <unistd.h>

#include "audio/pcm.hpp"
#include "base/text.hpp"
#include "core/notes.hpp"

namespace meetings {
namespace fs = std::filesystem;

namespace {

// Counted in the units of text::first_scalars, not in bytes, and applied by set_markers after
// trimming.
constexpr std::size_t kMarkerTextLimit = 200;
// Whole-number division, so durations come out exact only while the sample rate is a multiple of
// 1000. A rate of 16000, for example, would give 16, and a track of 80000 samples would then last
// 80000 / 16 = 5000 ms.
constexpr std::uint64_t kSamplesPerMs = pcm::kSampleRate / 1000;

// These helpers wrap a lower layer's failure in the matching alternative of Error::value, so that
// the code below can return std::unexpected(io(...)) whatever the source of the failure.
Error not_found(std::string_view id) { return Error{Error::NotFound{std::string(id)}}; }
Error io(files::Error e) { return Error{Error::Io{std::move(e)}}; }
Error io(std::error_code code) { return io(files::from_code(code)); }
Error json(strict_json::Error e) { return Error{Error::Json{std::move(e.message)}}; }

// A decoder of the date-time under `key`, whose failures name the key.
auto date_time(std::string_view key) {
    // The lambda holds only a view of the key, so the text behind it must outlive the decoder. The
    // callers pass string literals, which do.
    return [key](const strict_json::Value& value) -> std::expected<datetime::LocalDateTime, strict_json::Error> {
        if (value.kind != strict_json::Kind::String)
            return std::unexpected(strict_json::invalid_type(value, fmt::format("an RFC 3339 date-time for `{}`", key)));
        auto parsed = datetime::parse_rfc3339(value.text);
        if (!parsed) return std::unexpected(strict_json::error_at(value, fmt::format("invalid value for `{}`: {}", key, parsed.error())));
        return *parsed;
    };
}

// Decodes the elements in order and stops at the first failure, so a list with one bad element
// yields that element's error and no partial vector.
template <class Item, class Decode>
std::expected<std::vector<Item>, strict_json::Error> to_list(const strict_json::Value& value, Decode decode) {
    if (value.kind != strict_json::Kind::Array) return std::unexpected(strict_json::invalid_type(value, "a sequence"));
    std::vector<Item> out;
    out.reserve(value.items.size());
    for (const strict_json::Value& item : value.items) {
        auto decoded = decode(item);
        if (!decoded) return std::unexpected(decoded.error());
        out.push_back(std::move(*decoded));
    }
    return out;
}

// The sort is stable, so markers at the same ms keep the order in which they were added.
void sort_markers(std::vector<Marker>& markers) {
    std::stable_sort(markers.begin(), markers.end(), [](const Marker& a, const Marker& b) { return a.ms < b.ms; });
}

// Anything whose status can be read, a dangling symbolic link included.
bool entry_exists(const fs::path& path) {
    std::error_code ec;
    // The last link is not followed, so create and move_all_to count a name held by a dangling
    // link as taken.
    fs::file_status st = fs::symlink_status(path, ec);
    return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

// Links are followed here, unlike in entry_exists: a meeting.json that is a link to a regular file
// counts. A path that can't be examined reads as false, not as an error.
bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// A path's components; the empty one a trailing separator leaves does not count.
std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> out;
    for (const fs::path& part : path) {
        if (!part.empty()) out.push_back(part.string());
    }
    return out;
}

// Compares whole components rather than text, so /lib/m10 is not inside /lib/m1, while /lib/m1/x
// and /lib/m1 itself are. The size test must come first, because std::equal reads folder.size()
// elements from path.
bool same_or_inside(const std::vector<std::string>& path, const std::vector<std::string>& folder) {
    return path.size() >= folder.size() && std::equal(folder.begin(), folder.end(), path.begin());
}

// The operating system's resolution of the path, or its absolute lexical form when that fails.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (!ec) return canonical;
    fs::path absolute = fs::absolute(path, ec);
    return (ec ? path : absolute).lexically_normal();
}

// The folder name is the id every operation finds the meeting by, so it is also the id the
// record carries, whatever a copied meeting.json says.
// A path argument holding a NUL byte would be cut short by every system call.
std::expected<void, Error> check_path(const fs::path& path) {
    if (auto p = files::path_from_text(path.native()); !p) return std::unexpected(io(p.error()));
    return {};
}

std::expected<Meeting, Error> read_meeting(const fs::path& folder, std::string_view id) {
    auto value = read_json(folder / "meeting.json");
    if (!value) return std::unexpected(value.error());
    auto meeting = meeting_from_json(*value);
    if (!meeting) return std::unexpected(json(meeting.error()));
    // The file must still contain an id, since meeting_from_json requires one, but its value is
    // dropped here.
    meeting->id = std::string(id);
    return std::move(*meeting);
}

std::expected<std::string, Error> read_note(const fs::path& folder) {
    auto note = files::read_text(folder / "note.md");
    if (note) return std::move(*note);
    // Only absence means an empty note. Any other failure is passed on, so rewrite_note never
    // computes a new text from a note it could not read.
    if (files::is_not_found(note.error())) return std::string();
    return std::unexpected(io(note.error()));
}

std::expected<void, Error> write_note(const fs::path& folder, std::string_view text) {
    if (auto w = files::write_atomic(folder / "note.md", text); !w) return std::unexpected(io(w.error()));
    return {};
}

}  // namespace

std::uint64_t Meeting::duration_ms() const {
    std::uint64_t longest = 0;
    // Takes the maximum, not the sum: tracks of 5000 and 7000 ms give 7000.
    for (const AudioTrack& t : audio) longest = std::max(longest, t.duration_ms);
    return longest;
}

// The visitor needs one overload for each alternative of Error::value. A new alternative without
// its own overload does not compile.
std::string Error::text() const {
    struct Visitor {
        std::string operator()(const NotFound& e) const { return fmt::format("встреча «{}» не найдена", e.id); }
        std::string operator()(const EmptyTitle&) const { return "название не может быть пустым"; }
        std::string operator()(const Io& e) const { return fmt::format("файл встречи: {}", e.error.message); }
        std::string operator()(const Json& e) const { return fmt::format("файл встречи повреждён: {}", e.message); }
    };
    return std::visit(Visitor{}, value);
}

nlohmann::ordered_json to_json(const AudioTrack& track) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["file"] = track.file;
    j["speaker"] = transcript::to_json(track.speaker);
    j["duration_ms"] = track.duration_ms;
    return j;
}

nlohmann::ordered_json to_json(const Marker& marker) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["ms"] = marker.ms;
    j["text"] = marker.text;
    return j;
}

// An ordered_json keeps insertion order, so the order of the assignments below is the order of the
// keys in meeting.json.
nlohmann::ordered_json to_json(const Meeting& meeting) {
    nlohmann::ordered_json audio = nlohmann::ordered_json::array();
    for (const AudioTrack& t : meeting.audio) audio.push_back(to_json(t));
    nlohmann::ordered_json markers = nlohmann::ordered_json::array();
    for (const Marker& m : meeting.markers) markers.push_back(to_json(m));
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = meeting.id;
    j["title"] = meeting.title;
    j["created_at"] = datetime::to_rfc3339(meeting.created_at);
    j["updated_at"] = datetime::to_rfc3339(meeting.updated_at);
    j["audio"] = std::move(audio);
    j["recording"] = meeting.recording;
    // A meeting not yet transcribed gets an explicit null, which meeting_from_json reads the same
    // way as a missing key.
    j["transcribed_at"] = meeting.transcribed_at ? nlohmann::ordered_json(datetime::to_rfc3339(*meeting.transcribed_at))
                                                 : nlohmann::ordered_json(nullptr);
    j["markers"] = std::move(markers);
    return j;
}

nlohmann::ordered_json to_json(const MeetingDetail& detail) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["meeting"] = to_json(detail.meeting);
    j["note"] = detail.note;
    j["voices"] = detail.voices;
    return j;
}

// All three keys are required, and the first one that is missing or malformed decides the error.
std::expected<AudioTrack, strict_json::Error> track_from_json(const strict_json::Value& value) {
    auto record = strict_json::Record::open(value, "struct AudioTrack");
    if (!record) return std::unexpected(record.error());
    AudioTrack out;
    auto file = record->require("file", strict_json::to_string);
    if (!file) return std::unexpected(file.error());
    out.file = std::move(*file);
    auto speaker = record->require("speaker", transcript::speaker_from_json);
    if (!speaker) return std::unexpected(speaker.error());
    out.speaker = *speaker;
    auto duration = record->require("duration_ms", strict_json::to_u64);
    if (!duration) return std::unexpected(duration.error());
    out.duration_ms = *duration;
    return out;
}

std::expected<Marker, strict_json::Error> marker_from_json(const strict_json::Value& value) {
    auto record = strict_json::Record::open(value, "struct Marker");
    if (!record) return std::unexpected(record.error());
    Marker out;
    auto ms = record->require("ms", strict_json::to_u64);
    if (!ms) return std::unexpected(ms.error());
    out.ms = *ms;
    // A marker without a text key is valid and gets an empty text; a value that to_string refuses
    // fails the whole marker.
    if (const strict_json::Value* text = record->find("text")) {
        auto t = strict_json::to_string(*text);
        if (!t) return std::unexpected(t.error());
        out.text = std::move(*t);
    }
    return out;
}

std::expected<std::vector<Marker>, strict_json::Error> markers_from_json(const strict_json::Value& value) {
    return to_list<Marker>(value, marker_from_json);
}

// The keys read with require must be present, while recording, transcribed_at and markers may be
// missing and then keep the defaults of Meeting. A new key should be read with find as well: files
// already on disk lack it, and a file that fails here disappears from Store::list.
std::expected<Meeting, strict_json::Error> meeting_from_json(const strict_json::Value& value) {
    auto record = strict_json::Record::open(value, "struct Meeting");
    if (!record) return std::unexpected(record.error());
    Meeting out;
    auto id = record->require("id", strict_json::to_string);
    if (!id) return std::unexpected(id.error());
    out.id = std::move(*id);
    auto title = record->require("title", strict_json::to_string);
    if (!title) return std::unexpected(title.error());
    out.title = std::move(*title);
    auto created = record->require("created_at", date_time("created_at"));
    if (!created) return std::unexpected(created.error());
    out.created_at = *created;
    auto updated = record->require("updated_at", date_time("updated_at"));
    if (!updated) return std::unexpected(updated.error());
    out.updated_at = *updated;
    auto audio = record->require("audio", [](const strict_json::Value& v) { return to_list<AudioTrack>(v, track_from_json); });
    if (!audio) return std::unexpected(audio.error());
    out.audio = std::move(*audio);
    if (const strict_json::Value* recording = record->find("recording")) {
        auto r = strict_json::to_bool(*recording);
        if (!r) return std::unexpected(r.error());
        out.recording = *r;
    }
    // Null must be tested before decoding, because date_time accepts nothing but a string and
    // would reject the null that to_json writes.
    if (const strict_json::Value* at = record->find("transcribed_at"); at && at->kind != strict_json::Kind::Null) {
        auto t = date_time("transcribed_at")(*at);
        if (!t) return std::unexpected(t.error());
        out.transcribed_at = *t;
    }
    if (const strict_json::Value* markers = record->find("markers")) {
        auto m = markers_from_json(*markers);
        if (!m) return std::unexpected(m.error());
        out.markers = std::move(*m);
    }
    return out;
}

std::expected<Meeting, strict_json::Error> parse_meeting(std::string_view text) {
    auto value = strict_json::parse(text);
    if (!value) return std::unexpected(value.error());
    return meeting_from_json(*value);
}

std::expected<void, Error> write_json(const fs::path& path, const nlohmann::ordered_json& value) {
    std::string text;
    // The text is built completely before the disk is touched, so a value that can't be serialised
    // becomes a Json error and the file at path stays as it was.
    try {
        text = strict_json::pretty(value);
    } catch (const std::exception& e) {
        return std::unexpected(Error{Error::Json{e.what()}});
    }
    if (auto w = files::write_atomic(path, text); !w) return std::unexpected(io(w.error()));
    return {};
}

std::expected<strict_json::Value, Error> read_json(const fs::path& path) {
    auto text = files::read_text(path);
    if (!text) return std::unexpected(io(text.error()));
    auto value = strict_json::parse(*text);
    if (!value) return std::unexpected(json(value.error()));
    return std::move(*value);
}

// Works byte by byte and replaces only ASCII bytes and the two-byte C1 controls, so other UTF-8
// sequences pass through whole. For example "..a:b. " becomes "..a_b. ", and trimming from index 2
// to index 4 leaves "a_b".
std::string sanitize_file_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        // U+0080..U+009F are the two bytes C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F &&
            static_cast<unsigned char>(name[i + 1]) >= 0x80) {
            out += '_';
            // Both bytes of the control character are consumed, so it yields one underscore, and
            // no stray continuation byte is left to break the UTF-8.
            ++i;
        } else if (c < 0x20 || c == 0x7F || std::string_view("<>:/\\|?*\"").find(static_cast<char>(c)) != std::string_view::npos) {
            out += '_';
        } else {
            out += static_cast<char>(c);
        }
    }
    std::size_t first = out.find_first_not_of(". ");
    if (first == std::string::npos) return "audio";
    std::size_t last = out.find_last_not_of(". ");
    return out.substr(first, last - first + 1);
}

namespace {

// What one copy made, so that a failure can take it back.
struct Made {
    std::vector<fs::path> files;
    std::vector<fs::path> folders;  // parents before their children

    // Files go first because rmdir removes only empty folders, and the folders go in reverse so
    // that children precede their parents. Errors are ignored: a folder that holds anything else
    // simply stays.
    void undo() const {
        for (const fs::path& f : files) ::unlink(f.c_str());
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) ::rmdir(it->c_str());
    }
};

// The folder with all missing parents, each one it makes noted.
std::expected<void, files::Error> make_folders(const fs::path& folder, Made& made) {
    // The missing folders must be collected before create_directories runs, since afterwards they
    // can't be told from those that were there already. For /x/y/z with only /x present, this
    // holds /x/y/z and then /x/y.
    std::vector<fs::path> missing;  // deepest first
    fs::path p = folder.lexically_normal();
    // A trailing separator leaves an empty last component, so "a/b/" is first cut to "a/b";
    // otherwise the same folder would be visited twice.
    if (!p.has_filename()) p = p.parent_path();
    for (; !p.empty() && !entry_exists(p); p = p.parent_path()) {
        missing.push_back(p);
        // The root is its own parent, so without this stop the walk would never end if even the
        // root could not be examined.
        if (p == p.parent_path()) break;
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Runs before ec is checked, so that folders made by a call that failed halfway are noted too.
    // The reverse walk puts parents first, the order that Made::undo relies on.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (entry_exists(*it)) made.folders.push_back(*it);
    if (ec) return std::unexpected(files::from_code(ec));
    return {};
}

// Each file is synced as it is copied and each folder once its entries are, so that the copy
// is on disk before the caller deletes anything of the source.
std::expected<void, files::Error> copy_tree(const fs::path& source, const fs::path& destination, Made& made) {
    if (auto made_here = make_folders(destination, made); !made_here) return made_here;
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    if (ec) return std::unexpected(files::from_code(ec));
    // When increment fails it sets ec and turns the iterator into the end iterator. The loop then
    // ends as if finished, and only the check after it tells a broken listing from a complete one.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        fs::path target = destination / it->path().filename();
        // Looks at the entry itself and not at a link's target, so a link to a folder is never
        // descended into and a cycle of links can't make the recursion endless.
        fs::file_status own = it->symlink_status(ec);
        if (ec) return std::unexpected(files::from_code(ec));
        if (fs::is_directory(own)) {
            if (auto copied = copy_tree(it->path(), target, made); !copied) return copied;
        } else {
            auto copied = files::copy_file(it->path(), target, true);
            if (!copied) return copied;
            // Noted only once the copy has succeeded; target must not be used after this move.
            made.files.push_back(std::move(target));
        }
    }
    if (ec) return std::unexpected(files::from_code(ec));
    return files::sync_folder(destination);
}

}  // namespace

std::expected<void, files::Error> copy_dir(const fs::path& source, const fs::path& destination) {
    Made made;
    auto copied = copy_tree(source, destination, made);
    // The destination's own entry in its parent is part of the copy too.
    if (copied) {
        // Finds the parent by text: "lib/m1/" is cut to "lib/m1" and then to "lib". A bare name
        // such as "m1" has an empty parent, which stands for the current folder and is synced as
        // ".".
        fs::path parent = destination.lexically_normal();
        if (!parent.has_filename()) parent = parent.parent_path();
        parent = parent.parent_path();
        copied = files::sync_folder(parent.empty() ? fs::path(".") : parent);
    }
    // Also reached when only the sync of the parent failed: a copy that may not be durable is
    // taken back rather than reported as half done.
    if (!copied) made.undo();
    return copied;
}

namespace {

// Kept in the old root while a move runs: the new root's resolved path. A crash leaves it
// behind for the next start to settle the meetings that reached the new root.
constexpr const char* kMoveJournal = ".moving-to";

// A meeting is copied below the new root under this name and renamed into place once it is
// whole on disk. It is no id, so it is never listed; it is never moved or taken for a clash.
std::string copy_in_progress(std::string_view name) { return fmt::format(".{}.moving", name); }
bool is_copy_in_progress(std::string_view name) {
    return name.size() > std::string_view("..moving").size() && name.front() == '.' && name.ends_with(".moving");
}

bool is_link(const fs::path& path) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec));
}

std::expected<void, files::Error> unlink_entry(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(files::from_errno(errno));
    return files::sync_folder(path.parent_path());
}

// Removes a meeting folder whose copy is in place elsewhere. A link goes as a link: nothing is
// deleted through it. A folder loses its meeting.json first, so that a crash half way leaves
// no listed meeting with files missing.
std::expected<void, files::Error> remove_moved(const fs::path& folder) {
    if (is_link(folder)) return unlink_entry(folder);
    if (::unlink((folder / "meeting.json").c_str()) != 0 && errno != ENOENT)
        return std::unexpected(files::from_errno(errno));
    if (auto synced = files::sync_folder(folder); !synced) return synced;
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) return std::unexpected(files::from_code(ec));
    return {};
}

// The copies a crash cut short below the new root: those of an id, or of a meeting about to
// move. Other entries of the folder the user chose are left alone, whatever their names.
std::expected<void, files::Error> remove_copies_in_progress(const fs::path& root, const std::vector<std::string>& names) {
    std::error_code ec;
    std::vector<fs::path> leftovers;
    for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (!is_copy_in_progress(entry)) continue;
        const std::string_view of = std::string_view(entry).substr(1, entry.size() - 1 - std::string_view(".moving").size());
        if (is_valid_id(of) || std::find(names.begin(), names.end(), of) != names.end()) leftovers.push_back(it->path());
    }
    if (ec) return std::unexpected(files::from_code(ec));
    for (const fs::path& leftover : leftovers) {
        fs::remove_all(leftover, ec);
        if (ec) return std::unexpected(files::from_code(ec));
    }
    return {};
}

// Puts `made` (a whole copy, or a link) in place as new_root/name, then removes the source.
std::expected<void, files::Error> install(const fs::path& made, const fs::path& source, const fs::path& new_root,
                                          const std::string& name) {
    const fs::path to = new_root / name;
    std::error_code ec;
    if (::rename(made.c_str(), to.c_str()) != 0) {
        auto failed = files::from_errno(errno);
        fs::remove_all(made, ec);
        return std::unexpected(failed);
    }
    // Should the source stay listed, the copy goes again: one library holds the meeting.
    auto unlisted = files::sync_folder(new_root);
    if (unlisted && !is_link(source) && ::unlink((source / "meeting.json").c_str()) != 0)
        unlisted = std::unexpected(files::from_errno(errno));
    if (!unlisted) {
        fs::remove_all(to, ec);
        return unlisted;
    }
    return remove_moved(source);
}

// One meeting to the new root: a rename on one device. Otherwise a copy under a temporary
// name, synced, then renamed into place before the source goes; a linked meeting folder moves
// as a link to the same folder.
std::expected<void, files::Error> move_meeting(const fs::path& from, const fs::path& new_root, const std::string& name) {
    const fs::path temporary = new_root / copy_in_progress(name);
    std::error_code ec;
    if (is_link(from)) {
        // Made absolute: a relative target would name another folder from the new root.
        fs::path target = fs::canonical(from, ec);
        if (ec) return std::unexpected(files::from_code(ec));
        fs::create_directory_symlink(target, temporary, ec);
        if (ec) return std::unexpected(files::from_code(ec));
        return install(temporary, from, new_root, name);
    }
    const fs::path to = new_root / name;
    if (std::rename(from.c_str(), to.c_str()) == 0) return {};
    const int err = errno;
    if (err != EXDEV) return std::unexpected(files::from_errno(err));
    if (auto copied = copy_dir(from, temporary); !copied) return copied;
    return install(temporary, from, new_root, name);
}

// After a move from this root was cut short: every entry whose meeting is in place in the
// journal's root is removed here (it was about to be), so each meeting is listed once.
std::expected<void, files::Error> settle_interrupted_move(const fs::path& root) {
    const fs::path journal = root / kMoveJournal;
    auto noted = files::read_all(journal);
    if (!noted) return files::is_not_found(noted.error()) ? std::expected<void, files::Error>() : std::unexpected(noted.error());
    const fs::path target(*noted);
    std::error_code ec;
    std::vector<fs::path> moved;
    // Only ever written absolute; anything else names no folder to compare with.
    if (!target.is_absolute()) return unlink_entry(journal);
    for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path name = it->path().filename();
        if (name == kMoveJournal || !is_file(target / name / "meeting.json")) continue;
        // The new root's entry may lead back here; then it is no copy.
        std::error_code same_ec;
        if (!is_link(it->path()) && fs::equivalent(it->path(), target / name, same_ec)) continue;
        moved.push_back(it->path());
    }
    if (ec) return std::unexpected(files::from_code(ec));
    for (const fs::path& folder : moved)
        if (auto removed = remove_moved(folder); !removed) return removed;
    return unlink_entry(journal);
}

}  // namespace

// With neither separators nor dots allowed, root_ / id is always a direct child of the root.
// Store::dir relies on this before it touches the disk.
bool is_valid_id(std::string_view id) {
    return !id.empty() && id.size() <= 32 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

std::expected<fs::path, Error> Store::dir(std::string_view id) const {
    if (!is_valid_id(id)) return std::unexpected(not_found(id));
    fs::path folder = root_ / id;
    // meeting.json is what makes a folder a meeting, so a folder without it is reported as not
    // found even though it exists.
    if (!is_file(folder / "meeting.json")) return std::unexpected(not_found(id));
    return folder;
}

std::expected<Meeting, Error> Store::modify_locked(const fs::path& folder, std::string_view id, const Change& change) {
    auto meeting = read_meeting(folder, id);
    if (!meeting) return meeting;
    change(*meeting);
    // Set after the callback, so no change can leave its own value in updated_at.
    meeting->updated_at = datetime::now();
    if (auto w = write_json(folder / "meeting.json", to_json(*meeting)); !w) return std::unexpected(w.error());
    return meeting;
}

std::expected<Meeting, Error> Store::modify(std::string_view id, const Change& change) {
    // Held from the lookup to the write. Two changes at once would otherwise both start from the
    // same old file, and the later write would drop the earlier change. The mutex is not
    // recursive, so a callback must not call a Store method that locks.
    std::lock_guard guard(lock_);
    auto folder = dir(id);
    if (!folder) return std::unexpected(folder.error());
    return modify_locked(*folder, id, change);
}

std::expected<Meeting, Error> Store::create(std::string_view title, const datetime::LocalDateTime& now) {
    std::string trimmed(text::trim(title));
    if (trimmed.empty()) return std::unexpected(Error{Error::EmptyTitle{}});
    std::lock_guard guard(lock_);
    const std::string base = datetime::format_local(now, "%Y%m%d-%H%M%S");
    std::string candidate = base;
    // The first meeting of a second gets the bare time as its id, such as 20240131-093000, and the
    // next ones get 20240131-093000-2, then -3. Any entry of that name counts as taken, even a
    // folder without a meeting.json. The longest result, 15 + 1 + 10 characters, stays within the
    // 32 that is_valid_id allows.
    for (std::int32_t n = 1; entry_exists(root_ / candidate);) {
        // Stops before ++n could overflow the signed counter.
        if (n == INT32_MAX) return std::unexpected(io(files::make(std::errc::file_exists, "нет свободного имени для встречи")));
        ++n;
        candidate = fmt::format("{}-{}", base, n);
    }
    const fs::path folder = root_ / candidate;
    std::error_code ec;
    // Creates the library root too if it does not exist yet.
    fs::create_directories(folder / "audio", ec);
    if (ec) return std::unexpected(io(ec));
    Meeting meeting;
    meeting.id = candidate;
    meeting.title = std::move(trimmed);
    meeting.created_at = now;
    meeting.updated_at = now;
    if (auto w = write_note(folder, ""); !w) return std::unexpected(w.error());
    // Written last on purpose: until this file exists, dir and list don't see the folder, so a
    // creation cut short never shows up as a meeting without its note or audio folder.
    if (auto w = write_json(folder / "meeting.json", to_json(meeting)); !w) return std::unexpected(w.error());
    return meeting;
}

std::expected<std::vector<Meeting>, Error> Store::list() const {
    std::vector<Meeting> out;
    std::error_code ec;
    fs::directory_iterator it(root_, ec);
    // A root that does not exist yet is an empty library, not a failure; create makes it on first
    // use.
    if (ec == std::errc::no_such_file_or_directory) return out;
    if (ec) return std::unexpected(io(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        // A folder whose name is no id can't be opened by any operation, so it is no meeting.
        if (!is_valid_id(name)) continue;
        if (!is_file(it->path() / "meeting.json")) continue;
        // A meeting that fails to read is left out without an error, so that one damaged file does
        // not hide the rest of the library.
        auto meeting = read_meeting(it->path(), name);
        if (meeting) out.push_back(std::move(*meeting));
    }
    // Set when the listing itself broke off; returning what was gathered so far would make the
    // missing meetings look deleted.
    if (ec) return std::unexpected(io(ec));
    // Meetings created at the same time fall back to the id in descending order, so
    // 20240131-093000-2 comes before 20240131-093000.
    std::stable_sort(out.begin(), out.end(), [](const Meeting& a, const Meeting& b) {
        if (a.created_at != b.created_at) return a.created_at > b.created_at;
        return a.id > b.id;
    });
    return out;
}

std::expected<MeetingDetail, Error> Store::get(std::string_view id) const {
    auto folder = dir(id);
    if (!folder) return std::unexpected(folder.error());
    auto meeting = read_meeting(*folder, id);
    if (!meeting) return std::unexpected(meeting.error());
    // Only a missing note is empty: an unreadable one shown as empty would be overwritten by
    // the next save.
    auto note = read_note(*folder);
    if (!note) return std::unexpected(note.error());
    // The voices flag tells only that the file exists. Its content is first parsed in load_voices,
    // which can still fail.
    return MeetingDetail{std::move(*meeting), std::move(*note), is_file(*folder / "voices.json")};
}

std::expected<Meeting, Error> Store::rename(std::string_view id, std::string_view title) {
    std::string trimmed(text::trim(title));
    if (trimmed.empty()) return std::unexpected(Error{Error::EmptyTitle{}});
    return modify(id, [&](Meeting& m) { m.title = std::move(trimmed); });
}

std::expected<void, Error> Store::delete_meeting(std::string_view id) {
    // Keeps a concurrent change from writing meeting.json or note.md back into the folder while it
    // is being removed.
    std::lock_guard guard(lock_);
    auto folder = dir(id);
    if (!folder) return std::unexpected(folder.error());
    std::error_code ec;
    fs::remove_all(*folder, ec);
    if (ec) return std::unexpected(io(ec));
    return {};
}

std::expected<Meeting, Error> Store::save_note(std::string_view id, std::string_view text) {
    std::lock_guard guard(lock_);
    auto folder = dir(id);
    if (!folder) return std::unexpected(folder.error());
    if (auto w = write_note(*folder, text); !w) return std::unexpected(w.error());
    // The empty change serves to renew updated_at. modify would deadlock here, as the lock is
    // already held.
    return modify_locked(*folder, id, [](Meeting&) {});
}

std::expected<Meeting, Error> Store::add_marker(std::string_view id, const Marker& marker) {
    return modify(id, [&](Meeting& m) {
        m.markers.push_back(marker);
        sort_markers(m.markers);
    });
}

std::expected<Meeting, Error> Store::set_markers(std::string_view id, std::vector<Marker> markers) {
    // The trimmed and shortened result is a view into m.text itself, so it is copied into a new
    // string before the assignment replaces what it points to.
    for (Marker& m : markers) m.text = std::string(text::first_scalars(text::trim(m.text), kMarkerTextLimit));
    sort_markers(markers);
    return modify(id, [&](Meeting& m) { m.markers = std::move(markers); });
}

// The given tracks replace the whole list rather than extend it. Tracks stored along with
// recording = true are what recover_interrupted later uses to find the files of a recording that
// was cut off.
std::expected<Meeting, Error> Store::set_recording(std::string_view id, bool recording, std::vector<AudioTrack> tracks) {
    return modify(id, [&](Meeting& m) {
        m.recording = recording;
        m.audio = std::move(tracks);
    });
}

std::expected<Meeting, Error> Store::mark_transcribed(std::string_view id, const datetime::LocalDateTime& at) {
    return modify(id, [&](Meeting& m) { m.transcribed_at = at; });
}

std::expected<std::string, Error> Store::rewrite_note(std::string_view id,
                                                      const std::function<std::string(std::string_view)>& compute) {
    std::lock_guard guard(lock_);
    auto folder = dir(id);
    if (!folder) return std::unexpected(folder.error());
    // An unreadable note fails here rather than being replaced by one built from nothing.
    auto note = read_note(*folder);
    if (!note) return std::unexpected(note.error());
    // Runs with the lock held, so that no other locked edit can come between reading the note and
    // writing it; compute must therefore not call back into a locking method.
    std::string updated = compute(*note);
    if (auto w = write_note(*folder, updated); !w) return std::unexpected(w.error());
    if (auto m = modify_locked(*folder, id, [](Meeting&) {}); !m) return std::unexpected(m.error());
    return updated;
}

std::expected<std::string, Error> Store::upsert_section(std::string_view id, std::string_view heading,
                                                        std::string_view body) {
    return rewrite_note(id, [&](std::string_view note) { return notes::upsert(note, heading, body); });
}

std::expected<std::string, Error> Store::remove_section(std::string_view id, std::string_view heading) {
    return rewrite_note(id, [&](std::string_view note) { return notes::remove(note, heading); });
}

std::expected<Meeting, Error> Store::attach_audio_file(std::string_view id, const fs::path& source,
                                                       std::uint64_t duration_ms) {
    if (auto checked = check_path(source); !checked) return std::unexpected(checked.error());
    std::string last = source.filename().string();
    // The result contains no separator, is neither empty nor made of dots alone, and has its
    // control bytes replaced, so it passes the name checks of audio_path. A source without a
    // usable last component is stored as "audio".
    std::string name = !last.empty() && text::is_valid_utf8(last) ? sanitize_file_name(last) : "audio";
    // Also checks the id, so an unknown meeting fails before any byte is copied. The copy runs
    // outside the lock, and a long one does not hold up other changes; the track is recorded only
    // after it succeeded.
    auto destination = audio_path(id, name);
    if (!destination) return std::unexpected(destination.error());
    // Without replace a file of that name already in audio/ fails the copy, so no track file
    // is replaced and no two tracks name one file.
    if (auto copied = files::copy_file(source, *destination); !copied) return std::unexpected(io(copied.error()));
    return modify(id, [&](Meeting& m) { m.audio.push_back(AudioTrack{name, transcript::Speaker::unknown(), duration_ms}); });
}

std::expected<fs::path, Error> Store::audio_path(std::string_view id, std::string_view file) const {
    // Confines the result to the meeting's own audio folder, since the name may come from a
    // meeting.json. Whether the file exists is not checked: attach_audio_file asks for the path of
    // a file that is yet to be made.
    if (file.empty() || file == "." || file == ".." || file.find_first_of("/\\") != std::string_view::npos)
        return std::unexpected(not_found(file));
    auto name = files::path_from_text(file);
    if (!name) return std::unexpected(not_found(file));
    auto folder = dir(id);
    if (!folder) return std::unexpected(folder.error());
    return *folder / "audio" / *name;
}

std::expected<std::vector<std::string>, Error> Store::recover_interrupted() {
    std::expected<void, files::Error> settled;
    {
        std::lock_guard guard(lock_);
        settled = settle_interrupted_move(root_);
    }
    auto listed = list();
    if (!listed) return std::unexpected(listed.error());
    std::vector<std::string> repaired;
    for (const Meeting& meeting : *listed) {
        if (!meeting.recording) continue;
        auto m = modify(meeting.id, [this](Meeting& m) {
            m.recording = false;
            // The recorder rewrites a track's header only every few seconds, so a cut-off
            // track's header names less than the file holds; the length stored when the
            // recording started is 0.
            for (AudioTrack& track : m.audio) {
                auto path = audio_path(m.id, track.file);
                if (!path) continue;
                // A missing track, or a file of any other form, stays as it is.
                if (auto samples = pcm::repair_header(*path)) track.duration_ms = *samples / kSamplesPerMs;
            }
        });
        if (!m) return std::unexpected(m.error());
        repaired.push_back(meeting.id);
    }
    if (!settled) return std::unexpected(io(settled.error()));
    return repaired;
}

std::expected<speakers::Voices, Error> Store::load_voices(std::string_view id) const {
    auto folder = dir(id);
    if (!folder) return std::unexpected(folder.error());
    // A missing voices.json is an Io error here, not an empty result; MeetingDetail::voices tells
    // beforehand whether there is one.
    auto text = files::read_text(*folder / "voices.json");
    if (!text) return std::unexpected(io(text.error()));
    auto voices = speakers::parse_voices(*text);
    if (!voices) return std::unexpected(json(voices.error()));
    return std::move(*voices);
}

// Leaves meeting.json alone, so updated_at does not change.
std::expected<void, Error> Store::save_voices(std::string_view id, const speakers::Voices& voices) const {
    auto folder = dir(id);
    if (!folder) return std::unexpected(folder.error());
    return write_json(*folder / "voices.json", speakers::to_json(voices));
}

std::expected<std::size_t, Error> Store::move_all_to(const fs::path& new_root) {
    if (auto checked = check_path(new_root); !checked) return std::unexpected(checked.error());
    std::lock_guard guard(lock_);
    if (auto settled = settle_interrupted_move(root_); !settled) return std::unexpected(io(settled.error()));
    std::error_code ec;
    std::vector<std::string> names;
    fs::directory_iterator it(root_, ec);
    const bool old_root_missing = ec == std::errc::no_such_file_or_directory;
    if (ec && !old_root_missing) return std::unexpected(io(ec));
    if (!old_root_missing) {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (!text::is_valid_utf8(name) || is_copy_in_progress(name) || !is_file(it->path() / "meeting.json")) continue;
            names.push_back(std::move(name));
        }
        if (ec) return std::unexpected(io(ec));
    }

    // A root inside a meeting folder would be moved along with it (or, across devices, copied
    // into itself until the disk is full). Refused before anything is made, so that the
    // refusal leaves no new folder inside that meeting. The part of the new root that exists
    // is resolved, links included; the rest is taken as written.
    fs::path target_path = fs::weakly_canonical(new_root, ec);
    if (ec) target_path = resolved(new_root);
    const std::vector<std::string> target = components(target_path);
    for (const std::string& name : names) {
        if (same_or_inside(target, components(resolved(root_ / name))))
            return std::unexpected(io(files::make(
                std::errc::invalid_argument,
                fmt::format("новая папка лежит внутри встречи «{}» — выбери другую папку", name))));
    }

    fs::create_directories(new_root, ec);
    if (ec) return std::unexpected(io(ec));

    std::error_code old_ec, new_ec;
    const fs::path old_canonical = fs::canonical(root_, old_ec);
    const fs::path new_canonical = fs::canonical(new_root, new_ec);
    const bool same = !old_ec && !new_ec ? components(old_canonical) == components(new_canonical)
                                         : components(root_) == components(new_root);
    if (same || old_root_missing) return 0;

    for (const std::string& name : names) {
        if (entry_exists(new_root / name))
            return std::unexpected(io(files::make(
                std::errc::file_exists, fmt::format("в новой папке уже есть запись «{}» — выбери пустую папку", name))));
    }
    if (names.empty()) return 0;

    // Copies cut short by a crash: never the only copy of a meeting, since the source is
    // deleted only after its copy is in place.
    if (auto removed = remove_copies_in_progress(new_root, names); !removed) return std::unexpected(io(removed.error()));
    const fs::path journal = root_ / kMoveJournal;
    const fs::path noted_root = new_ec ? resolved(new_root) : new_canonical;
    if (auto noted = files::write_atomic(journal, noted_root.native()); !noted) return std::unexpected(io(noted.error()));
    // Every way out but a crash leaves each meeting in one library only, so the journal goes.
    struct Forget {
        const fs::path& journal;
        ~Forget() {
            if (::unlink(journal.c_str()) == 0) (void)files::sync_folder(journal.parent_path());
        }
    } forget{journal};

    for (const std::string& name : names) {
        if (auto moved = move_meeting(root_ / name, new_root, name); !moved) return std::unexpected(io(moved.error()));
    }
    return names.size();
}

}  // namespace meetings
