// A small private tmpfs mounted for one test, to run the disk full. Mounting needs root: the
// test asks `available()` and skips otherwise. Unmounted (and its folder removed) on
// destruction, whatever the test left in it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace testing_support {

class SmallTmpfs {
public:
    explicit SmallTmpfs(std::size_t bytes);
    ~SmallTmpfs();
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    // Empty when mounted; else why not (not root, or the mount was refused).
    const std::string& unavailable() const { return unavailable_; }
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path operator/(std::string_view name) const { return dir_.path() / name; }
    // Bytes still free for files.
    std::size_t free_bytes() const;

private:
    TempDir dir_;
    bool mounted_ = false;
    std::string unavailable_;
};

}  // namespace testing_support
