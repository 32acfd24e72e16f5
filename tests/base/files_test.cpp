/*
 * Exercises file writing, copying and reading against a real temporary folder that each test makes
 * for itself. An atomic write puts the new text under a neighbouring ".tmp" name and then renames
 * it over the target, so most cases prepare an awkward target or temporary name and look at what
 * is left afterwards. Copies and reads are checked the same way, by their result and by the traces
 * they leave on disk. Failures come back as error values with a code and a message, which the
 * tests compare with those of the system.
 */
#include "base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

TEST(Files, AtomicWriteReplacesTheTargetThroughATemporaryFile) {
    TempDir dir;
    auto target = dir / "meeting.json";
    write_file(target, "old");
    ASSERT_TRUE(files::write_atomic(target, "new"));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "meeting.json.tmp"));
    // The suffix is added to the whole name and does not replace the extension, so "note.md" and
    // "note.txt" would get different temporary files.
    EXPECT_EQ(files::temporary_path(dir / "note.md"), dir / "note.md.tmp");
    EXPECT_EQ(files::temporary_path(dir / "plain"), dir / "plain.tmp");
}

TEST(Files, FailedAtomicWriteLeavesTheTargetUnchanged) {
    TempDir dir;
    // A non-empty folder in the target's place makes the final rename fail.
    auto target = dir / "settings.json";
    std::filesystem::create_directory(target);
    write_file(target / "keep", "old");
    auto r = files::write_atomic(target, "new");
    EXPECT_FALSE(r);
    EXPECT_EQ(read_file(target / "keep"), "old");
}

TEST(Files, AtomicWriteIntoAMissingFolderFailsAsNotFound) {
    TempDir dir;
    auto r = files::write_atomic(dir / "missing" / "a.json", "x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(files::is_not_found(r.error()));
}

// The mask 07777 drops the file type bits and keeps the permissions with the setuid, setgid and
// sticky bits. If stat fails, the zeroed struct gives mode 0 beside the recorded failure.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(Files, AtomicWriteKeepsTheModeOfTheFileItReplaces) {
    TempDir dir;
    // The mask is shared by the whole process and differs between machines. Fixing it at 022 makes
    // the expected modes certain, and the old one is put back at the end.
    const mode_t old_mask = ::umask(022);
    for (mode_t mode : {0600, 0640, 0666}) {
        auto target = dir / "settings.json";
        write_file(target, "old");
        // chmod is not subject to the mask, so the file gets exactly this mode. The 0666 case
        // matters most: creation alone under mask 022 would give 0644, so the old mode has to be
        // applied on purpose.
        ASSERT_EQ(::chmod(target.c_str(), mode), 0);
        ASSERT_TRUE(files::write_atomic(target, "new"));
        EXPECT_EQ(read_file(target), "new");
        EXPECT_EQ(mode_of(target), mode) << std::oct << mode;
    }
    ASSERT_TRUE(files::write_atomic(dir / "fresh.json", "x"));
    EXPECT_EQ(mode_of(dir / "fresh.json"), 0644u) << "a new file takes 0666 before the mask";
    ::umask(old_mask);
}

// Whatever stands at the temporary name is replaced, never written through.
TEST(Files, AtomicWriteNeverFollowsALinkAtTheTemporaryName) {
    TempDir dir;
    auto target = dir / "meeting.json";
    write_file(dir / "elsewhere", "untouched");
    std::filesystem::create_symlink(dir / "elsewhere", dir / "meeting.json.tmp");
    ASSERT_TRUE(files::write_atomic(target, "new"));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(read_file(dir / "elsewhere"), "untouched");
    // Had the link itself been renamed into place, the text would still read correctly, but the
    // target would now point at another file.
    EXPECT_FALSE(std::filesystem::is_symlink(target));
    EXPECT_FALSE(std::filesystem::exists(dir / "meeting.json.tmp"));

    // A dangling link: following it would create the file it names.
    std::filesystem::create_symlink(dir / "created-through-link", dir / "meeting.json.tmp");
    ASSERT_TRUE(files::write_atomic(target, "newer"));
    EXPECT_FALSE(std::filesystem::exists(dir / "created-through-link"));
    // A temporary file a crash left behind.
    write_file(dir / "meeting.json.tmp", "stale and longer than the new text");
    // The stale text is longer than "last", so writing over it without emptying it would leave its
    // tail in the target.
    ASSERT_TRUE(files::write_atomic(target, "last"));
    EXPECT_EQ(read_file(target), "last");
}

TEST(Files, AFailedAtomicWriteRemovesItsTemporaryFile) {
    TempDir dir;
    auto target = dir / "settings.json";
    // A folder with something in it cannot be replaced by a file, so the write gets as far as the
    // rename and fails there, when the temporary file already exists.
    std::filesystem::create_directory(target);
    write_file(target / "keep", "old");
    ASSERT_FALSE(files::write_atomic(target, "new"));
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.tmp"));
}

TEST(Files, CopyFileNeverReplacesUnlessAskedAndLeavesNothingOnFailure) {
    TempDir dir;
    write_file(dir / "src", std::string(300'000, 'a'));
    write_file(dir / "dst", "existing");
    // Without the third argument an existing destination is an error, and its old content must
    // survive the refusal.
    auto refused = files::copy_file(dir / "src", dir / "dst");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "File exists");
    EXPECT_EQ(read_file(dir / "dst"), "existing");

    ASSERT_TRUE(files::copy_file(dir / "src", dir / "dst", true));
    EXPECT_EQ(read_file(dir / "dst"), std::string(300'000, 'a'));
    ASSERT_TRUE(files::copy_file(dir / "src", dir / "new"));
    EXPECT_EQ(read_file(dir / "new"), std::string(300'000, 'a'));

    // A link at the destination is refused even when replacing.
    write_file(dir / "victim", "victim");
    std::filesystem::create_symlink(dir / "victim", dir / "link");
    // Following the link would overwrite "victim", which is why permission to replace does not
    // extend to links.
    EXPECT_FALSE(files::copy_file(dir / "src", dir / "link", true));
    EXPECT_EQ(read_file(dir / "victim"), "victim");

    // A source that is no regular file is refused before anything is made.
    std::filesystem::create_directory(dir / "folder");
    auto folder = files::copy_file(dir / "folder", dir / "from-folder");
    ASSERT_FALSE(folder);
    EXPECT_FALSE(std::filesystem::exists(dir / "from-folder"));
    auto missing = files::copy_file(dir / "none", dir / "from-none");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(files::is_not_found(missing.error()));
    EXPECT_FALSE(std::filesystem::exists(dir / "from-none"));
}

TEST(Files, ReadTextRequiresUtf8) {
    TempDir dir;
    // The first file holds é as its two UTF-8 bytes. In the second, E9 opens a three-byte sequence
    // that never continues, so the text is invalid, and it is refused instead of being repaired.
    write_file(dir / "a", "caf\xC3\xA9");
    write_file(dir / "b", "caf\xE9");
    EXPECT_EQ(*files::read_text(dir / "a"), "caf\xC3\xA9");
    auto bad = files::read_text(dir / "b");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, std::errc::invalid_argument);
    auto missing = files::read_text(dir / "c");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(files::is_not_found(missing.error()));
    EXPECT_EQ(missing.error().message, "No such file or directory");
}

TEST(Files, PathFromTextRefusesNul) {
    EXPECT_TRUE(files::path_from_text("/tmp/a b"));
    // The length is given because a string built from the bare literal would stop at the NUL: 6
    // bytes before it, the NUL itself and 4 after make 11. System calls would stop there as well
    // and open "/tmp/a", a different path from the one given.
    EXPECT_FALSE(files::path_from_text(std::string("/tmp/a\0/etc", 11)));
}

}  // namespace
