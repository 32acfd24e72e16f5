#include "base/files.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.hpp"

namespace files {
namespace {

// Closes a descriptor on every path out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::expected<void, Error> write_fully(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(from_errno(errno));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

Error from_errno(int err) {
    return Error{std::error_code(err, std::generic_category()), std::strerror(err)};
}

Error from_code(std::error_code code) {
    if (code.category() == std::generic_category() || code.category() == std::system_category())
        return Error{code, std::strerror(code.value())};
    return Error{code, code.message()};
}

Error make(std::errc kind, std::string message) {
    return Error{std::make_error_code(kind), std::move(message)};
}

bool is_not_found(const Error& e) {
    return e.code == std::errc::no_such_file_or_directory;
}

std::expected<std::string, Error> read_all(const std::filesystem::path& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return std::unexpected(from_errno(errno));
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(from_errno(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::expected<std::string, Error> read_text(const std::filesystem::path& path) {
    auto bytes = read_all(path);
    if (!bytes) return bytes;
    if (!text::is_valid_utf8(*bytes)) return std::unexpected(make(std::errc::invalid_argument, "stream did not contain valid UTF-8"));
    return bytes;
}

std::filesystem::path temporary_path(const std::filesystem::path& path) {
    std::filesystem::path tmp = path;
    std::string ext = path.extension().string();  // ".json"
    if (ext.empty()) {
        tmp += ".tmp";
    } else {
        tmp.replace_extension(ext.substr(1) + ".tmp");
    }
    return tmp;
}

namespace {

// Removes a half-made file on every path out unless the work was done.
struct RemoveUnlessKept {
    const std::filesystem::path& path;
    bool kept = false;
    ~RemoveUnlessKept() {
        if (!kept) ::unlink(path.c_str());
    }
};

// Closes the descriptor now, reporting what close says (on some file systems a delayed write
// error shows only here).
std::expected<void, Error> close_now(Fd& f) {
    const int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) return std::unexpected(from_errno(errno));
    return {};
}

// A fresh file at `path`: O_EXCL never follows a link, and whatever stands at the name (a
// temporary file a crash left behind, or a planted link) is removed once and the open retried.
int create_fresh(const std::filesystem::path& path, mode_t mode) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags, mode);
    if (fd < 0 && errno == EEXIST && ::unlink(path.c_str()) == 0) fd = ::open(path.c_str(), flags, mode);
    return fd;
}

}  // namespace

std::expected<void, Error> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
    const std::filesystem::path tmp = temporary_path(path);
    struct stat old {};
    const bool replaces_file = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    const mode_t mode = replaces_file ? (old.st_mode & 07777) : 0666;
    Fd f{create_fresh(tmp, mode)};
    if (f.fd < 0) return std::unexpected(from_errno(errno));
    RemoveUnlessKept guard{tmp};
    // The file-creation mask may have taken bits the old file had.
    if (replaces_file && ::fchmod(f.fd, mode) != 0) return std::unexpected(from_errno(errno));
    if (auto w = write_fully(f.fd, bytes); !w) return w;
    if (::fsync(f.fd) != 0) return std::unexpected(from_errno(errno));
    if (auto c = close_now(f); !c) return c;
    if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(from_errno(errno));
    guard.kept = true;
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    // The rename is only durable once the folder is; a failure to sync it does not undo the
    // rename, so it is not reported.
    (void)sync_folder(dir);
    return {};
}

std::expected<void, Error> copy_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                                     bool replace) {
    Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return std::unexpected(from_errno(errno));
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return std::unexpected(from_errno(errno));
    // A device or a pipe could be read forever.
    if (!S_ISREG(st.st_mode)) return std::unexpected(from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL);
    Fd out{::open(destination.c_str(), flags, st.st_mode & 07777)};
    if (out.fd < 0) return std::unexpected(from_errno(errno));
    RemoveUnlessKept guard{destination};
    std::string buffer(1 << 18, '\0');
    while (true) {
        ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(from_errno(errno));
        }
        if (n == 0) break;
        if (auto w = write_fully(out.fd, std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w) return w;
    }
    if (::fsync(out.fd) != 0) return std::unexpected(from_errno(errno));
    if (auto c = close_now(out); !c) return c;
    guard.kept = true;
    return {};
}

std::expected<void, Error> sync_folder(const std::filesystem::path& folder) {
    Fd d{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.fd < 0) return std::unexpected(from_errno(errno));
    if (::fsync(d.fd) != 0 && errno != EINVAL) return std::unexpected(from_errno(errno));
    return {};
}

std::expected<std::filesystem::path, Error> path_from_text(std::string_view t) {
    if (t.find('\0') != std::string_view::npos)
        return std::unexpected(make(std::errc::invalid_argument, "путь содержит нулевой байт"));
    return std::filesystem::path(std::string(t));
}

}  // namespace files
