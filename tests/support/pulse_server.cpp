/*
 * Runs a throwaway PulseAudio daemon and the command-line tools that drive it, all as child
 * processes started through one spawn helper. The constructor writes a startup script for the
 * chosen setup, starts the daemon on a socket in its own temporary folder, polls until it answers,
 * then starts the silent streams. Only after that does it point PULSE_SERVER of this process at
 * the socket, and the destructor puts the old value back after ending the children. The other
 * methods run client tools against the stored address and turn a non-zero exit status into an
 * exception.
 */
#include "support/pulse_server.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testing_support {

namespace {

// argv and env as the C calls want them; the strings must outlive the call.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    // The exec calls take mutable char pointers and find the end of the list by its null entry,
    // hence the non-const parameter and the last push_back.
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// This process's environment with some variables replaced or removed (empty value).
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        const auto name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& change : changes) replaced = replaced || change.first == name;
        if (!replaced) env.push_back(std::move(entry));
    }
    for (const auto& [name, value] : changes) {
        if (!value.empty()) env.push_back(name + "=" + value);
    }
    return env;
}

// Both lists are taken by value so that the pointers made from them stay valid through the spawn.
// Output and errors are appended to one file, so a caller that reuses a file finds the earlier
// text still in it.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, const std::filesystem::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    auto args = c_strings(argv);
    auto envp = c_strings(env);
    pid_t pid = -1;
    // posix_spawnp returns its error number rather than setting errno, so rc is what gets tested.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// Gives the exit status, or -1 when a signal ended the child or waiting failed. An interrupted
// wait is started again.
int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void end_process(pid_t pid, int signal_number) {
    // -1 marks "no process" here. Passed on to kill it would signal every process this user may
    // signal.
    if (pid <= 0) return;
    ::kill(pid, signal_number);
    // Waiting also reaps the child, so no zombie stays behind.
    wait_for(pid);
}

}  // namespace

int run_program(const std::vector<std::string>& argv) {
    try {
        return wait_for(spawn(argv, environment_with({}), "/dev/null"));
    } catch (const std::exception&) {
        return -1;
    }
}

PulseServer::PulseServer(Setup setup) {
    const auto runtime = dir_ / "runtime";
    const auto home = dir_ / "home";
    std::filesystem::create_directories(runtime);
    std::filesystem::create_directories(home);
    const auto socket = dir_ / "native";
    address_ = "unix:" + socket.string();

    std::string script = "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket.string() + "\n";
    std::vector<std::string> sinks;
    // The sinks named here get a keep-alive stream later: none for NativeOnly, one for
    // SpeakersOnly, two for Full, three for TwoMicrophones.
    if (setup != Setup::NativeOnly) {
        script += "load-module module-null-sink sink_name=spk\n";
        sinks.push_back("spk");
    }
    if (setup == Setup::Full || setup == Setup::TwoMicrophones) {
        script +=
            "load-module module-null-sink sink_name=micsink\n"
            "load-module module-remap-source master=micsink.monitor source_name=mic\n";
        sinks.push_back("micsink");
    }
    if (setup == Setup::TwoMicrophones) {
        script +=
            "load-module module-null-sink sink_name=micsink2\n"
            "load-module module-remap-source master=micsink2.monitor source_name=mic2\n";
        sinks.push_back("micsink2");
    }
    if (setup != Setup::NativeOnly) script += "set-default-sink spk\n";
    if (setup == Setup::Full || setup == Setup::TwoMicrophones) script += "set-default-source mic\n";
    write_file(dir_ / "test.pa", script);

    const auto log = dir_ / "daemon.log";
    // -n skips the default startup script, so only test.pa decides which modules exist, and the
    // idle time of -1 keeps the daemon up while no client is connected.
    daemon_ = spawn({"pulseaudio", "-n", "-F", (dir_ / "test.pa").string(), "--daemonize=no", "--exit-idle-time=-1",
                     "--use-pid-file=no", "--log-target=stderr"},
                    environment_with({{"XDG_RUNTIME_DIR", runtime.string()},
                                      {"HOME", home.string()},
                                      {"PULSE_SERVER", ""},
                                      {"DISPLAY", ""},
                                      {"DBUS_SESSION_BUS_ADDRESS", ""}}),
                    log);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The socket takes calls some time after the spawn, so a successful "pactl info" is the sign
    // of readiness. The deadline is looked at only after a failed try.
    while (run_program({"pactl", "-s", address_, "info"}) != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::string text;
            try {
                text = read_file(log);
            } catch (const std::exception&) {
            }
            // The destructor does not run when the constructor throws, so the daemon has to be
            // ended here.
            end_process(daemon_, SIGKILL);
            daemon_ = -1;
            throw std::runtime_error("the test PulseAudio daemon did not start:\n" + text);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    {
        for (const auto& sink : sinks) {
            keep_alive_.push_back(spawn({"pacat", "-p", "-s", address_, "-d", sink, "--latency-msec=20", "--raw",
                                         "--format=s16le", "--rate=16000", "--channels=1", "/dev/zero"},
                                        environment_with({}), dir_ / "keep-alive.log"));
        }
    }

    // The value is copied into a string because the setenv below may invalidate the pointer from
    // getenv.
    if (const char* previous = std::getenv("PULSE_SERVER")) {
        had_previous_server_ = true;
        previous_server_ = previous;
    }
    ::setenv("PULSE_SERVER", address_.c_str(), 1);
}

PulseServer::~PulseServer() {
    // After kill_daemon the daemon's pid is -1, and end_process then does nothing for it.
    for (pid_t pid : keep_alive_) end_process(pid, SIGKILL);
    end_process(daemon_, SIGKILL);
    if (had_previous_server_) {
        ::setenv("PULSE_SERVER", previous_server_.c_str(), 1);
    } else {
        ::unsetenv("PULSE_SERVER");
    }
}

void PulseServer::play(std::string_view sink, const std::filesystem::path& wav) const {
    const int status = run_program({"paplay", "-s", address_, "-d", std::string(sink), wav.string()});
    if (status != 0) throw std::runtime_error("paplay failed for " + wav.string());
}

void PulseServer::kill_daemon() {
    end_process(daemon_, SIGKILL);
    // The pid has been reaped and the system may reuse it, so it is forgotten before the
    // destructor could signal it.
    daemon_ = -1;
}

void PulseServer::unload_source(std::string_view source) const {
    const auto listing = dir_ / "modules.txt";
    // spawn appends, so a listing left by an earlier call would be read first and give outdated
    // module indexes.
    std::filesystem::remove(listing);
    if (wait_for(spawn({"pactl", "-s", address_, "list", "short", "modules"}, environment_with({}), listing)) != 0) {
        throw std::runtime_error("pactl could not list the modules");
    }
    // Lines of "index<TAB>name<TAB>arguments".
    const std::string wanted = "source_name=" + std::string(source);
    std::istringstream lines(read_file(listing));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string index, name, arguments;
        std::getline(fields, index, '\t');
        std::getline(fields, name, '\t');
        std::getline(fields, arguments, '\t');
        std::istringstream words(arguments);
        for (std::string word; words >> word;) {
            // Whole words are compared, so "source_name=mic" does not match "source_name=mic2".
            // For a line with index 7 whose arguments are "master=micsink.monitor
            // source_name=mic", asking for "mic" unloads module 7 and leaves the sink behind it
            // loaded.
            if (word != wanted) continue;
            if (run_program({"pactl", "-s", address_, "unload-module", index}) != 0) {
                throw std::runtime_error("pactl could not unload module " + index);
            }
            return;
        }
    }
    throw std::runtime_error("no module made the source " + std::string(source));
}

void PulseServer::make_speech(std::string_view text, const std::filesystem::path& wav) {
    // espeak-ng writes at its voice's own rate, so its output goes to a side file next to the
    // target, which sox converts.
    const auto raw = wav.string() + ".espeak.wav";
    if (run_program({"espeak-ng", "-w", raw, std::string(text)}) != 0) throw std::runtime_error("espeak-ng failed");
    if (run_program({"sox", raw, "-r", "16000", "-c", "1", "-b", "16", wav.string()}) != 0) {
        throw std::runtime_error("sox failed");
    }
    std::filesystem::remove(raw);
}

}  // namespace testing_support
