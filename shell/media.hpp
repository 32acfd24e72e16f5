// The loopback media server: the page's <audio> elements play and seek local files through it,
// since the web view's media stack cannot read the program's own URI scheme. It listens on
// 127.0.0.1 only, on a free port; every address carries a random token; it answers GET and HEAD
// for regular files that lie, after every symbolic link is resolved, below a folder that was
// allowed. Folders are only ever added.
//
// Not a general web server: one range per request at most (a list of ranges is answered with
// the whole file), no directory listings, no uploads.
//
// Any local process can connect, token or not, so no client may hold the server or the
// program's descriptors: open connections are capped (more are closed at once), a request head
// must arrive whole within one deadline, a client that takes no bytes is dropped after a send
// timeout, and running short of descriptors or memory only pauses accepting.
//
// Threads: one thread accepts, one thread serves each open connection (so at most
// `Limits::max_connections` of them); `allow` and `url` may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace media {

// The answer to a Range header for a file of `size` bytes.
struct Span {
    enum class Kind { Whole, Part, Unsatisfiable };
    Kind kind = Kind::Whole;
    std::uint64_t first = 0;  // Part: inclusive byte offsets
    std::uint64_t last = 0;
};
// `header` is the Range header's value, or nullopt without one. Forms: "bytes=a-b", "bytes=a-",
// "bytes=-n". A header we do not understand, or a list of ranges, is answered with the whole
// file, as a server may.
Span parse_range(std::optional<std::string_view> header, std::uint64_t size);

// The real path of `requested` when it names a regular file below one of `allowed` (compared
// component by component after resolving every link on both sides); nullopt otherwise.
std::optional<std::filesystem::path> resolve_allowed(const std::vector<std::filesystem::path>& allowed,
                                                     const std::filesystem::path& requested);

// "%XX" for every byte outside the unreserved set and "/": the path part of an address.
std::string encode_path(std::string_view path);
// The reverse; nullopt for a broken escape or a NUL byte.
std::optional<std::string> decode_path(std::string_view encoded);

// The content type the page's media element sees, by extension (lower-cased).
std::string content_type_for(const std::filesystem::path& path);

// The bounds on what a client may hold; the defaults are the program's, tests make them small.
struct Limits {
    // A connection accepted beyond this many is closed at once, unread.
    std::size_t max_connections = 32;
    // From accept for the first request of a connection, from the end of the previous answer
    // for the next one; it does not restart with every byte.
    std::chrono::milliseconds head_deadline{30000};
    // How long one send may wait for a client that reads nothing.
    std::chrono::milliseconds send_timeout{60000};
    // After accept fails for want of descriptors or memory; the waiting connection stays queued.
    std::chrono::milliseconds accept_pause{100};
};

class Server {
public:
    explicit Server(Limits limits = {}) : limits_(limits) {}
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds 127.0.0.1 on a free port and starts accepting. The failure is the system's text.
    std::expected<void, std::string> start();
    void stop();

    void allow(const std::filesystem::path& folder);
    // "http://127.0.0.1:PORT" (no slash): the origin the page's content policy admits for media.
    std::string origin() const;
    // origin() + "/" + token + "/": the prefix of every address; the page appends the file's
    // absolute path, encoded with encode_path.
    std::string base() const;
    std::string url(const std::filesystem::path& file) const;
    int port() const { return port_; }

private:
    using Clock = std::chrono::steady_clock;

    Limits limits_;
    int listener_ = -1;
    int port_ = 0;
    std::string token_;
    std::atomic<bool> stopping_{false};
    std::jthread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> allowed_;
    std::set<int> connections_;  // open connections, shut down by stop()
    std::condition_variable connections_done_;
    std::condition_variable stop_wanted_;  // wakes the acceptor's pause

    void accept_loop();
    void serve(int fd, Clock::time_point head_due);
    bool answer_one(int fd, std::string& buffer, Clock::time_point head_due);
    std::vector<std::filesystem::path> allowed() const;
};

}  // namespace media
