/*
 * Runs the driver with two pipes, one into its standard input and one from its standard output,
 * and exchanges JSON lines with it. A call takes a fresh id, writes the request and then reads
 * lines until the reply with that id appears; events and replies to other ids are put aside in the
 * public vectors on the way. Reading goes through one buffer, since a read may end in the middle
 * of a line or hold several. finish is the orderly end, and destruction without it kills the
 * child.
 */
#include "support/driver_process.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testing_support {

std::filesystem::path driver_program() {
    if (const char* dir = std::getenv("HUDLO_BINARY_DIR")) return std::filesystem::path(dir) / "tests" / "hudlo_driver";
    // Without the variable, the build directory is found from the running program: /b/tests/x goes
    // up two levels to /b and gives /b/tests/hudlo_driver.
    auto self = std::filesystem::read_symlink("/proc/self/exe");
    return self.parent_path().parent_path() / "tests" / "hudlo_driver";
}

DriverProcess::DriverProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& environment) {
    // Keyed by name with the whole "NAME=value" as the value, so an entry given by the caller
    // replaces the inherited one instead of standing beside it.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry;
    }
    for (const auto& entry : environment) env[entry.substr(0, entry.find('='))] = entry;
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    // The pointers lead into the strings of argv_text, so that vector must be complete before the
    // first one is taken and must live until the spawn. The same holds for env_text below.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (auto& [name, entry] : env) env_text.push_back(entry);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int to_child[2], from_child[2];
    // The close-on-exec flag keeps the original ends out of the child; the copies made by dup2 do
    // not carry it. Otherwise the child would hold a write end of its own input and never see it
    // end.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    // posix_spawn returns the error number instead of setting errno, so the text is made from rc.
    if (rc != 0) throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(rc));
    ::signal(SIGPIPE, SIG_IGN);
}

DriverProcess::~DriverProcess() {
    if (in_ >= 0) ::close(in_);
    // After finish, pid_ and in_ are -1, so nothing is closed or killed twice. The wait after the
    // kill keeps a zombie from staying behind.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
}

void DriverProcess::send(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // With SIGPIPE ignored since the constructor, writing to a driver that has exited fails
        // here as an exception instead of ending the test process.
        if (n <= 0) throw std::runtime_error("the driver does not take input");
        done += static_cast<std::size_t>(n);
    }
}

std::optional<nlohmann::json> DriverProcess::next(std::chrono::milliseconds limit) {
    // One deadline covers the whole wait, so output that arrives in pieces does not extend it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
            auto line = buffer_.substr(0, lf);
            buffer_.erase(0, lf + 1);
            if (std::getenv("HUDLO_TRACE_DRIVER")) std::fprintf(stderr, "driver> %s\n", line.c_str());
            return nlohmann::json::parse(line);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("no output from the driver in time");
        pollfd fd{out_, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) throw std::runtime_error("poll");
        // A timeout or an interrupted poll leaves revents at 0 and goes back to the deadline
        // check. A hang-up still leads to the read, because output may be left in the pipe; once
        // that is used up, the read returns 0 and the result is nullopt.
        if (!(fd.revents & (POLLIN | POLLHUP))) continue;
        char chunk[65536];
        ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

nlohmann::json DriverProcess::reply_to(long id, std::chrono::milliseconds limit) {
    // The reply may have been read already while another id was awaited. It is taken out of the
    // list, so it is handed over once.
    for (auto it = other_replies.begin(); it != other_replies.end(); ++it) {
        if ((*it)["id"] == id) {
            auto reply = std::move(*it);
            other_replies.erase(it);
            return reply;
        }
    }
    for (;;) {
        // The limit applies to each line anew, so a steady flow of events can make the whole wait
        // longer than limit.
        auto line = next(limit);
        if (!line) throw std::runtime_error("the driver ended before its reply to " + std::to_string(id));
        if (line->contains("event")) events.push_back(*line);
        else if ((*line)["id"] == id) return *line;
        else other_replies.push_back(*line);
    }
}

nlohmann::json DriverProcess::call(std::string_view cmd, std::string_view args_json) {
    long id = fresh_id();
    nlohmann::json request = nlohmann::json::object();
    request["id"] = id;
    request["cmd"] = std::string(cmd);
    request["args"] = nlohmann::json::parse(args_json);
    send(request.dump());
    return reply_to(id);
}

int DriverProcess::finish(std::chrono::seconds limit) {
    ::close(in_);
    in_ = -1;
    // The output is read to its end before waitpid: a child blocked on a full pipe would never
    // exit.
    while (auto line = next(limit)) {
        if (line->contains("event")) events.push_back(*line);
        else other_replies.push_back(*line);
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testing_support
