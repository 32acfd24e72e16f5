/*
 * Climbs two levels from the running executable: /opt/x/bin/prog gives /opt/x/share/tarvel-hudlo,
 * without checking that it exists.
 */
#include "shell/resources.hpp"

#include <system_error>

namespace resources {

std::optional<std::filesystem::path> folder() {
    std::error_code ec;
    auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return program.parent_path().parent_path() / "share" / "tarvel-hudlo";
}

}  // namespace resources
