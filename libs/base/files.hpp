// File helpers shared by every module that touches the disk: the I/O error value, whole-file
// reads, the one atomic writer, and paths built from outside text.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace files {

// An I/O failure: the system's error and the text shown to the user (the system's message,
// or a fixed text for format errors such as "не WAV").
struct Error {
    std::error_code code;
    std::string message;
};

Error from_errno(int err);
Error from_code(std::error_code code);
// A failure of the given kind with our own text (std::errc::invalid_argument for bad data).
Error make(std::errc kind, std::string message);

bool is_not_found(const Error& e);

// The whole file as bytes.
std::expected<std::string, Error> read_all(const std::filesystem::path& path);
// The whole file, which must be valid UTF-8 (else an invalid-data error).
std::expected<std::string, Error> read_text(const std::filesystem::path& path);

// path with its extension replaced by EXT.tmp: meeting.json -> meeting.json.tmp, note.md ->
// note.md.tmp; a name without an extension gains ".tmp".
std::filesystem::path temporary_path(const std::filesystem::path& path);

// Writes the bytes to the temporary file beside `path`, syncs it, renames it over `path` and
// syncs the folder, so that a crash or a full disk leaves either the old file or the new one
// whole. The new file keeps the permission bits of the one it replaces. The temporary file is
// always created anew (a link planted at its name is removed, never followed) and removed
// again when any step fails; the target is then unchanged.
std::expected<void, Error> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// Copies the bytes of the regular file at `source` (a link there is followed) to
// `destination`, created with the source's permission bits, and syncs it to disk. Without
// `replace` an existing destination is an error and stays untouched; with it, a regular file
// there is overwritten and a link there is refused. Any failure after the destination was
// opened removes it, so no partial copy stays behind. The error is that of the failing call.
std::expected<void, Error> copy_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                                     bool replace = false);

// Syncs a folder's entries to disk. File systems that cannot sync a folder count as done.
std::expected<void, Error> sync_folder(const std::filesystem::path& folder);

// A path from outside text. Text holding a NUL byte is refused: the system call would
// silently cut the path there.
std::expected<std::filesystem::path, Error> path_from_text(std::string_view text);

}  // namespace files
