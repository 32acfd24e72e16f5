// The page's own files: the front end is served from the program's URI scheme
// "hudlo://app/...", read from the installed front-end folder. Every answer carries the
// content security policy, which keeps the page to its own origin (media also from the
// loopback media server).
//
// Pure functions over paths and texts; the web view's scheme callback lives in the window.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace assets {

inline constexpr std::string_view scheme = "hudlo";
inline constexpr std::string_view start_page = "hudlo://app/index.html";
// The start page's address, with or without a fragment (the page's routes live there). The
// window's main frame loads nothing else of the program's scheme: another file of the front end
// (a relative link in a note, a script's source) would replace the page with no way back.
bool is_start_page(std::string_view uri);

// The file below `root` that the address's path names ("/" is index.html); nullopt for
// anything that is not a plain relative path of ordinary names (no "..", no empty or hidden
// component, no escape) or that is not a regular file.
std::optional<std::filesystem::path> resolve(const std::filesystem::path& root, std::string_view uri_path);

// The bare MIME type (the web view takes this text as the type, parameters included).
std::string content_type_for(const std::filesystem::path& file);

// default-src self; styles self and inline; fonts self; images self and data:; media self and
// the media server's origin; no plugins, no framing, no form posts, no base rewriting.
std::string content_security_policy(std::string_view media_origin);

}  // namespace assets
