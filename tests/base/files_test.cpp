#include "base/files.hpp"

#include <gtest/gtest.h>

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

TEST(Files, ReadTextRequiresUtf8) {
    TempDir dir;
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
    EXPECT_FALSE(files::path_from_text(std::string("/tmp/a\0/etc", 11)));
}

}  // namespace
