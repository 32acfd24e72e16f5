// A private D-Bus session bus with an unlocked gnome-keyring for the key-store tests: its
// own HOME and runtime folder, no service activation and no display, so that nothing of the
// user's desktop is touched and no unlock prompt can appear.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/temp_dir.hpp"

namespace testing_support {

class KeyringSession {
public:
    // Starts dbus-daemon and gnome-keyring-daemon and waits until the keyring answers on the
    // bus; throws std::runtime_error (with the daemons' logs) when it cannot.
    KeyringSession();
    ~KeyringSession();
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;

    const std::string& address() const { return address_; }
    // "NAME=value" lines for a child process that should use this session.
    std::vector<std::string> environment() const;

    // Points this process's session bus at this session (before anything has connected to a
    // bus) and keeps the process alive when the bus goes away at teardown. Throws when the
    // process is already connected to another bus.
    void use_in_this_process();

    // Locks the default collection as the user's "lock keyring" would.
    void lock_default_collection();
    // SIGSTOP / SIGCONT of the keyring daemon: a key store that takes calls and never answers.
    void pause_keyring();
    void resume_keyring();

private:
    std::unique_ptr<TempDir> dir_;
    std::string address_;
    pid_t bus_pid_ = -1;
    pid_t keyring_pid_ = -1;
    bool paused_ = false;

    std::string logs() const;
    void stop();
};

struct ProcessResult {
    int exit_code = -1;  // -1 when it did not exit normally
    bool killed_for_hanging = false;
    std::string output;  // standard output
};

// Runs argv[0] (a path) with exactly `environment`, collecting its standard output; a child
// still running after `kill_after` is killed and reported as hanging.
ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                          std::chrono::seconds kill_after = std::chrono::seconds(120));

}  // namespace testing_support
