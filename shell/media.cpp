/*
 * Serves audio files from the allowed folders over HTTP on the loopback address, with byte ranges
 * so that a player can seek. One thread accepts connections and hands each to a detached thread,
 * which answers requests in turn until the connection closes. A request passes the token check,
 * then path decoding, then the check against the allowed folders, and only then is a file opened.
 * The mutex guards the folder list and the set of open connections, which stop() uses to know when
 * the last connection thread is done.
 */
#include "shell/media.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

namespace media {

namespace fs = std::filesystem;

namespace {

std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Compares whole path components, not characters, so "/rec2/a.wav" does not count as below "/rec".
// A folder is not below itself. Both paths are expected in canonical form, as resolve_allowed
// passes them.
bool lies_below(const fs::path& file, const fs::path& folder) {
    auto f = file.begin();
    for (auto part = folder.begin(); part != folder.end(); ++part, ++f) {
        if (part->empty()) continue;  // the trailing "" of "/a/b/"
        if (f == file.end() || *f != *part) return false;
    }
    return f != file.end();
}

// send may take only part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns a closed
// peer into an error instead of a SIGPIPE, which by default ends the process.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string random_token() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("getrandom failed");
        got += static_cast<std::size_t>(n);
    }
    std::string token;
    for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
    return token;
}

struct FileGuard {
    int fd = -1;
    ~FileGuard() {
        if (fd >= 0) ::close(fd);
    }
};

std::string status_line(int status) {
    switch (status) {
    case 200: return "200 OK";
    case 206: return "206 Partial Content";
    case 400: return "400 Bad Request";
    case 403: return "403 Forbidden";
    case 404: return "404 Not Found";
    case 405: return "405 Method Not Allowed";
    case 416: return "416 Range Not Satisfiable";
    default: return fmt::format("{} Error", status);
    }
}

}  // namespace

// A missing or malformed header gives the default Span, which answer_one treats as the whole file;
// only a well-formed range that lies outside the file is unsatisfiable. Several ranges at once
// also get the whole file.
Span parse_range(std::optional<std::string_view> header, std::uint64_t size) {
    if (!header) return {};
    std::string_view value = trim(*header);
    if (!value.starts_with("bytes=")) return {};
    value.remove_prefix(6);
    if (value.find(',') != std::string_view::npos) return {};
    auto dash = value.find('-');
    if (dash == std::string_view::npos) return {};
    std::string_view from = trim(value.substr(0, dash));
    std::string_view to = trim(value.substr(dash + 1));
    Span unsatisfiable{Span::Kind::Unsatisfiable};
    if (from.empty()) {  // the last n bytes
        auto n = parse_number(to);
        if (!n) return {};
        if (*n == 0 || size == 0) return unsatisfiable;
        // With size 1000, "bytes=-200" gives 800 to 999; "bytes=-5000" is cut to the whole file, 0
        // to 999.
        return {Span::Kind::Part, size - std::min(*n, size), size - 1};
    }
    auto first = parse_number(from);
    if (!first) return {};
    std::optional<std::uint64_t> last;
    if (!to.empty()) {
        last = parse_number(to);
        if (!last || *last < *first) return {};
    }
    // Tested before size - 1 is computed, which would wrap around for an empty file. With size
    // 1000, "bytes=500-" gives 500 to 999 and "bytes=900-4999" gives 900 to 999.
    if (*first >= size) return unsatisfiable;
    return {Span::Kind::Part, *first, std::min(last.value_or(size - 1), size - 1)};
}

std::optional<fs::path> resolve_allowed(const std::vector<fs::path>& allowed, const fs::path& requested) {
    if (!requested.is_absolute()) return std::nullopt;
    std::error_code ec;
    // Links and ".." are resolved on both sides before comparing, so "/rec/../x.wav" is judged as
    // "/x.wav" and a link inside an allowed folder counts by its target.
    fs::path real = fs::canonical(requested, ec);
    if (ec) return std::nullopt;
    if (!fs::is_regular_file(real, ec) || ec) return std::nullopt;
    for (const auto& folder : allowed) {
        fs::path real_folder = fs::canonical(folder, ec);
        if (ec) continue;  // a folder that does not exist (yet) holds nothing
        if (lies_below(real, real_folder)) return real;
    }
    return std::nullopt;
}

std::string encode_path(std::string_view path) {
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::optional<std::string> decode_path(std::string_view encoded) {
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        char c = encoded[i];
        if (c == '%') {
            if (i + 2 >= encoded.size()) return std::nullopt;
            unsigned value = 0;
            auto [end, error] = std::from_chars(encoded.data() + i + 1, encoded.data() + i + 3, value, 16);
            // Both digits must be consumed: for "%4z" from_chars stops after the 4, and the path
            // is refused.
            if (error != std::errc() || end != encoded.data() + i + 3) return std::nullopt;
            c = static_cast<char>(value);
            i += 2;
        }
        if (c == '\0') return std::nullopt;
        out += c;
    }
    return out;
}

std::string content_type_for(const fs::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    static const std::pair<std::string_view, std::string_view> types[] = {
        {".wav", "audio/wav"},   {".mp3", "audio/mpeg"}, {".m4a", "audio/mp4"},  {".mp4", "audio/mp4"},
        {".aac", "audio/aac"},   {".ogg", "audio/ogg"},  {".opus", "audio/ogg"}, {".flac", "audio/flac"},
        {".aiff", "audio/aiff"}, {".aif", "audio/aiff"}, {".caf", "audio/x-caf"}, {".mkv", "audio/x-matroska"},
        {".webm", "audio/webm"},
    };
    for (auto [e, type] : types)
        if (ext == e) return std::string(type);
    return "application/octet-stream";
}

Server::~Server() { stop(); }

// The token and port are set before the acceptor thread exists, so the threads read them without a
// lock. Port 0 lets the kernel choose a free one, which getsockname then reports.
std::expected<void, std::string> Server::start() {
    token_ = random_token();
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return std::unexpected(std::string(std::strerror(errno)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Saved before close, which may change errno. The reset to -1 lets a later stop() return
        // at once.
        std::string error = std::strerror(errno);
        ::close(listener_);
        listener_ = -1;
        return std::unexpected(error);
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::jthread([this] {
        pthread_setname_np(pthread_self(), "hudlo-media-acc");
        accept_loop();
    });
    return {};
}

// Ends the acceptor first, so that no connection can be added, then wakes the connections and
// waits for their threads. Those threads are detached and use this object, so it must not be
// destroyed before the set is empty. A second call finds no listener and returns.
void Server::stop() {
    if (listener_ < 0) return;
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that the acceptor cannot test the flag, miss the notification and
        // then sleep out its full pause.
        stopping_ = true;
    }
    stop_wanted_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    // The shutdown above wakes a blocked accept4. Closing waits for the join, so that the
    // descriptor's number cannot be reused while the acceptor still calls accept4 on it.
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listener_);
    listener_ = -1;
    std::unique_lock lock(mutex_);
    // Wakes threads blocked in poll, recv or send. The numbers are still valid, because serve()
    // closes a descriptor and removes it under this same mutex.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    connections_done_.wait(lock, [this] { return connections_.empty(); });
}

void Server::allow(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    allowed_.push_back(folder);
}

std::vector<fs::path> Server::allowed() const {
    std::lock_guard lock(mutex_);
    return allowed_;
}

std::string Server::origin() const { return fmt::format("http://127.0.0.1:{}", port_); }
std::string Server::base() const { return origin() + "/" + token_ + "/"; }
// base() ends in a slash, so the path's own first one is dropped: "/rec/a b.wav" becomes
// "rec/a%20b.wav" after the token. answer_one puts the slash back.
std::string Server::url(const fs::path& file) const {
    std::string path = file.string();
    if (path.starts_with('/')) path.erase(0, 1);
    return base() + encode_path(path);
}

void Server::accept_loop() {
    while (!stopping_) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors (EMFILE, ENFILE) or memory (ENOBUFS, ENOMEM), often because of
            // another part of the program or for a moment: the connection stays queued and is
            // taken after a pause. Playback must outlive any such failure, so the loop ends only
            // with stop().
            std::unique_lock lock(mutex_);
            stop_wanted_.wait_for(lock, limits_.accept_pause, [this] { return stopping_.load(); });
            continue;
        }
        Clock::time_point head_due = Clock::now() + limits_.head_deadline;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            if (connections_.size() >= limits_.max_connections) {
                ::close(fd);
                continue;
            }
            connections_.insert(fd);
        }
        auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(limits_.send_timeout).count();
        timeval send_timeout{static_cast<time_t>(timeout / 1000000), static_cast<suseconds_t>(timeout % 1000000)};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
        try {
            std::thread([this, fd, head_due] { serve(fd, head_due); }).detach();
        } catch (const std::system_error&) {
            // No thread for this connection: it is closed, so that stop() does not wait for it.
            std::lock_guard lock(mutex_);
            ::close(fd);
            // No notification is needed: stop() waits for the set only after joining this thread.
            connections_.erase(fd);
        }
    }
}

void Server::serve(int fd, Clock::time_point head_due) {
    pthread_setname_np(pthread_self(), "hudlo-media");
    std::string buffer;
    try {
        while (!stopping_ && answer_one(fd, buffer, head_due)) head_due = Clock::now() + limits_.head_deadline;
    } catch (...) {
        // A connection that fails ends; the server goes on.
    }
    // Closing and erasing share one lock. Otherwise accept4 could hand out the freed number, the
    // acceptor insert it, and this thread then erase the new connection's entry. Notifying under
    // the lock keeps stop(), and with it the destructor, from going on while this thread still
    // uses the condition variable.
    std::lock_guard lock(mutex_);
    ::close(fd);
    connections_.erase(fd);
    connections_done_.notify_all();
}

// Reads one request head and answers it; false when the connection should close.
bool Server::answer_one(int fd, std::string& buffer, Clock::time_point head_due) {
    constexpr std::size_t max_head = 16 * 1024;
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        // Checked before each read of up to 4096 bytes, so the buffer can reach 20480 bytes, not
        // just 16384.
        if (buffer.size() > max_head) return false;
        // The deadline is fixed for the whole head, so a client sending byte by byte does not
        // extend it. Rounding up makes 0.4 ms left wait 1 ms instead of ending early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(head_due - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max())));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);

    std::string_view rest = head;
    auto line_end = rest.find("\r\n");
    std::string_view request_line = rest.substr(0, line_end);
    rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 2);
    std::optional<std::string_view> range;
    bool keep_alive = true;
    while (!rest.empty()) {
        auto e = rest.find("\r\n");
        std::string_view line = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(line.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string_view value = trim(line.substr(colon + 1));
        if (name == "range") range = value;
        if (name == "connection" && (value == "close" || value == "Close")) keep_alive = false;
        // A body left unread would be taken for the next request's head, so the connection closes
        // after the answer.
        if (name == "content-length" || name == "transfer-encoding") keep_alive = false;  // we read no bodies
    }

    // Answers without a body and returns what answer_one should: true only when the write
    // succeeded and the connection may stay open. keep_alive is captured by reference, so it must
    // be settled before the call.
    auto reply = [&](int status, std::string_view extra = {}) {
        std::string text = fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nCache-Control: no-store\r\n{}{}\r\n",
                                       status_line(status), extra, keep_alive ? "" : "Connection: close\r\n");
        return write_all(fd, text) && keep_alive;
    };

    auto sp1 = request_line.find(' ');
    auto sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) {
        keep_alive = false;
        return reply(400);
    }
    std::string_view method = request_line.substr(0, sp1);
    std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (method != "GET" && method != "HEAD") return reply(405, "Allow: GET, HEAD\r\n");
    bool head_only = method == "HEAD";

    // Cut before decoding, so a "?" or "#" in a file name, which encode_path writes as "%3F" or
    // "%23", is kept.
    auto query = target.find_first_of("?#");
    if (query != std::string_view::npos) target = target.substr(0, query);
    std::string prefix = "/" + token_ + "/";
    if (!target.starts_with(prefix)) return reply(403);
    auto decoded = decode_path(target.substr(prefix.size() - 1));  // keep the leading "/"
    if (!decoded) return reply(400);
    auto real = resolve_allowed(allowed(), fs::path(*decoded));
    if (!real) return reply(404);

    // The checked path holds no links, so O_NOFOLLOW matters only if its last part has become one
    // since. fstat then describes the very file that was opened, so type and size belong to what
    // is read below.
    FileGuard file{::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    struct stat info{};
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return reply(404);
    auto size = static_cast<std::uint64_t>(info.st_size);

    Span span = parse_range(range, size);
    if (span.kind == Span::Kind::Unsatisfiable) return reply(416, fmt::format("Content-Range: bytes */{}\r\n", size));
    std::uint64_t first = span.kind == Span::Kind::Part ? span.first : 0;
    std::uint64_t length = span.kind == Span::Kind::Part ? span.last - span.first + 1 : size;
    std::string headers = fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nAccept-Ranges: bytes\r\n"
                                      "Cache-Control: no-store\r\n",
                                      status_line(span.kind == Span::Kind::Part ? 206 : 200), content_type_for(*real), length);
    if (span.kind == Span::Kind::Part) headers += fmt::format("Content-Range: bytes {}-{}/{}\r\n", span.first, span.last, size);
    if (!keep_alive) headers += "Connection: close\r\n";
    headers += "\r\n";
    if (!write_all(fd, headers)) return false;
    if (head_only) return keep_alive;

    std::vector<char> chunk(64 * 1024);
    auto offset = static_cast<off_t>(first);
    while (length > 0 && !stopping_) {
        ssize_t n = ::pread(file.fd, chunk.data(), std::min<std::uint64_t>(chunk.size(), length), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // the file shrank: the client sees a short body and retries
        if (!write_all(fd, std::string_view(chunk.data(), static_cast<std::size_t>(n)))) return false;
        offset += n;
        length -= static_cast<std::uint64_t>(n);
    }
    // If stop() ended the loop early, bytes promised in Content-Length are missing, so the
    // connection must not be reused.
    return keep_alive && length == 0;
}

}  // namespace media
