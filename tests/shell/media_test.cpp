// The loopback media server: which requests it serves, how it answers ranges, and what it
// refuses, over real sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/media.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using media::Span;
using testing_support::TempDir;
using testing_support::write_file;
using namespace std::chrono_literals;

// ---- Range headers ----

TEST(RangeTest, FormsOfOneRange) {
    struct Case {
        std::optional<std::string_view> header;
        Span::Kind kind;
        // Both ends are inclusive, as in the header itself.
        std::uint64_t first, last;
    };
    // Expected values are for a file of 100 bytes. A suffix counts back from the end, so bytes=-5
    // starts at 100 - 5 = 95, and one longer than the file starts at 0. An end past the file is
    // cut to 99, but a start at 100 or later can't be satisfied.
    const Case cases[] = {
        {std::nullopt, Span::Kind::Whole, 0, 0},
        {"bytes=0-9", Span::Kind::Part, 0, 9},
        {"bytes=10-", Span::Kind::Part, 10, 99},
        {"bytes=-5", Span::Kind::Part, 95, 99},
        {"bytes=-500", Span::Kind::Part, 0, 99},
        {"bytes=90-500", Span::Kind::Part, 90, 99},
        {"bytes=99-99", Span::Kind::Part, 99, 99},
        {"bytes=100-", Span::Kind::Unsatisfiable, 0, 0},
        {"bytes=100-200", Span::Kind::Unsatisfiable, 0, 0},
        {"bytes=-0", Span::Kind::Unsatisfiable, 0, 0},
        {"bytes=9-2", Span::Kind::Whole, 0, 0},      // not a valid range: the whole file
        {"bytes=0-1,5-6", Span::Kind::Whole, 0, 0},  // a list: the whole file
        {"items=0-5", Span::Kind::Whole, 0, 0},
        {"bytes=x-5", Span::Kind::Whole, 0, 0},
        {"bytes=-", Span::Kind::Whole, 0, 0},
    };
    for (const auto& c : cases) {
        Span span = media::parse_range(c.header, 100);
        SCOPED_TRACE(c.header ? std::string(*c.header) : "none");
        EXPECT_EQ(span.kind, c.kind);
        // The zeros in the other rows are fillers; first and last are compared just for a Part.
        if (c.kind == Span::Kind::Part) {
            EXPECT_EQ(span.first, c.first);
            EXPECT_EQ(span.last, c.last);
        }
    }
    // An empty file has no byte 0, so even the widest open range can't be satisfied.
    EXPECT_EQ(media::parse_range("bytes=0-", 0).kind, Span::Kind::Unsatisfiable);
}

TEST(PathCodingTest, EncodesEveryByteOutsideTheSafeSetAndDecodesBack) {
    // The letter я is two bytes in UTF-8, D1 8F, and each byte is escaped separately. Slashes
    // stay, since they separate the parts of the path.
    std::string path = "/home/я/a b#?%.wav";
    std::string encoded = media::encode_path(path);
    EXPECT_EQ(encoded, "/home/%D1%8F/a%20b%23%3F%25.wav");
    EXPECT_EQ(media::decode_path(encoded), path);
    // Decoding fails as a whole on an escape cut short, on digits that aren't hexadecimal and on
    // %00, since a zero byte would end the path early in a C call.
    EXPECT_EQ(media::decode_path("/a%2"), std::nullopt);
    EXPECT_EQ(media::decode_path("/a%zz"), std::nullopt);
    EXPECT_EQ(media::decode_path("/a%00b"), std::nullopt);
}

// ---- The server over real connections ----

struct Reply {
    int status = 0;
    // The status line and headers, without the blank line that ends them.
    std::string head;
    std::string body;
    // A case-sensitive substring search, so the header must be written just as the server writes
    // it.
    bool has(std::string_view header_line) const { return head.find(header_line) != std::string::npos; }
};

// A client socket to the server on `port`. Reads give up after 10 s, so that a server that
// never answers fails the test instead of hanging it. `receive_buffer` > 0 makes the client's
// socket buffer that small, so that the server soon has to wait for the client to read.
int open_client(int port, int receive_buffer = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // Set before connect, because TCP settles its window scaling during the handshake.
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // EXPECT rather than ASSERT, which can't be used in a function that returns a value. The
    // caller owns the descriptor and closes it.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// True when the server closed the connection; false when it is still open after 10 s.
bool closed_by_server(int fd) {
    char byte;
    // Zero is an orderly close and ECONNRESET an abrupt one. A timeout gives another errno, and a
    // received byte gives 1, so both count as still open.
    ssize_t n = ::recv(fd, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Status 0: the server closed the connection without an answer (or gave none in 10 s).
Reply request(int port, const std::string& text) {
    // Reads until the server closes, so the last request in the text should carry Connection:
    // close; otherwise the read lasts until the server drops the connection or the 10 s run out.
    int fd = open_client(port);
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) all.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    Reply reply;
    // Splits at the first blank line. When several requests were sent at once, the later replies
    // stay in the body, heads included.
    auto end = all.find("\r\n\r\n");
    reply.head = all.substr(0, end);
    reply.body = end == std::string::npos ? "" : all.substr(end + 4);
    // "HTTP/1.1 " takes 9 characters, so the three status digits start at index 9. The size check
    // keeps substr and stoi from throwing on an empty or very short answer.
    if (all.size() > 12) reply.status = std::stoi(all.substr(9, 3));
    return reply;
}

// Takes the server as an argument, for tests that start one with their own limits. The origin is
// cut off because the request line carries just the path.
std::string get_text(const media::Server& server, const fs::path& file) {
    return "GET " + server.url(file).substr(server.origin().size()) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

class MediaServerTest : public ::testing::Test {
protected:
    // Declared first because the two paths below are built from it. Members are destroyed in
    // reverse order, so the server goes before its folder is removed.
    TempDir dir;
    fs::path allowed = dir / "library";
    fs::path outside = dir / "private";
    media::Server server;
    std::string bytes;

    void SetUp() override {
        fs::create_directories(allowed / "m1" / "audio");
        fs::create_directories(outside);
        // The letters repeat every 26 bytes, so a slice shows its offset: bytes 0-1 are "ab" and
        // bytes 2-3 are "cd".
        for (int i = 0; i < 1000; ++i) bytes += static_cast<char>('a' + i % 26);
        write_file(allowed / "m1" / "audio" / "me.wav", bytes);
        write_file(outside / "secret.wav", "secret");
        // The links sit below the allowed folder but lead out of it, one as a file and one as a
        // folder, so a check on the path's text alone would let them through.
        fs::create_symlink(outside / "secret.wav", allowed / "m1" / "audio" / "link.wav");
        fs::create_directory_symlink(outside, allowed / "m1" / "out");
        // Reading this device never reaches an end, so serving it would not finish either.
        fs::create_symlink("/dev/zero", allowed / "zero.wav");
        // Its name begins with "library", which catches a check that compares path prefixes as
        // plain text without regard to folder borders.
        fs::create_directories(dir / "library-other");
        write_file(dir / "library-other" / "x.wav", "x");
        // A failed ASSERT in SetUp keeps the test body from running against a server that did not
        // start.
        ASSERT_TRUE(server.start().has_value());
        server.allow(allowed);
    }

    std::string token_prefix() const {
        std::string base = server.base();
        return base.substr(server.origin().size());  // "/TOKEN/"
    }
    // The extra text must be whole header lines, each ending in CRLF, because the blank line that
    // ends the head follows it directly.
    Reply get(const std::string& target, const std::string& method = "GET", const std::string& extra = "") {
        return request(server.port(), method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n");
    }
    Reply get_file(const fs::path& file, const std::string& extra = "") {
        // Drops the leading slash, since the token prefix already ends in one.
        std::string path = file.string().substr(1);
        return get(token_prefix() + media::encode_path(path), "GET", extra);
    }
};

TEST_F(MediaServerTest, AFileBelowAnAllowedFolderPlaysWholeAndSeeks) {
    Reply whole = get_file(allowed / "m1" / "audio" / "me.wav");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, bytes);
    EXPECT_TRUE(whole.has("Content-Type: audio/wav"));
    EXPECT_TRUE(whole.has("Accept-Ranges: bytes"));
    EXPECT_TRUE(whole.has("Content-Length: 1000"));

    struct Case {
        std::string range;
        int status;
        std::string content_range;
        // The slice of bytes the body must equal. For the 416 case the length is 0, so the body
        // must be empty.
        std::size_t first, length;
    };
    // An end past the file is cut off: bytes=500-2000 of 1000 bytes gives 500-999, which is 500
    // bytes. The refused range still reports the file's size, after an asterisk.
    const Case cases[] = {
        {"bytes=0-9", 206, "Content-Range: bytes 0-9/1000", 0, 10},
        {"bytes=990-", 206, "Content-Range: bytes 990-999/1000", 990, 10},
        {"bytes=-5", 206, "Content-Range: bytes 995-999/1000", 995, 5},
        {"bytes=500-2000", 206, "Content-Range: bytes 500-999/1000", 500, 500},
        {"bytes=1000-", 416, "Content-Range: bytes */1000", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        Reply part = get_file(allowed / "m1" / "audio" / "me.wav", "Range: " + c.range + "\r\n");
        EXPECT_EQ(part.status, c.status);
        EXPECT_TRUE(part.has(c.content_range)) << part.head;
        EXPECT_EQ(part.body, bytes.substr(c.first, c.length));
    }
}

TEST_F(MediaServerTest, HeadAnswersTheHeadersWithoutTheBody) {
    std::string target = token_prefix() + media::encode_path((allowed / "m1/audio/me.wav").string().substr(1));
    Reply head = get(target, "HEAD");
    EXPECT_EQ(head.status, 200);
    // The length is that of the body a GET would send, though none follows.
    EXPECT_TRUE(head.has("Content-Length: 1000"));
    EXPECT_EQ(head.body, "");
    // A range counts for HEAD as well: the status turns to 206, still with no body.
    Reply ranged = get(target, "HEAD", "Range: bytes=0-1\r\n");
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.body, "");
}

TEST_F(MediaServerTest, RefusesEverythingElse) {
    std::string me = (allowed / "m1/audio/me.wav").string().substr(1);
    std::string prefix = token_prefix();
    struct Case {
        std::string name, method, target;
        int status;
    };
    // A missing or wrong token gives 403. With the right token, a file that may not be served
    // gives 404 just like one that doesn't exist, and another method gives 405. The token cut
    // short loses its final slash and two characters and then gets a slash back, so a comparison
    // of just its beginning would fail here.
    const Case cases[] = {
        {"no token", "GET", "/" + me, 403},
        {"a wrong token", "GET", "/0123456789abcdef0123456789abcdef/" + me, 403},
        {"a token cut short", "GET", prefix.substr(0, prefix.size() - 3) + "/" + me, 403},
        {"a file outside", "GET", prefix + (outside / "secret.wav").string().substr(1), 404},
        {"a way out through ..", "GET", prefix + (allowed / "m1/../../private/secret.wav").string().substr(1), 404},
        {"an encoded ..", "GET", prefix + media::encode_path((allowed / "m1").string().substr(1)) + "/%2E%2E/%2E%2E/private/secret.wav", 404},
        {"a link out of the folder", "GET", prefix + (allowed / "m1/audio/link.wav").string().substr(1), 404},
        {"a folder linked from outside", "GET", prefix + (allowed / "m1/out/secret.wav").string().substr(1), 404},
        {"a folder", "GET", prefix + (allowed / "m1/audio").string().substr(1), 404},
        {"a device file", "GET", prefix + (allowed / "zero.wav").string().substr(1), 404},
        {"a folder whose name extends the allowed one", "GET", prefix + (dir / "library-other/x.wav").string().substr(1), 404},
        {"a missing file", "GET", prefix + (allowed / "none.wav").string().substr(1), 404},
        {"POST", "POST", prefix + me, 405},
        {"PUT", "PUT", prefix + me, 405},
        {"DELETE", "DELETE", prefix + me, 405},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply = get(c.target, c.method);
        EXPECT_EQ(reply.status, c.status) << reply.head;
        // Holds for error pages too: neither the outside file's content nor its name, which both
        // contain this word, may show up in a body.
        EXPECT_EQ(reply.body.find("secret"), std::string::npos);
    }
}

TEST_F(MediaServerTest, AFolderAllowedLaterIsServedFromThen) {
    Reply before = get_file(outside / "secret.wav");
    EXPECT_EQ(before.status, 404);
    // Called while the server is running, so the list of folders must take effect without a
    // restart.
    server.allow(outside);
    Reply after = get_file(outside / "secret.wav");
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, "secret");
}

TEST_F(MediaServerTest, AddressesCarryTheTokenAndTheEncodedPath) {
    EXPECT_EQ(server.origin(), "http://127.0.0.1:" + std::to_string(server.port()));
    std::string url = server.url("/a b/c.wav");
    EXPECT_EQ(url, server.base() + "a%20b/c.wav");
    // A slash, 32 characters of token and a slash, 34 in all.
    EXPECT_EQ(token_prefix().size(), 1 + 32 + 1u);
    media::Server other;
    ASSERT_TRUE(other.start().has_value());
    EXPECT_NE(other.base().substr(other.origin().size()), token_prefix()) << "every server draws its own token";
}

TEST_F(MediaServerTest, KeepsAConnectionOpenForTheNextRequest) {
    std::string target = token_prefix() + media::encode_path((allowed / "m1/audio/me.wav").string().substr(1));
    // Has no Connection: close, so the server must go on to the second request, which was sent in
    // the same write. The second one asks for the close that lets request() return.
    std::string one = "GET " + target + " HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1\r\n\r\n";
    std::string two = "GET " + target + " HTTP/1.1\r\nHost: x\r\nRange: bytes=2-3\r\nConnection: close\r\n\r\n";
    Reply reply = request(server.port(), one + two);
    EXPECT_EQ(reply.status, 206);
    // The reply was split at the first head, so the body holds "ab", then the whole second head,
    // then "cd".
    EXPECT_NE(reply.body.find("ab"), std::string::npos);
    EXPECT_NE(reply.body.find("HTTP/1.1 206"), std::string::npos);
    EXPECT_EQ(reply.body.substr(reply.body.size() - 2), "cd");
}

// ---- What no local client can do to the server, token or not ----

// Lowers this process's descriptor limit and takes every descriptor left; both come back when
// it ends.
class DescriptorsUsedUp {
public:
    // Any open descriptor will do as the template, since it is just duplicated.
    explicit DescriptorsUsedUp(int template_fd) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        // Lowers the soft limit alone, which a process may raise again up to the hard limit
        // without privileges. At 256 or less the loop below needs few calls.
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::dup(template_fd)) >= 0;) taken_.push_back(fd);
        // Read straight after the dup that failed, before another call can overwrite errno.
        error_ = errno;
    }
    ~DescriptorsUsedUp() {
        // The destructor gives the descriptors back at the end of the scope, even when a failed
        // ASSERT leaves the test early.
        for (int fd : taken_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    int error() const { return error_; }

private:
    rlimit saved_{};
    std::vector<int> taken_;
    int error_ = 0;
};

TEST_F(MediaServerTest, AcceptingGoesOnAfterTheProcessRanOutOfDescriptors) {
    // A first answer: the server's threads have started before descriptors run out (the
    // sanitizers' own checks at a thread's start need one).
    ASSERT_EQ(get_file(allowed / "m1" / "audio" / "me.wav").status, 200);
    // Created before the descriptors run out, because connect needs no new one but socket does.
    int waiting = ::socket(AF_INET, SOCK_STREAM, 0);
    {
        DescriptorsUsedUp used_up(waiting);
        // Makes sure the process's own limit was reached and dup did not stop for another reason.
        ASSERT_EQ(used_up.error(), EMFILE);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(server.port()));
        // The kernel completes the connection; the server's accept finds no descriptor for it.
        ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Leaves the server time to run into the failing accept while there are still no
        // descriptors.
        std::this_thread::sleep_for(300ms);
    }
    Reply reply = get_file(allowed / "m1" / "audio" / "me.wav");
    EXPECT_EQ(reply.status, 200) << "a request with the token is answered once descriptors are back";
    EXPECT_EQ(reply.body, bytes);
    ::close(waiting);
}

TEST_F(MediaServerTest, ConnectionsOverTheCapAreClosedAtOnceUntilAPlaceIsFree) {
    // A second server with its own limits; the fixture's runs with the defaults. It has its own
    // token and list of folders, so it needs its own allow and addresses from get_text.
    media::Server limited(media::Limits{.max_connections = 2});
    ASSERT_TRUE(limited.start().has_value());
    limited.allow(allowed);
    const fs::path me = allowed / "m1" / "audio" / "me.wav";
    // These two send nothing, yet each takes a place from the moment it is accepted.
    int idle[] = {open_client(limited.port()), open_client(limited.port())};
    int over = open_client(limited.port());
    EXPECT_TRUE(closed_by_server(over));
    EXPECT_EQ(request(limited.port(), get_text(limited, me)).status, 0) << "over the cap even a request with the token";
    ::close(over);

    ::close(idle[0]);
    int status = 0;
    // Retries for about 10 s, because the server notices the closed client in its own time. One
    // place is still held by idle[1], so a 200 proves that the other was given back.
    for (int i = 0; i < 200 && status != 200; ++i) {
        status = request(limited.port(), get_text(limited, me)).status;
        if (status != 200) std::this_thread::sleep_for(50ms);  // until the server has seen the close
    }
    EXPECT_EQ(status, 200);
    ::close(idle[1]);
}

TEST_F(MediaServerTest, AClientDrippingItsRequestIsClosedAtTheHeadDeadline) {
    // With a single place, the request at the end can succeed just when the dripping client has
    // lost its own.
    media::Server limited(media::Limits{.max_connections = 1, .head_deadline = 300ms});
    ASSERT_TRUE(limited.start().has_value());
    limited.allow(allowed);
    int drip = open_client(limited.port());
    bool closed = false;
    for (int i = 0; i < 200 && !closed; ++i) {  // a byte every 50 ms, for 10 s at most
        ::send(drip, "G", 1, MSG_NOSIGNAL);
        pollfd ready{drip, POLLIN, 0};
        // The poll also sets the pace: it waits up to 50 ms for the close before the next byte
        // goes out. A deadline that restarted with each byte would never be reached at this rate.
        closed = ::poll(&ready, 1, 50) > 0;  // a head cut short gets no answer: readable means closed
    }
    EXPECT_TRUE(closed) << "every byte arrived well inside the deadline, but the head never ended";
    ::close(drip);
    EXPECT_EQ(request(limited.port(), get_text(limited, allowed / "m1" / "audio" / "me.wav")).status, 200)
        << "its place is free again";
}

TEST_F(MediaServerTest, AClientThatReadsNothingIsDroppedAfterTheSendTimeout) {
    const fs::path big = allowed / "m1" / "audio" / "long.wav";
    // Creates the file empty, since resize_file needs an existing one.
    std::ofstream(big).close();
    fs::resize_file(big, 1 << 30);  // sparse: far more than the kernel buffers for one connection
    media::Server limited(media::Limits{.max_connections = 1, .send_timeout = 200ms});
    ASSERT_TRUE(limited.start().has_value());
    limited.allow(allowed);
    // The small receive buffer fills quickly, and as the test never reads from this socket, the
    // server's sends soon block.
    int stuck = open_client(limited.port(), 4096);
    std::string ask = get_text(limited, big);
    ASSERT_EQ(::send(stuck, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));

    // The one place stays taken until the server gives up on the stuck client.
    int status = 0;
    // While the place is taken, each try is closed without an answer and gives status 0, so the
    // loop pauses and asks again.
    for (int i = 0; i < 200 && status != 200; ++i) {
        status = request(limited.port(), get_text(limited, allowed / "m1" / "audio" / "me.wav")).status;
        if (status != 200) std::this_thread::sleep_for(50ms);
    }
    // The stuck client's socket is still open here, so the place can't have come free because the
    // client left.
    EXPECT_EQ(status, 200);
    ::close(stuck);
}

}  // namespace
