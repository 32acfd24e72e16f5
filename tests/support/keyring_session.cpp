/*
 * Runs a private D-Bus daemon and a GNOME keyring daemon on it, both kept to a temporary folder,
 * so that tests can use a real secret service apart from the user's. The constructor starts the
 * bus, reads its address from a pipe, starts the keyring with that address, passes it the password
 * and polls the bus until the service name is taken. Tests then reach the service from child
 * processes through environment(), or from their own process through use_in_this_process. Teardown
 * takes the keyring down before the bus it is connected to.
 */
#include "support/keyring_session.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

namespace testing_support {
namespace {

constexpr const char* login_password = "hudlo-test-password";

// Owns both ends of a pipe. A closed end is set to -1, so closing it early and again in the
// destructor is harmless.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        // Close-on-exec keeps the original descriptors out of the children; a child gets just the
        // end that a dup2 file action copies, since the copy does not carry the flag.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void close_write() {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// argv and envp as the C arrays posix_spawn wants; the strings stay owned by the vectors.
std::vector<char*> c_array(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment, FileActions& actions) {
    auto args = c_array(argv);
    auto env = c_array(environment);
    pid_t pid = -1;
    // Searches PATH for a bare name such as dbus-daemon. The error code is the return value, not
    // errno, which is why strerror is given rc.
    int rc = ::posix_spawnp(&pid, args[0], &actions.actions, nullptr, args.data(), env.data());
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

void end_process(pid_t& pid) {
    // kill with 0 or -1 would signal a whole process group or every process it may reach, so a pid
    // that was not started or is already cleared stops here.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    // Waits without a limit until the child has ended and reaps it; a wait interrupted by a signal
    // is repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

// waitpid gives 0 while the child runs. When this returns true the child has been reaped and its
// pid may be reused, so the caller must forget it.
bool exited(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

// Opens a connection of its own, separate from the one GIO shares within the process. The message
// bus flag makes GIO register with the bus, which is needed before calls can be routed by name.
ConnectionPtr connect(const std::string& address) {
    GError* error = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
    if (!c) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot connect to the private bus: " + message);
    }
    return ConnectionPtr(c);
}

// Takes over the floating `arguments`, so callers do not release them. A D-Bus error, a reply of
// another type than reply_type or 30 s without an answer ends in an exception.
VariantPtr call(GDBusConnection* c, const char* destination, const char* path, const char* interface,
                const char* method, GVariant* arguments, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(c, destination, path, interface, method, arguments,
                                                  G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr,
                                                  &error);
    if (!reply) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error(std::string(method) + " failed: " + message);
    }
    return VariantPtr(reply);
}

std::string bus_guid(const std::string& address) {
    auto at = address.find("guid=");
    if (at == std::string::npos) return {};
    // For "guid=ab12,x=y" the comma is at 9, so 9 - 5 = 4 characters are taken. Without a later
    // comma find gives npos, the count becomes huge and substr stops at the end of the string.
    return address.substr(at + 5, address.find(',', at) - (at + 5));
}

}  // namespace

KeyringSession::KeyringSession() : dir_(std::make_unique<TempDir>()) {
    auto home = dir_->path() / "home";
    auto runtime = dir_->path() / "run";
    std::filesystem::create_directory(home);
    std::filesystem::create_directory(runtime);
    // The runtime directory is expected to be open to its owner alone.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);

    // No <servicedir>: nothing is activated behind the test's back, in particular no prompter.
    write_file(dir_->path() / "bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:dir=" +
                   dir_->path().string() +
                   "</listen>\n"
                   "  <auth>EXTERNAL</auth>\n"
                   "  <policy context=\"default\">\n"
                   "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                   "    <allow eavesdrop=\"true\"/>\n"
                   "    <allow own=\"*\"/>\n"
                   "  </policy>\n"
                   "</busconfig>\n");

    const char* path_env = std::getenv("PATH");
    // Built from nothing but PATH and fixed entries, so the daemons do not inherit the address of
    // the user's own bus or display.
    std::vector<std::string> base_env = {
        std::string("PATH=") + (path_env ? path_env : "/usr/bin:/bin"),
        "HOME=" + home.string(),
        "XDG_RUNTIME_DIR=" + runtime.string(),
        "LC_ALL=C.UTF-8",
    };

    // The destructor does not run for a constructor that throws, so the handler below has to stop
    // whatever was started by then.
    try {
        Pipe address_pipe;
        {
            FileActions actions;
            posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_adddup2(&actions.actions, address_pipe.write, 1);
            posix_spawn_file_actions_addopen(&actions.actions, 2, (dir_->path() / "bus.log").c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
            bus_pid_ = spawn({"dbus-daemon", "--config-file=" + (dir_->path() / "bus.conf").string(), "--nofork",
                              "--print-address=1"},
                             base_env, actions);
        }
        // With our copy of the write end closed, a daemon that dies without printing anything
        // shows up as end of file; otherwise the read below would block for good.
        address_pipe.close_write();
        std::string line;
        char c;
        while (true) {
            ssize_t n = ::read(address_pipe.read, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            // End of file and read errors end the line just as a newline does; an empty result is
            // then treated as the failure.
            if (n <= 0 || c == '\n') break;
            line.push_back(c);
        }
        if (line.empty()) throw std::runtime_error("dbus-daemon printed no address");
        address_ = line;

        Pipe password;
        {
            FileActions actions;
            posix_spawn_file_actions_adddup2(&actions.actions, password.read, 0);
            posix_spawn_file_actions_addopen(&actions.actions, 1, (dir_->path() / "keyring.log").c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // File actions run in the order they were added: descriptor 1 must already point to
            // the log when it is copied to 2.
            posix_spawn_file_actions_adddup2(&actions.actions, 1, 2);
            auto env = base_env;
            env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
            keyring_pid_ = spawn({"gnome-keyring-daemon", "--unlock", "--foreground", "--components=secrets"}, env,
                                 actions);
        }
        password.close_read();
        // The daemon reads the login keyring's password up to the end of its input.
        std::string pw = login_password;
        if (::write(password.write, pw.data(), pw.size()) != static_cast<ssize_t>(pw.size()))
            throw std::runtime_error("cannot hand the password to gnome-keyring-daemon");
        password.close_write();

        auto bus = connect(address_);
        for (int attempt = 0;; ++attempt) {
            auto reply = call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), "(b)");
            gboolean owned = FALSE;
            g_variant_get(reply.get(), "(b)", &owned);
            // Owning the name is the sign that the service can be called; a process that merely
            // runs may not have reached that point.
            if (owned) break;
            if (exited(keyring_pid_)) {
                // exited has reaped the child, so the pid is cleared to keep stop() from
                // signalling or waiting for it again.
                keyring_pid_ = -1;
                throw std::runtime_error("gnome-keyring-daemon ended before it took its bus name");
            }
            // With 20 ms between attempts this comes to about 60 s, plus the time of the calls
            // themselves.
            if (attempt > 3000) throw std::runtime_error("gnome-keyring-daemon did not take its bus name");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    } catch (const std::runtime_error& e) {
        // The logs are read now because the temporary folder goes away once the exception leaves
        // the constructor.
        std::string message = std::string(e.what()) + "\n" + logs();
        stop();
        throw std::runtime_error(message);
    }
}

KeyringSession::~KeyringSession() {
    stop();
}

void KeyringSession::stop() {
    // A stopped process does not act on SIGTERM until it is continued, so without this the wait in
    // end_process would not return.
    if (paused_ && keyring_pid_ > 0) ::kill(keyring_pid_, SIGCONT);
    paused_ = false;
    end_process(keyring_pid_);
    end_process(bus_pid_);
}

std::string KeyringSession::logs() const {
    std::string out;
    for (const char* name : {"bus.log", "keyring.log"}) {
        std::error_code ec;
        // A start that failed early may have left no keyring.log; a file that does not exist is
        // skipped.
        if (!std::filesystem::exists(dir_->path() / name, ec)) continue;
        out += std::string(name) + ":\n" + read_file(dir_->path() / name);
    }
    return out;
}

std::vector<std::string> KeyringSession::environment() const {
    const char* path_env = std::getenv("PATH");
    return {
        std::string("PATH=") + (path_env ? path_env : "/usr/bin:/bin"),
        "HOME=" + (dir_->path() / "home").string(),
        "XDG_RUNTIME_DIR=" + (dir_->path() / "run").string(),
        "LC_ALL=C.UTF-8",
        "DBUS_SESSION_BUS_ADDRESS=" + address_,
    };
}

// Must run before anything else in the process has opened the shared session bus, because GIO
// reads the address when it first connects and then hands out the same connection while it is in
// use.
void KeyringSession::use_in_this_process() {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    GError* error = nullptr;
    GDBusConnection* raw = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!raw) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot connect to the private bus: " + message);
    }
    ConnectionPtr bus(raw);
    // The process's shared connection must be this one, or the tests would reach the user's
    // own keyring.
    const gchar* guid = g_dbus_connection_get_guid(bus.get());
    // The guid identifies the bus server, so a mismatch means the shared connection was made
    // earlier, to a different bus.
    if (!guid || bus_guid(address_) != guid) throw std::runtime_error("this process already uses another session bus");
    // A shared bus connection ends the process when the bus goes away; ours goes at teardown.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
}

void KeyringSession::lock_default_collection() {
    auto bus = connect(address_);
    auto alias = call(bus.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
                      "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"), "(o)");
    const gchar* collection = nullptr;
    // "&o" borrows the string from the reply, so `alias` has to stay alive until the Lock call has
    // been built.
    g_variant_get(alias.get(), "(&o)", &collection);
    // The Secret Service answers "/" for an alias that points to no collection.
    if (std::string_view(collection) == "/") throw std::runtime_error("the keyring has no default collection");
    // The "^ao" format below reads the array up to its null entry.
    const gchar* paths[] = {collection, nullptr};
    call(bus.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
         g_variant_new("(^ao)", paths), "(aoo)");
}

// The stopped daemon keeps its connection and its bus name, so callers see a service that exists
// but does not answer. paused_ tells stop() to continue it first.
void KeyringSession::pause_keyring() {
    ::kill(keyring_pid_, SIGSTOP);
    paused_ = true;
}

void KeyringSession::resume_keyring() {
    ::kill(keyring_pid_, SIGCONT);
    paused_ = false;
}

// Collects standard output until the child closes it or kill_after has passed; standard error goes
// where the test's own goes. Unlike spawn, it does not search PATH, so argv[0] must be a path.
ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                          std::chrono::seconds kill_after) {
    Pipe output;
    FileActions actions;
    posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions.actions, output.write, 1);
    auto args = c_array(argv);
    auto env = c_array(environment);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, args[0], &actions.actions, nullptr, args.data(), env.data());
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    // Otherwise our own write end would keep the pipe open and the loop would not see the end of
    // the output.
    output.close_write();

    ProcessResult result;
    auto deadline = std::chrono::steady_clock::now() + kill_after;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Durations are cut to whole milliseconds, so 0.4 ms left counts as expired. The check
        // also keeps a negative timeout, which means waiting forever, away from poll.
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            result.killed_for_hanging = true;
            break;
        }
        pollfd p{output.read, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // On a timeout the next round finds the deadline passed and does the killing there.
        if (ready <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(output.read, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of output normally means that the child has exited, or at least closed its standard
        // output.
        if (n <= 0) break;
        result.output.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal, as after the SIGKILL above, has no exit code, and the field keeps
    // its initial value.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

}  // namespace testing_support
