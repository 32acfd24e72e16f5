/*
 * Turns an address asked for by the page into a file of the front-end folder, and gives the MIME
 * type and content security policy sent with it. The functions share no state and can be called in
 * any order. An address that names no acceptable file gives an empty result.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

namespace assets {

namespace fs = std::filesystem;

std::optional<fs::path> resolve(const fs::path& root, std::string_view uri_path) {
    auto query = uri_path.find_first_of("?#");
    if (query != std::string_view::npos) uri_path = uri_path.substr(0, query);
    while (uri_path.starts_with('/')) uri_path.remove_prefix(1);
    if (uri_path.empty()) uri_path = "index.html";
    fs::path relative;
    std::size_t at = 0;
    // The bound is <= so that a trailing slash is seen as an empty last part: "js/" yields "js",
    // then "", and is refused.
    while (at <= uri_path.size()) {
        auto slash = uri_path.find('/', at);
        std::string_view part = uri_path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        // Percent escapes are refused, not decoded, so "%2e%2e" does not get into the path as
        // "..". The leading dot test covers both ".." and hidden names.
        if (part.empty() || part.starts_with('.') || part.find('\\') != std::string_view::npos ||
            part.find('%') != std::string_view::npos || part.find('\0') != std::string_view::npos)
            return std::nullopt;
        relative /= fs::path(std::string(part));
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    std::error_code ec;
    fs::path file = root / relative;
    if (!fs::is_regular_file(file, ec) || ec) return std::nullopt;
    return file;
}

bool is_start_page(std::string_view uri) {
    if (!uri.starts_with(start_page)) return false;
    // What follows must be nothing or a fragment: "index.html#/notes" passes, "index.html?x" and
    // "index.html.js" do not.
    uri.remove_prefix(start_page.size());
    return uri.empty() || uri.starts_with('#');
}

std::string content_type_for(const fs::path& file) {
    std::string ext = file.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == ".html") return "text/html";
    if (ext == ".js" || ext == ".mjs") return "text/javascript";
    if (ext == ".css") return "text/css";
    if (ext == ".woff2") return "font/woff2";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".json") return "application/json";
    return "application/octet-stream";
}

std::string content_security_policy(std::string_view media_origin) {
    return fmt::format(
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
        "img-src 'self' data:; media-src 'self' {}; connect-src 'self'; object-src 'none'; "
        "frame-src 'none'; base-uri 'none'; form-action 'none'",
        media_origin);
}

}  // namespace assets
