// A running recording (or sound check): one thread per source, each reading its capture,
// writing its WAV track when it has a file, and reporting levels, long silences, returning
// sound and failures as events.
//
// Usage:
//   auto session = recorder::Session::start_with(std::move(tracks), sink, recorder::kSilenceAfter);
//   session->set_paused(true);              // samples are discarded meanwhile, no silence alert
//   session->recorded_ms();                 // any thread: the longest track's length so far
//   session->tracks();                      // any thread: which tracks still record, and why not
//   auto written = std::move(*session).stop();  // joins the track threads: call off the window's thread
//   // dropping a session without stop() tells its threads to finish and lets them end alone
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/pcm.hpp"
#include "audio/source.hpp"
#include "core/transcript.hpp"

namespace recorder {

struct Track {
    transcript::Speaker speaker;
    std::optional<std::filesystem::path> path;  // none for a level meter (the sound check)
    std::unique_ptr<source::Capture> capture;
};

struct Written {
    transcript::Speaker speaker;
    std::uint64_t ms = 0;  // samples written / pcm::kSamplesPerMs

    friend bool operator==(const Written&, const Written&) = default;
};

struct Level {
    transcript::Speaker speaker;
    float dbfs = -90.0f;
    std::uint64_t ms = 0;
};
struct TrackFailed {
    transcript::Speaker speaker;
    std::string error;
};
struct Silent {
    transcript::Speaker speaker;
    std::uint64_t seconds = 0;
};
struct Heard {
    transcript::Speaker speaker;
};
using Event = std::variant<Level, TrackFailed, Silent, Heard>;

// {"data": {...}, "kind": tag}, every object's keys in alphabetical order.
nlohmann::json to_json(const Event& event);

// Called from every track thread at once; must be thread-safe.
using EventSink = std::shared_ptr<const std::function<void(Event)>>;

// "me.wav", "others.wav", and "audio.wav" for every other speaker.
std::string_view track_file(const transcript::Speaker& speaker);

inline constexpr auto kSilenceAfter = std::chrono::seconds(60);

// One track of a running session: `error` says why it stopped recording before the session's
// stop (its source failed or ended, or its file could not be written); none while it records.
struct TrackState {
    transcript::Speaker speaker;
    std::optional<std::string> error;

    friend bool operator==(const TrackState&, const TrackState&) = default;
};

// The atomics the track threads share with the session and the commands.
struct Flags {
    std::atomic<bool> stop{false};
    std::atomic<bool> paused{false};
    std::atomic<std::uint64_t> recorded_ms{0};
};

// The body of one track thread.
std::optional<Written> run_track(Track track, std::optional<pcm::WavWriter> writer, Flags& flags,
                                 const EventSink& emit, std::chrono::steady_clock::duration silence_after);

class Session {
public:
    // Creates each track's file and starts its thread "hudlo-track-<file>". On a failure
    // nothing keeps running: the threads already started are stopped and waited for.
    static std::expected<Session, std::string> start_with(std::vector<Track> tracks, EventSink emit,
                                                          std::chrono::steady_clock::duration silence_after);

    Session(Session&&) noexcept = default;
    Session& operator=(Session&&) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // Without stop: the threads are told to finish and left to end on their own.
    ~Session();

    // Stops every track, waits for them and returns what the tracks with a file wrote, in
    // track order.
    std::vector<Written> stop() &&;

    void set_paused(bool paused) { flags_->paused.store(paused, std::memory_order_relaxed); }
    bool paused() const { return flags_->paused.load(std::memory_order_relaxed); }
    // The largest length written by any track so far.
    std::uint64_t recorded_ms() const { return flags_->recorded_ms.load(std::memory_order_relaxed); }
    // Every track in track order. A track's error is set before its track_failed event is
    // emitted, so whoever hears the event and asks here sees it.
    std::vector<TrackState> tracks() const;

private:
    // Why a track ended before the stop, written by its thread and read by any.
    struct Ending {
        mutable std::mutex lock;
        std::optional<std::string> error;
        void set_once(std::string text);
        std::optional<std::string> get() const;
    };
    struct Handle {
        std::thread thread;
        std::shared_ptr<std::optional<Written>> result;
        transcript::Speaker speaker;
        std::shared_ptr<Ending> ending;
    };
    Session(std::shared_ptr<Flags> flags, std::vector<Handle> handles)
        : flags_(std::move(flags)), handles_(std::move(handles)) {}
    void abandon();

    std::shared_ptr<Flags> flags_;
    std::vector<Handle> handles_;
};

}  // namespace recorder
