// What a local process that floods the media server with idle connections (no token needed)
// does to the program around it. The server runs in a child process under a soft descriptor
// limit of 1024 (a usual desktop limit); this process opens N connections to it and holds them.
// Meanwhile it reports the descriptors and threads the server's process holds, whether that
// process can still open a file, and whether a request with the token is answered; then, after
// the connections are closed, the same again.
//
//   bench_media_flood [--connections N]
//
// N is 1030 by default: more than the limit leaves room for.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "shell/media.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t entries(const fs::path& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
    return n;
}

int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The status of a request for `target` (0: no answer within 5 s) and the time it took.
std::pair<int, double> ask(int port, const std::string& target) {
    auto start = std::chrono::steady_clock::now();
    int fd = connect_to(port);
    if (fd < 0) return {0, 0};
    std::string text = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    char head[16] = {};
    ssize_t n = ::recv(fd, head, sizeof head - 1, MSG_WAITALL);
    ::close(fd);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {n >= 12 ? std::atoi(head + 9) : 0, took};
}

struct Link {
    int to_server[2];
    int from_server[2];
};

// The server's process: starts the server, sends its port and the file's target, then answers
// each "p" with the errno of opening a file (0 when it opened) until the pipe closes.
[[noreturn]] void run_server(const fs::path& file, Link link) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1024);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    media::Server server;
    if (!server.start()) std::_Exit(1);
    server.allow(file.parent_path());
    std::string target = server.url(file).substr(server.origin().size());
    int port = server.port();
    (void)!::write(link.from_server[1], &port, sizeof port);
    (void)!::write(link.from_server[1], target.c_str(), target.size() + 1);
    char command;
    while (::read(link.to_server[0], &command, 1) == 1) {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        int error = fd >= 0 ? 0 : errno;
        if (fd >= 0) ::close(fd);
        (void)!::write(link.from_server[1], &error, sizeof error);
    }
    std::_Exit(0);  // without stop(): a server whose acceptor ended cannot be waited for here
}

}  // namespace

int main(int argc, char** argv) {
    int count = 1030;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--connections") == 0) count = std::atoi(argv[i + 1]);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;  // the flood's own descriptors
    ::setrlimit(RLIMIT_NOFILE, &limit);

    testing_support::TempDir dir;
    const fs::path file = dir / "me.wav";
    testing_support::write_file(file, std::string(4096, 'a'));
    Link link{};
    if (::pipe(link.to_server) != 0 || ::pipe(link.from_server) != 0) return 1;
    pid_t server = ::fork();
    if (server == 0) {
        ::close(link.to_server[1]);  // so that the server's process sees the end of the commands
        ::close(link.from_server[0]);
        run_server(file, link);
    }
    ::close(link.to_server[0]);
    ::close(link.from_server[1]);
    int port = 0;
    if (::read(link.from_server[0], &port, sizeof port) != sizeof port) return 1;
    std::string target;
    for (char c; ::read(link.from_server[0], &c, 1) == 1 && c;) target += c;

    const fs::path proc = fs::path("/proc") / std::to_string(server);
    auto report = [&](const char* when) {
        (void)!::write(link.to_server[1], "p", 1);
        int error = 0;
        (void)!::read(link.from_server[0], &error, sizeof error);
        auto [status, took] = ask(port, target);
        std::printf("%-38s server's process: %4zu descriptors, %4zu threads, a file opens: %-20s tokened request: %s (%.3f s)\n",
                    when, entries(proc / "fd"), entries(proc / "task"), error ? std::strerror(error) : "yes",
                    status ? std::to_string(status).c_str() : "no answer", took);
    };
    report("before");

    std::vector<int> held;
    for (int i = 0; i < count; ++i) {
        if (int fd = connect_to(port); fd >= 0) held.push_back(fd);
        // Paced, so that the server's queue of 16 never overflows and every connection reaches it
        // at once rather than with the kernel's resent handshakes, seconds later.
        if (i % 8 == 7) std::this_thread::sleep_for(5ms);
    }
    // For the server to take what it will take: until its count of descriptors stands still.
    for (std::size_t last = 0, now = entries(proc / "fd"); now != last; now = entries(proc / "fd")) {
        last = now;
        std::this_thread::sleep_for(500ms);
    }
    report(("while " + std::to_string(held.size()) + " idle connections are held").c_str());
    for (int fd : held) ::close(fd);
    std::this_thread::sleep_for(500ms);
    report("after they closed");

    ::close(link.to_server[1]);
    ::waitpid(server, nullptr, 0);
}
