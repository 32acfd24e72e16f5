// The library on a full disk: a small private tmpfs (mounting needs root) where an import, a
// library move and an atomic write run out of space. Each must report the system's own
// message and leave nothing half-written behind.
#include "core/meetings.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/small_tmpfs.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using meetings::Meeting;
using meetings::Store;
using testing_support::read_file;
using testing_support::SmallTmpfs;
using testing_support::TempDir;
using testing_support::write_file;

constexpr std::size_t kDiskBytes = 1 << 20;

template <class T>
std::string error_text(const std::expected<T, meetings::Error>& result) {
    return result ? std::string("(no error)") : result.error().text();
}

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) out.push_back(fs::relative(e.path(), folder).string());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> listed_ids(const fs::path& root) {
    auto listed = Store(root).list();
    EXPECT_TRUE(listed) << error_text(listed);
    std::vector<std::string> out;
    for (const Meeting& m : listed.value_or(std::vector<Meeting>{})) out.push_back(m.id);
    std::sort(out.begin(), out.end());
    return out;
}

class FullDisk : public testing::Test {
protected:
    void SetUp() override {
        if (!disk.unavailable().empty()) GTEST_SKIP() << "no small tmpfs for the full-disk tests: " << disk.unavailable();
    }
    // Takes all but `leave` bytes of the disk with one file.
    void fill_leaving(std::size_t leave) {
        const std::size_t free = disk.free_bytes();
        ASSERT_GT(free, leave);
        write_file(disk / "filler", std::string(free - leave, 'f'));
    }

    SmallTmpfs disk{kDiskBytes};
    TempDir work;  // on another device, with room to spare
};

TEST_F(FullDisk, AnAtomicWriteLeavesNoTemporaryFile) {
    write_file(disk / "settings.json", "old");
    fill_leaving(16 * 1024);
    const std::size_t free = disk.free_bytes();
    auto written = files::write_atomic(disk / "settings.json", std::string(64 * 1024, 'n'));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "No space left on device");
    EXPECT_FALSE(fs::exists(disk / "settings.json.tmp"));
    EXPECT_EQ(read_file(disk / "settings.json"), "old");
    EXPECT_EQ(disk.free_bytes(), free) << "the space the temporary file took is given back";
}

TEST_F(FullDisk, AnImportReportsTheFullDiskAndLeavesNoPartialFile) {
    Store store(disk / "lib");
    auto m = store.create("Импорт", datetime::now());
    ASSERT_TRUE(m) << error_text(m);
    const fs::path source = work / "Звонок.m4a";
    write_file(source, std::string(2 * kDiskBytes, 'a'));
    const std::size_t free = disk.free_bytes();

    auto attached = store.attach_audio_file(m->id, source, 1000);
    ASSERT_FALSE(attached);
    EXPECT_EQ(attached.error().text(), "файл встречи: No space left on device");
    EXPECT_TRUE(fs::is_empty(disk / "lib" / m->id / "audio"));
    EXPECT_EQ(disk.free_bytes(), free);
    auto detail = store.get(m->id);
    ASSERT_TRUE(detail);
    EXPECT_TRUE(detail->meeting.audio.empty());

    // Nothing of the failed attempt stands in the way of the next one.
    write_file(source, std::string(100'000, 'b'));
    auto again = store.attach_audio_file(m->id, source, 1000);
    ASSERT_TRUE(again) << error_text(again);
    EXPECT_EQ(read_file(disk / "lib" / m->id / "audio" / "Звонок.m4a"), std::string(100'000, 'b'));
}

TEST_F(FullDisk, AMoveOntoAFullDiskLeavesEveryMeetingWholeInOneLibrary) {
    const fs::path old_root = work / "lib";
    Store store(old_root);
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        auto m = store.create("встреча", datetime::local(1'741'933'805 + i, 0));
        ASSERT_TRUE(m) << error_text(m);
        ids.push_back(m->id);
        write_file(old_root / m->id / "audio" / "me.wav", std::string(400'000, static_cast<char>('0' + i)));
        ASSERT_TRUE(store.save_note(m->id, "## note " + m->id + "\n"));
    }
    const fs::path new_root = disk / "lib";

    auto moved = store.move_all_to(new_root);
    ASSERT_FALSE(moved) << "three meetings of 400 kB cannot fit on 1 MiB";
    EXPECT_EQ(moved.error().text(), "файл встречи: No space left on device");

    // The meetings that fitted moved whole; the one that did not stays whole in the old
    // library and has left no partial copy on the disk.
    std::vector<std::string> in_new = listed_ids(new_root);
    std::vector<std::string> in_old = listed_ids(old_root);
    EXPECT_FALSE(in_new.empty());
    EXPECT_FALSE(in_old.empty());
    std::vector<std::string> all = in_new;
    all.insert(all.end(), in_old.begin(), in_old.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, ids) << "every meeting in exactly one library";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const bool moved_here = std::count(in_new.begin(), in_new.end(), ids[i]) == 1;
        const fs::path where = (moved_here ? new_root : old_root) / ids[i];
        EXPECT_EQ(read_file(where / "audio" / "me.wav"), std::string(400'000, static_cast<char>('0' + i))) << ids[i];
        EXPECT_EQ(read_file(where / "note.md"), "## note " + ids[i] + "\n") << ids[i];
    }
    std::vector<std::string> new_folders;
    for (const auto& e : fs::directory_iterator(new_root)) new_folders.push_back(e.path().filename().string());
    std::sort(new_folders.begin(), new_folders.end());
    EXPECT_EQ(new_folders, in_new) << "no partial copy in the new library";

    // A retry meets the full disk again, not a clash with a leftover of the first attempt.
    const std::vector<std::string> before = entries(disk.path());
    auto retry = store.move_all_to(new_root);
    ASSERT_FALSE(retry);
    EXPECT_EQ(retry.error().text(), "файл встречи: No space left on device");
    EXPECT_EQ(entries(disk.path()), before);
}

}  // namespace
