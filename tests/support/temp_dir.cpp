/*
 * Creates a uniquely named folder that is deleted with its owner, and reads and writes whole
 * files, throwing std::runtime_error on failure.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

TempDir::TempDir(const std::filesystem::path& base) {
    std::string pattern = (base / "hudlo-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed in " + base.string());
    // mkdtemp has filled in the X's in place, so the pattern now holds the real name.
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Removal needs the owner's rights on the folder, which a test may have taken away. Errors
    // land in ec, not in an exception from the destructor.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::filesystem::path source_dir() {
    if (const char* dir = std::getenv("HUDLO_SOURCE_DIR")) return dir;
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

}  // namespace testing_support
