/*
 * Exercises moving a library of meetings to a new root, through Store::move_all_to,
 * recover_interrupted and copy_dir, on real folders and where possible across two devices. A
 * typical test builds a Library in a temporary folder, calls the move, then checks both roots from
 * the disk: the returned count, the folders still holding a meeting.json, and the contents of the
 * files. Refused moves must leave the old library whole, and the tests for them also look for
 * stray entries in the target. The cases for interrupted moves build by hand the folders and the
 * journal that a crash would leave, then run a move or a recovery over them.
 */
#include "core/meetings.hpp"

#include <cstdlib>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using meetings::Error;
using meetings::Meeting;
using meetings::Store;
using testing::HasSubstr;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The success branch comes first because error() may not be called on an expected that holds a
// value. This lets a test stream the result after an assertion without checking it again.
template <class T>
std::string error_text(const std::expected<T, Error>& result) {
    return result ? std::string("(no error)") : result.error().text();
}

// Returns 0 when the path can't be examined, so callers comparing devices test for 0 separately: a
// failed stat would otherwise look like a device different from any real one.
dev_t device_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_dev;
}

// The meeting folders below a root, in the order the folder listing gives them.
std::vector<std::string> meeting_names(const fs::path& root) {
    // With the error code, a root that is missing or can't be opened gives an empty list instead
    // of an exception. The check of meeting.json follows links, so a linked meeting folder counts
    // too, and so does a folder with a dot name such as a leftover copy.
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec))
        if (fs::is_regular_file(entry.path() / "meeting.json")) out.push_back(entry.path().filename().string());
    return out;
}

// Takes its argument by value, so the caller's list keeps its order. Folder listings come in no
// fixed order, and comparisons of ids go through this when there can be more than one.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// A library of meetings with a recorded track, a note and a nested folder each.
struct Library {
    // Must stay declared before store: members are initialised in declaration order, and store is
    // built from this one.
    fs::path root;
    Store store{root};
    std::vector<std::string> ids;

    // Reports failures with EXPECT because the fatal ASSERT macros return a value expression,
    // which a constructor can't do. A meeting that failed to be created is skipped, so ids names
    // just those that exist.
    explicit Library(fs::path r, int meetings) : root(std::move(r)) {
        for (int i = 0; i < meetings; ++i) {
            // The time grows by one for each meeting, so no two are created with the same start.
            auto m = store.create("встреча", datetime::local(1'741'933'805 + i, 0));
            EXPECT_TRUE(m) << error_text(m);
            if (!m) continue;
            ids.push_back(m->id);
            write_file(root / m->id / "audio" / "me.wav", "RIFF" + m->id);
            fs::create_directories(root / m->id / "audio" / "nested");
            // Sits two levels below the meeting folder, so a copy that handled only the top levels
            // would be noticed.
            write_file(root / m->id / "audio" / "nested" / "deep.bin", std::string(100'000, 'x'));
            EXPECT_TRUE(store.save_note(m->id, "## note of " + m->id + "\n"));
        }
    }

    // Every meeting is whole below `where`.
    void expect_whole_in(const fs::path& where) const {
        for (const std::string& id : ids) {
            EXPECT_EQ(read_file(where / id / "audio" / "me.wav"), "RIFF" + id);
            EXPECT_EQ(read_file(where / id / "audio" / "nested" / "deep.bin"), std::string(100'000, 'x'));
            EXPECT_EQ(read_file(where / id / "note.md"), "## note of " + id + "\n");
        }
        // A fresh Store reads the library from disk, independent of anything the moving store may
        // hold. Comparing the complete lists also catches an extra meeting, which the file checks
        // above would miss.
        Store moved{where};
        auto listed = moved.list();
        ASSERT_TRUE(listed) << error_text(listed);
        std::vector<std::string> got;
        for (const Meeting& m : *listed) got.push_back(m.id);
        EXPECT_EQ(sorted(got), sorted(ids));
    }
};

TEST(Relocation, SameRootMovesNothing) {
    TempDir tmp;
    Library lib(tmp / "lib", 2);
    fs::create_directory_symlink(lib.root, tmp / "link");
    // Four spellings of one folder: the plain path, a trailing slash, a link to it, and the link
    // with a trailing slash. A comparison of path text alone would take the last three for new
    // roots.
    for (const fs::path& same : {lib.root, fs::path(lib.root.string() + "/"), tmp / "link", tmp / "link" / ""}) {
        auto moved = lib.store.move_all_to(same);
        ASSERT_TRUE(moved) << same << ": " << error_text(moved);
        EXPECT_EQ(*moved, 0u) << same;
        EXPECT_EQ(sorted(meeting_names(lib.root)), sorted(lib.ids));
    }
}

TEST(Relocation, MissingOrEmptyLibraryMovesNothingButMakesTheNewRoot) {
    TempDir tmp;
    Store missing{tmp / "nowhere"};
    auto moved = missing.move_all_to(tmp / "new" / "deep");
    ASSERT_TRUE(moved) << error_text(moved);
    EXPECT_EQ(*moved, 0u);
    EXPECT_TRUE(fs::is_directory(tmp / "new" / "deep"));

    fs::create_directory(tmp / "empty");
    Store empty{tmp / "empty"};
    moved = empty.move_all_to(tmp / "other");
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, 0u);
}

TEST(Relocation, MovesMeetingsOnlyAndLeavesTheRest) {
    TempDir tmp;
    Library lib(tmp / "lib", 2);
    write_file(lib.root / "loose.txt", "loose");
    // Named like a meeting but without a meeting.json, so it is not one: the move has to leave it
    // where it is and not count it.
    fs::create_directories(lib.root / "20250101-000000" / "audio");
    auto moved = lib.store.move_all_to(tmp / "new");
    ASSERT_TRUE(moved) << error_text(moved);
    EXPECT_EQ(*moved, 2u);
    lib.expect_whole_in(tmp / "new");
    EXPECT_TRUE(meeting_names(lib.root).empty());
    EXPECT_EQ(read_file(lib.root / "loose.txt"), "loose");
    EXPECT_TRUE(fs::is_directory(lib.root / "20250101-000000" / "audio"));
    EXPECT_FALSE(fs::exists(tmp / "new" / "loose.txt"));
}

TEST(Relocation, ARootWithANulByteIsRefused) {
    TempDir tmp;
    Library lib(tmp / "lib", 1);
    // The explicit length 3 keeps the NUL byte, at which the string constructor would otherwise
    // stop. A system call given this path would see just the part ending in "new", which is why
    // the test then checks that no such folder was made.
    auto moved = lib.store.move_all_to(fs::path((tmp / "new").string() + std::string("\0/x", 3)));
    ASSERT_FALSE(moved);
    EXPECT_TRUE(std::holds_alternative<Error::Io>(moved.error().value));
    EXPECT_FALSE(fs::exists(tmp / "new"));
    EXPECT_EQ(meeting_names(lib.root), lib.ids);
}

TEST(Relocation, IntoASubFolderOfTheOldRoot) {
    TempDir tmp;
    Library lib(tmp / "lib", 3);
    // The new root's parent, archive, is itself an entry of the library being moved. It has no
    // meeting.json, so it is not taken for a meeting and moved into itself.
    auto moved = lib.store.move_all_to(lib.root / "archive" / "2025");
    ASSERT_TRUE(moved) << error_text(moved);
    EXPECT_EQ(*moved, 3u);
    lib.expect_whole_in(lib.root / "archive" / "2025");
    EXPECT_TRUE(meeting_names(lib.root).empty());
}

TEST(Relocation, AClashStopsEverythingBeforeAnythingMoves) {
    for (bool as_file : {false, true}) {
        TempDir tmp;
        Library lib(tmp / "lib", 3);
        // The clash is put on the second name in listing order. A move that checked each meeting
        // just before moving it, in that order, would already have moved order[0] when it met
        // order[1]; the last check below rules that out.
        const std::vector<std::string> order = meeting_names(lib.root);
        ASSERT_EQ(order.size(), 3u);
        fs::create_directories(tmp / "new");
        if (as_file) write_file(tmp / "new" / order[1], "");
        else fs::create_directory(tmp / "new" / order[1]);

        auto moved = lib.store.move_all_to(tmp / "new");
        ASSERT_FALSE(moved);
        ASSERT_TRUE(std::holds_alternative<Error::Io>(moved.error().value));
        EXPECT_EQ(std::get<Error::Io>(moved.error().value).error.code, std::errc::file_exists);
        EXPECT_EQ(moved.error().text(),
                  "файл встречи: в новой папке уже есть запись «" + order[1] + "» — выбери пустую папку");
        EXPECT_EQ(sorted(meeting_names(lib.root)), sorted(lib.ids));
        EXPECT_FALSE(fs::exists(tmp / "new" / order[0]));
    }
}

TEST(Relocation, ARootInsideAMeetingFolderIsRefused) {
    TempDir tmp;
    Library lib(tmp / "lib", 2);
    const std::string id = lib.ids[1];
    fs::create_directories(lib.root / id / "sub");
    fs::create_directory_symlink(lib.root / id / "sub", tmp / "into-meeting");
    // Each target leads into the meeting folder in its own way: the folder itself, with a trailing
    // slash, an existing subfolder, a path not yet made, a link from outside, and a path with a
    // "." in it. The not yet existing one matters because its real location has to be worked out
    // from the part that does exist.
    const fs::path targets[] = {
        lib.root / id,
        fs::path((lib.root / id).string() + "/"),
        lib.root / id / "audio",
        lib.root / id / "new" / "deeper",
        tmp / "into-meeting",
        lib.root / "." / id / "sub",
    };
    // Lists every path below the meeting, so that a refusal which came after the target folders
    // were created, such as new/deeper, shows up as a difference.
    auto tree = [&] {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(lib.root / id)) out.push_back(e.path().string());
        return sorted(out);
    };
    const std::vector<std::string> before = tree();
    for (const fs::path& target : targets) {
        auto moved = lib.store.move_all_to(target);
        ASSERT_FALSE(moved) << target;
        EXPECT_EQ(tree(), before) << target << ": a refused move creates nothing";
        ASSERT_TRUE(std::holds_alternative<Error::Io>(moved.error().value)) << target;
        EXPECT_THAT(moved.error().text(), HasSubstr("«" + id + "»")) << target;
        EXPECT_EQ(sorted(meeting_names(lib.root)), sorted(lib.ids)) << target;
        lib.expect_whole_in(lib.root);
        // Looks for the meeting moved into its own subfolder, the damage that the refusal
        // prevents.
        EXPECT_FALSE(fs::exists(lib.root / id / "audio" / id));
        EXPECT_FALSE(fs::exists(lib.root / id / "sub" / id));
    }
}

// Keeps a folder immutable for the guard's life: nothing in it can be renamed or removed, not
// even by root. Inactive where the file system or the process's rights do not allow it.
class Immutable {
public:
    // Any failure here leaves the guard inactive rather than failing the test; the caller has to
    // ask active() before relying on it. The descriptor stays open because the destructor restores
    // the flags through it.
    explicit Immutable(const fs::path& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags_) != 0) return;
        // Adds the one flag to those already set, and keeps the old value in flags_ so that the
        // destructor puts back exactly what was there.
        int frozen = flags_ | FS_IMMUTABLE_FL;
        active_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &frozen) == 0;
    }
    ~Immutable() {
        // Without this the temporary folder could not be deleted afterwards, since entries of an
        // immutable folder can't be removed.
        if (active_) ::ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
        if (fd_ >= 0) ::close(fd_);
    }
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    bool active() const { return active_; }

private:
    int fd_;
    int flags_ = 0;
    bool active_ = false;
};

// Only a move to another device falls back to copying: a rename refused for any other reason
// would leave a second copy of the meeting behind when the old folder then can't be removed.
TEST(Relocation, ARenameRefusedOnOneDeviceCopiesNothing) {
    TempDir tmp;
    Library lib(tmp / "lib", 2);
    // Made before the freeze and outside the frozen folder, so it stays writable: a wrong fallback
    // to copying would succeed here and leave files to be found.
    fs::create_directories(tmp / "new");
    {
        // Lives in its own block so that the folder is released before the later check and the
        // cleanup. A skip returns from the test and releases it as well.
        Immutable frozen(lib.root);
        if (!frozen.active()) GTEST_SKIP() << "no immutable folders here";
        auto moved = lib.store.move_all_to(tmp / "new");
        ASSERT_FALSE(moved);
        EXPECT_TRUE(std::holds_alternative<Error::Io>(moved.error().value)) << moved.error().text();
        EXPECT_TRUE(fs::is_empty(tmp / "new"));
    }
    lib.expect_whole_in(lib.root);
}

// The library on one device and the new root on another, both ways.
TEST(Relocation, AcrossDevicesCopiesAndRemoves) {
    const fs::path shm = "/dev/shm";
    const fs::path work = fs::temp_directory_path();
    if (!fs::is_directory(shm) || device_of(shm) == 0 || device_of(shm) == device_of(work))
        GTEST_SKIP() << "/dev/shm and " << work << " are not on different devices";
    for (bool from_shm : {true, false}) {
        TempDir a(from_shm ? shm : work);
        TempDir b(from_shm ? work : shm);
        Library lib(a / "lib", 3);
        // The link holds an absolute path into the old library. Had it been moved as a link, it
        // would point at nothing once the old folder was removed.
        fs::create_directory_symlink(lib.root / lib.ids[0] / "audio" / "me.wav",
                                     lib.root / lib.ids[0] / "audio" / "link.wav");
        auto moved = lib.store.move_all_to(b / "new");
        ASSERT_TRUE(moved) << error_text(moved);
        EXPECT_EQ(*moved, 3u);
        EXPECT_NE(device_of(b / "new"), device_of(lib.root));
        lib.expect_whole_in(b / "new");
        // A symbolic link arrives as a copy of what it pointed to.
        const fs::path link = b / "new" / lib.ids[0] / "audio" / "link.wav";
        EXPECT_FALSE(fs::is_symlink(link));
        EXPECT_EQ(read_file(link), "RIFF" + lib.ids[0]);
        // The root folder itself remains but holds nothing, so neither a meeting folder nor a
        // journal of the move was left behind.
        EXPECT_TRUE(fs::is_empty(lib.root));
    }
}

TEST(Relocation, AcrossDevicesARootInsideAMeetingIsRefusedToo) {
    const fs::path shm = "/dev/shm";
    const fs::path work = fs::temp_directory_path();
    if (!fs::is_directory(shm) || device_of(shm) == 0 || device_of(shm) == device_of(work))
        GTEST_SKIP() << "/dev/shm and " << work << " are not on different devices";
    TempDir a(shm);
    TempDir b(work);
    Library lib(a / "lib", 1);
    // By its own location this target is on the other device, yet it resolves into the meeting's
    // audio folder. Comparing the devices or the path text of the two roots would not reveal that.
    fs::create_directory_symlink(lib.root / lib.ids[0] / "audio", b / "looks-elsewhere");
    auto moved = lib.store.move_all_to(b / "looks-elsewhere");
    ASSERT_FALSE(moved);
    EXPECT_THAT(moved.error().text(), HasSubstr("«" + lib.ids[0] + "»"));
    lib.expect_whole_in(lib.root);
    EXPECT_FALSE(fs::exists(lib.root / lib.ids[0] / "audio" / lib.ids[0]));
}

// Where to put new roots for a library in the temporary folder: on another device when there
// is one, and there.
std::vector<fs::path> new_root_bases() {
    const fs::path work = fs::temp_directory_path();
    const fs::path shm = "/dev/shm";
    if (fs::is_directory(shm) && device_of(shm) != 0 && device_of(shm) != device_of(work)) return {shm, work};
    return {work};
}

// A meeting folder that is a link to a folder elsewhere (here by a relative path) is moved as
// a link to that same folder; nothing in it is deleted.
TEST(Relocation, ALinkedMeetingFolderMovesAsALinkAndNothingIsDeletedThroughIt) {
    TempDir tmp;
    for (const fs::path& base : new_root_bases()) {
        SCOPED_TRACE(base);
        TempDir parent(base);
        Library lib(tmp / "lib", 1);
        Store elsewhere(tmp / "elsewhere");
        auto linked = elsewhere.create("снаружи", datetime::local(1'741'000'000, 0));
        ASSERT_TRUE(linked) << error_text(linked);
        ASSERT_TRUE(elsewhere.save_note(linked->id, "своя заметка"));
        // The relative target is resolved from the folder holding the link: lib/../elsewhere/<id>.
        fs::create_directory_symlink(fs::path("..") / "elsewhere" / linked->id, lib.root / linked->id);
        // One level deeper and below another parent, so the old link text would lead to
        // parent/deeper/elsewhere, which doesn't exist. The move therefore has to adjust the
        // target and not just carry the link over.
        const fs::path new_root = parent / "deeper" / "new";

        auto moved = lib.store.move_all_to(new_root);
        ASSERT_TRUE(moved) << error_text(moved);
        EXPECT_EQ(*moved, 2u);
        EXPECT_EQ(sorted(meeting_names(new_root)), sorted({lib.ids[0], linked->id}));
        EXPECT_EQ(read_file(new_root / lib.ids[0] / "audio" / "me.wav"), "RIFF" + lib.ids[0]);
        EXPECT_EQ(read_file(tmp / "elsewhere" / linked->id / "note.md"), "своя заметка");
        EXPECT_TRUE(fs::is_regular_file(tmp / "elsewhere" / linked->id / "meeting.json"));
        EXPECT_TRUE(fs::is_symlink(new_root / linked->id));
        // Uses symlink_status so that the link itself is examined: a link left behind would be
        // found even if its target were gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(lib.root / linked->id)));
        auto detail = Store(new_root).get(linked->id);
        ASSERT_TRUE(detail) << error_text(detail);
        EXPECT_EQ(detail->note, "своя заметка");
        // tmp outlives the loop, so both libraries are cleared for the next base to start from
        // empty folders.
        fs::remove_all(tmp / "lib");
        fs::remove_all(tmp / "elsewhere");
    }
}

// What a crash during a copy leaves: the meeting's copy under its temporary name.
TEST(Relocation, ACopyCutShortIsNeitherAClashNorAMeetingAndIsRemoved) {
    TempDir tmp;
    for (const fs::path& base : new_root_bases()) {
        SCOPED_TRACE(base);
        TempDir parent(base);
        Library lib(tmp / "lib", 2);
        const fs::path new_root = parent / "new";
        // The temporary name is a dot, the meeting's id and ".moving". This copy has a valid
        // meeting.json but a track cut to "RI", so reusing it instead of copying afresh would fail
        // the check of the contents.
        const fs::path cut_short = new_root / ("." + lib.ids[0] + ".moving");
        fs::create_directories(cut_short / "audio");
        write_file(cut_short / "meeting.json", read_file(lib.root / lib.ids[0] / "meeting.json"));
        write_file(cut_short / "audio" / "me.wav", "RI");
        // One left in the library itself, from a move into it that was cut short.
        const fs::path old_leftover = lib.root / ".20240101-000000.moving";
        fs::create_directories(old_leftover);
        write_file(old_leftover / "meeting.json", read_file(lib.root / lib.ids[1] / "meeting.json"));
        EXPECT_EQ(lib.store.list().value().size(), 2u);
        // The user's own, named alike but of no meeting.
        fs::create_directories(new_root / ".notes.moving");
        write_file(new_root / ".notes.moving" / "mine.txt", "моё");

        auto moved = lib.store.move_all_to(new_root);
        ASSERT_TRUE(moved) << error_text(moved);
        EXPECT_EQ(*moved, 2u);
        lib.expect_whole_in(new_root);
        EXPECT_EQ(sorted(meeting_names(new_root)), sorted(lib.ids));
        EXPECT_FALSE(fs::exists(cut_short));
        EXPECT_EQ(read_file(new_root / ".notes.moving" / "mine.txt"), "моё");
        EXPECT_TRUE(fs::exists(old_leftover / "meeting.json")) << "not moved as a meeting";
        fs::remove_all(tmp / "lib");
    }
}

// What a move killed after a copy was renamed into place leaves: the meeting in both libraries
// and the old root's journal. The next start keeps only the copy, and never takes an entry of
// the new root that leads back into the old one for a copy.
TEST(Relocation, TheNextStartSettlesAMoveCutShort) {
    TempDir tmp;
    Library lib(tmp / "lib", 3);
    const fs::path new_root = tmp / "new";
    // The three meetings stand for three states: the first is copied but not yet removed from the
    // old root, the second has an entry in the new root that is only a link back, and the third
    // has not been reached.
    ASSERT_TRUE(meetings::copy_dir(lib.root / lib.ids[0], new_root / lib.ids[0]));
    // Through this link the new root seems to hold the whole meeting. Deleting the old folder on
    // that evidence would destroy the only data and leave the link dangling.
    fs::create_directory_symlink(lib.root / lib.ids[1], new_root / lib.ids[1]);
    // The journal is a plain file in the old root whose content is the path of the new one.
    // Recovery must remove it once the move is settled.
    write_file(lib.root / ".moving-to", new_root.string());

    auto recovered = lib.store.recover_interrupted();
    ASSERT_TRUE(recovered) << error_text(recovered);
    EXPECT_EQ(sorted(meeting_names(lib.root)), sorted({lib.ids[1], lib.ids[2]}));
    EXPECT_FALSE(fs::exists(lib.root / lib.ids[0]));
    EXPECT_FALSE(fs::exists(lib.root / ".moving-to"));
    EXPECT_EQ(read_file(new_root / lib.ids[0] / "note.md"), "## note of " + lib.ids[0] + "\n");
    EXPECT_EQ(read_file(lib.root / lib.ids[1] / "note.md"), "## note of " + lib.ids[1] + "\n");
}

TEST(CopyDir, CopiesTheTreeReplacingFilesAndStopsAtTheFirstFailure) {
    TempDir tmp;
    fs::create_directories(tmp / "src" / "a" / "b");
    write_file(tmp / "src" / "top.txt", "top");
    write_file(tmp / "src" / "a" / "b" / "deep.txt", "deep");
    fs::create_directories(tmp / "src" / "empty");
    fs::create_directories(tmp / "dst" / "a");
    // Longer than its replacement on purpose: overwriting without truncating would give "toper and
    // longer" instead of "top".
    write_file(tmp / "dst" / "top.txt", "older and longer");
    // Has no counterpart in the source, so it shows that copying merges into an existing folder
    // and does not clear it first.
    write_file(tmp / "dst" / "a" / "kept.txt", "kept");

    ASSERT_TRUE(meetings::copy_dir(tmp / "src", tmp / "dst"));
    EXPECT_EQ(read_file(tmp / "dst" / "top.txt"), "top");
    EXPECT_EQ(read_file(tmp / "dst" / "a" / "b" / "deep.txt"), "deep");
    EXPECT_EQ(read_file(tmp / "dst" / "a" / "kept.txt"), "kept");
    EXPECT_TRUE(fs::is_directory(tmp / "dst" / "empty"));

    auto missing = meetings::copy_dir(tmp / "nothing", tmp / "dst2");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(files::is_not_found(missing.error()));

    // A link to a folder is copied as a file, which fails.
    fs::create_directory_symlink(tmp / "src" / "a", tmp / "src" / "z-link");
    EXPECT_FALSE(meetings::copy_dir(tmp / "src", tmp / "dst3"));
}

}  // namespace
