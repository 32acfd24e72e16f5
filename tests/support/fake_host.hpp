// A host for the command tests: it records every event, allowed folder and opened location,
// can be told to fail or throw when opening, and runs posted work when asked. Also the
// application set up on a private temporary folder, and a blocking call through the
// dispatcher.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/commands/dispatch.hpp"
#include "core/commands/host.hpp"
#include "core/commands/state.hpp"
#include "support/memory_secrets.hpp"
#include "support/temp_dir.hpp"

namespace testing_support {

struct HostEvent {
    std::string name;
    std::string payload;
};

class FakeHost final : public commands::Host {
public:
    void emit(std::string_view event, std::string payload_json) override;
    void allow_playback(const std::filesystem::path& folder) override;
    std::expected<void, std::string> open_location(const std::string& uri) override;
    void post_to_main(std::function<void()> work) override;

    // What open_location answers from now on: success, a failure text, or a throw.
    void open_fails_with(std::optional<std::string> text) { open_failure_ = std::move(text); }
    void open_throws(bool yes) { open_throws_ = yes; }
    // Runs inside allow_playback, on the caller's thread (to act in the middle of a command).
    void on_allow(std::function<void(const std::filesystem::path&)> hook) { on_allow_ = std::move(hook); }

    std::vector<HostEvent> events() const;
    std::vector<std::filesystem::path> allowed() const;
    std::vector<std::string> opened() const;
    // Waits (generously) until `done` holds for the events so far.
    bool wait_events(const std::function<bool(const std::vector<HostEvent>&)>& done,
                     std::chrono::seconds limit = std::chrono::seconds(60)) const;
    void run_posted();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<HostEvent> events_;
    std::vector<std::filesystem::path> allowed_;
    std::vector<std::string> opened_;
    std::deque<std::function<void()>> posted_;
    std::optional<std::string> open_failure_;
    bool open_throws_ = false;
    std::function<void(const std::filesystem::path&)> on_allow_;
};

// A recording of meeting `id` as the state holds one, on a live silent source that writes no
// file: for the commands that must see a recording without a device.
commands::Recording pretend_recording(std::string id);

// One call through the dispatcher, waited for.
struct Called {
    bool ok = false;
    std::string json;
    std::size_t calls = 0;  // how many times respond was called (exactly once is right)
};
Called call(commands::AppState& state, std::string_view name, std::string_view args_json = "{}");

// The application on a private folder: config/, data/ (data/meetings the default library),
// an in-memory key store and a fake host.
class App {
public:
    explicit App(const std::filesystem::path& base = std::filesystem::temp_directory_path(),
                 std::string service_url = "http://127.0.0.1:9/api/v1");
    ~App();

    TempDir dir;
    FakeHost host;
    std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
    std::unique_ptr<commands::AppState> state;

    std::filesystem::path config() const { return dir / "config"; }
    std::filesystem::path data() const { return dir / "data"; }
    std::filesystem::path library() const { return dir / "data" / "meetings"; }
    Called operator()(std::string_view name, std::string_view args_json = "{}") { return call(*state, name, args_json); }
    // Builds the state again (a new start of the program).
    void restart();

private:
    std::string service_url_;
};

}  // namespace testing_support
