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

std::expected<void, Error> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path tmp = temporary_path(path);
    {
        Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
        if (f.fd < 0) return std::unexpected(from_errno(errno));
        if (auto w = write_fully(f.fd, bytes); !w) return w;
        if (::fsync(f.fd) != 0) return std::unexpected(from_errno(errno));
        int fd = f.fd;
        f.fd = -1;
        if (::close(fd) != 0) return std::unexpected(from_errno(errno));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(from_errno(errno));
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    // The rename is only durable once the folder is; a failure to sync it does not undo the
    // rename, so it is not reported.
    Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.fd >= 0) ::fsync(d.fd);
    return {};
}

std::expected<std::filesystem::path, Error> path_from_text(std::string_view t) {
    if (t.find('\0') != std::string_view::npos)
        return std::unexpected(make(std::errc::invalid_argument, "путь содержит нулевой байт"));
    return std::filesystem::path(std::string(t));
}

}  // namespace files
