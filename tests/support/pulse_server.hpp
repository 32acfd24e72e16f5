// A private PulseAudio daemon for one test: its own runtime folder, home and socket, two null
// sinks ("spk" for the speakers, "micsink" behind the remapped source "mic" that serves as the
// microphone) with a silent low-latency keep-alive stream each, so that capture starts at once.
// With a second microphone, "mic2" behind "micsink2" is set up the same way.
// While it lives, PULSE_SERVER in this process points at it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "support/temp_dir.hpp"

namespace testing_support {

class PulseServer {
public:
    enum class Setup {
        Full,            // speakers, microphone, defaults set
        NativeOnly,      // only the protocol: no sink and no source, so no microphone
        SpeakersOnly,    // speakers and no microphone: the default source is the speakers' monitor
        TwoMicrophones,  // Full, plus a second microphone "mic2" (fed through "micsink2")
    };

    // Throws std::runtime_error (with the daemon's log) when the daemon does not come up.
    explicit PulseServer(Setup setup = Setup::Full);
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    const std::string& address() const { return address_; }
    const std::filesystem::path& folder() const { return dir_.path(); }
    // The daemon's process, for measuring what it spends.
    pid_t daemon_pid() const { return daemon_; }

    // Plays a WAV file into "spk" or "micsink" and waits until it has been played.
    void play(std::string_view sink, const std::filesystem::path& wav) const;
    // Ends the daemon at once, as a crash of the audio server would.
    void kill_daemon();
    // Unloads the module that made the source, as unplugging that microphone would.
    void unload_source(std::string_view source) const;

    // Speech from espeak-ng as a 16 kHz mono 16-bit WAV file.
    static void make_speech(std::string_view text, const std::filesystem::path& wav);

private:
    TempDir dir_;
    std::string address_;
    pid_t daemon_ = -1;
    std::vector<pid_t> keep_alive_;
    std::string previous_server_;
    bool had_previous_server_ = false;
};

// Runs a program to its end and returns its exit status (-1 when it could not run).
int run_program(const std::vector<std::string>& argv);

}  // namespace testing_support
