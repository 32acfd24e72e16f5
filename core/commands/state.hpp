// The one state object every command shares, its job slots, and the start-up that builds it.
// It is not the dispatcher (dispatch.hpp) and holds no command body.
//
// Ownership. `setup` builds one AppState; the host keeps it until the program ends. It owns the
// paths fixed at start-up, the key store, the current meeting store (a shared handle that
// `set_storage_dir` alone replaces: a command copies the handle and finishes on that copy),
// the running recording, the running sound check, the job slots, the marks of running imports
// and the worker threads of the async commands. Destroying it waits for those workers.
//
// Threads. Main commands run on the host's main thread, async commands on `spawn`ed workers.
// Recording and sound-check threads never touch AppState; they reach the host through the
// event sink the recording commands hand them.
//
// Every thread of the program, by its name (the system keeps the first 15 bytes):
//   (main)               the host's main loop: GTK and WebKit, main commands, answers to the page
//   hudlo-<command>      one per async command call (`Workers`), also runs its blocking steps
//   hudlo-chunk          one per speech chunk in flight during a transcription (at most `concurrency`)
//   hudlo-http           one per openrouter::Client in use: the transfer loop of all its requests
//   hudlo-key-timer      ends a key-store call that outlives its time limit
//   hudlo-track-<file>   one per recorded track: reads its capture, writes its WAV, meters levels
//   hudlo-mic            the microphone's capture loop
//   hudlo-pulse          a PulseAudio connection's event loop, one per open capture stream
//   hudlo-media-acc      the media server's accept loop
//   hudlo-media          one per open media connection
//
// Locks, outer before inner; no other nesting exists:
//   recording → check                  (recorder_start stops the sound check)
//   recording → store handle (read)    (only long enough to copy the handle)
//   recording or store handle (write) → the store's own mutex
// The jobs lock is never held together with another lock.
//
// Usage:
//   auto state = commands::setup(commands::default_folders().value(), host, {});
//   auto job = (*state)->start_job(id);        // the meeting's slot, or the busy text
//   if (job->token.stop_requested()) ...       // cancel_job(id) asks the job to end
//   // the slot is free again when `job` is destroyed
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/datetime.hpp"
#include "core/commands/host.hpp"
#include "core/meetings.hpp"
#include "core/openrouter.hpp"
#include "core/recorder.hpp"
#include "core/settings.hpp"

namespace commands {

// Names the config and data folders and is the key store's service name.
inline constexpr std::string_view app_id = settings::Keyring::service;

// What every command body gives back: the result's JSON (null for none) or the failure text.
using Result = std::expected<nlohmann::ordered_json, std::string>;

inline constexpr std::string_view kBusyText = "Над этой записью уже идёт работа — дождись её или отмени";
inline constexpr std::string_view kMovingText = "Дождись, пока закончится перенос записей";
inline constexpr std::string_view kJobsRunningText = "Дождись, пока закончится расшифровка или ответ ИИ";
inline constexpr std::string_view kImportRunningText = "Дождись, пока закончится добавление аудиофайла";
inline constexpr std::string_view kNoKeyText = "Не подключён ИИ: добавь ключ OpenRouter в настройках";

struct Recording {
    std::string meeting_id;
    recorder::Session session;
    std::optional<std::string> system_error;  // none while others.wav records
    datetime::LocalDateTime started_at;
};

class AppState;

// The guard of one taken job slot. Destroying it frees the slot; cancelling does not.
class Job {
public:
    Job(Job&& other) noexcept;
    Job& operator=(Job&&) = delete;
    Job(const Job&) = delete;
    ~Job();

    std::string id;
    std::stop_token token;

private:
    friend class AppState;
    Job(std::string id, AppState& state, std::stop_token token);
    AppState* state_;
};

// The mark of one running import (add_audio). While any exists the library does not move.
class Import {
public:
    Import(Import&& other) noexcept;
    Import& operator=(Import&&) = delete;
    Import(const Import&) = delete;
    ~Import();

private:
    friend class AppState;
    explicit Import(AppState& state) : state_(&state) {}
    AppState* state_;
};

// Threads of the async commands, one per call, finished before their owner is destroyed.
class Workers {
public:
    Workers() = default;
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    // Waits for every running call.
    ~Workers();

    // Runs `work` on a new thread named `name`; its token is set when the owner goes away.
    void spawn(std::string_view name, std::function<void(std::stop_token)> work);
    void wait_idle();

private:
    void reap_locked();

    std::mutex mutex_;
    std::condition_variable idle_;
    std::list<std::jthread> running_;
    std::list<std::list<std::jthread>::iterator> finished_;
    std::size_t active_ = 0;
};

class AppState {
public:
    AppState(Host& host, std::filesystem::path settings_path, std::filesystem::path default_meetings_dir,
             std::filesystem::path voices_model, std::shared_ptr<settings::Secrets> secrets,
             std::filesystem::path library_root, std::string service_url);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;
    // Waits for the async commands still running, then stops a sound check. A running
    // recording is left to end on its own, as when the program quits.
    ~AppState();

    Host& host;
    const std::filesystem::path settings_path;
    const std::filesystem::path default_meetings_dir;
    const std::filesystem::path voices_model;  // empty when the resources were not found
    const std::shared_ptr<settings::Secrets> secrets;
    // The cloud service's base address for every openrouter::Client a command builds.
    const std::string service_url;
    // How long a source stays quiet before the recorder reports it silent (shorter in tests).
    std::chrono::steady_clock::duration silence_after = recorder::kSilenceAfter;

    // True only when the running recording belongs to exactly this meeting.
    bool is_recording(std::string_view meeting_id);
    // The stored key, read from the key store on every call.
    std::expected<std::string, std::string> key();
    // settings.json, read on every call.
    std::expected<settings::Settings, std::string> settings();
    // The meeting's job slot, or the busy text; refused while the library moves.
    std::expected<Job, std::string> start_job(std::string_view meeting_id);
    // The mark of an import, or the moving text while the library moves.
    std::expected<Import, std::string> start_import();
    // Asks the meeting's job, if any, to end; its slot stays taken until it does.
    void cancel_job(std::string_view meeting_id);

    // A copy of the current store handle.
    std::shared_ptr<meetings::Store> store();

    // Runs an async command's work on a worker thread.
    void spawn(std::string_view name, std::function<void(std::stop_token)> work) { workers_.spawn(name, std::move(work)); }

    // The state of the recording commands. Lock `recording_lock` (then `check_lock`) to use them.
    std::mutex recording_lock;
    std::optional<Recording> recording;
    std::mutex check_lock;
    std::optional<recorder::Session> check;

    // For set_storage_dir: holds the store handle's write lock while the library moves.
    std::unique_lock<std::shared_mutex> lock_store_for_move() { return std::unique_lock(store_lock_); }
    // The handle and its replacement while the caller holds the write lock.
    std::shared_ptr<meetings::Store> store_locked() const { return store_; }
    void replace_store_locked(std::shared_ptr<meetings::Store> store) { store_ = std::move(store); }
    // Under one hold of the jobs lock: refuses (with the text to show) when any slot is taken
    // or an import runs, else marks a move as running until `end_move` (new jobs and imports
    // are refused meanwhile).
    std::expected<void, std::string> begin_move();
    void end_move();

private:
    friend class Job;
    friend class Import;
    void release_job(const std::string& id);
    void end_import();

    std::shared_mutex store_lock_;
    std::shared_ptr<meetings::Store> store_;
    std::mutex jobs_lock_;
    std::map<std::string, std::stop_source, std::less<>> jobs_;
    bool moving_ = false;
    std::size_t imports_ = 0;
    Workers workers_;  // last: its threads use everything above
};

// Lets the page play files below the folder, through the host; folders are only ever added.
void allow_playback(AppState& state, const std::filesystem::path& folder);

struct Folders {
    std::filesystem::path config;
    std::filesystem::path data;
    std::optional<std::filesystem::path> resources;
};

// GLib's user config and data folders joined with the application identifier (so
// XDG_CONFIG_HOME and XDG_DATA_HOME apply); resources = share/tarvel-hudlo under the installed
// prefix found from /proc/self/exe, or the source tree when the program runs from its build
// folder.
std::expected<Folders, std::string> default_folders();

struct Options {
    std::string service_url = std::string(openrouter::api_root);
    std::shared_ptr<settings::Secrets> secrets;  // null: the Secret Service keyring
    std::chrono::steady_clock::duration silence_after = recorder::kSilenceAfter;
};

// Reads the settings (any failure counts as no storage_dir), chooses the library root,
// allows it for playback, repairs interrupted recordings and builds the state. Creates no
// folder, thread or timer.
std::expected<std::unique_ptr<AppState>, std::string> setup(const Folders& folders, Host& host, Options options);

}  // namespace commands
