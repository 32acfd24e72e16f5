// Where the program's own files are: share/tarvel-hudlo beside the program's bin/ folder, in
// the build tree as after `cmake --install`. Found from /proc/self/exe, so the program works
// wherever the prefix is.
#pragma once

#include <filesystem>
#include <optional>

namespace resources {

// share/tarvel-hudlo of the running program's prefix; nullopt when the program's own path
// cannot be read.
std::optional<std::filesystem::path> folder();

}  // namespace resources
