// A stand-in for the application state as the long commands see it: a real meeting store in a
// folder, a fixed key and settings, job slots with cancellation, and a host that records every
// event. Hooks let a test act at the moment a command reaches a step. Test-only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "core/commands/long_commands.hpp"

namespace testing_support {

struct Emitted {
    std::string event;
    std::string payload;  // compact JSON
};

class RecordingHost : public commands::Host {
public:
    void emit(std::string_view event, std::string payload_json) override;
    void allow_playback(const std::filesystem::path&) override {}
    std::expected<void, std::string> open_location(const std::string&) override { return {}; }
    void post_to_main(std::function<void()> work) override { work(); }

    std::vector<Emitted> events() const;
    // Called on the emitting thread after each event is recorded.
    std::function<void(const Emitted&)> on_emit;

private:
    mutable std::mutex mutex_;
    std::vector<Emitted> events_;
};

class LongState : public commands::LongState {
public:
    LongState(std::filesystem::path library, std::string service_url, std::filesystem::path voices_model);

    bool is_recording(std::string_view id) const override;
    std::expected<std::string, std::string> key() const override;
    std::expected<settings::Settings, std::string> settings() const override;
    std::expected<commands::JobSlot, std::string> start_job(std::string_view id) override;
    std::shared_ptr<meetings::Store> store() const override;
    std::filesystem::path voices_model() const override { return voices_model_; }
    std::string service_url() const override { return service_url_; }
    commands::Host& host() override { return host_; }

    // Requests the cancellation of the meeting's running job; false when none runs.
    bool cancel(std::string_view id);
    bool job_running(std::string_view id) const;
    std::size_t store_calls() const { return store_calls_; }

    RecordingHost& recording_host() { return host_; }
    settings::Settings settings_value;
    std::string recording_id;  // the meeting "being recorded"
    // Called on the command's thread with the number of the call, from 1.
    std::function<void(std::size_t)> on_store;

private:
    std::shared_ptr<meetings::Store> store_;
    std::string service_url_;
    std::filesystem::path voices_model_;
    RecordingHost host_;
    mutable std::mutex jobs_mutex_;
    std::map<std::string, std::stop_source, std::less<>> jobs_;
    mutable std::atomic<std::size_t> store_calls_{0};
};

// A meeting with these track files (already in its audio folder) as stopped tracks.
std::string add_meeting(meetings::Store& store, const std::vector<meetings::AudioTrack>& tracks);

// espeak-ng's voice reading `text`, as 16 kHz mono samples (needs espeak-ng and sox).
std::vector<std::int16_t> speak(const std::filesystem::path& work, const std::string& voice, const std::string& text);

// Writes the samples as a track file.
void write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples);

}  // namespace testing_support
