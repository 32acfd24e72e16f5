/*
 * Records what the commands do to their host, under one mutex, and hands it to the test as copies.
 * Emitted events also wake the condition variable that wait_events sleeps on, while posted work
 * stays queued until the test runs it. A separate helper turns the callback-based dispatcher into
 * a blocking call, and App ties a state to this host, releasing the former state before building
 * the next.
 */
#include "support/fake_host.hpp"

#include <future>
#include <thread>
#include <stdexcept>

#include "support/fake_capture.hpp"

namespace testing_support {

void FakeHost::emit(std::string_view event, std::string payload_json) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back(HostEvent{std::string(event), std::move(payload_json)});
    }
    changed_.notify_all();
}

void FakeHost::allow_playback(const std::filesystem::path& folder) {
    {
        std::lock_guard lock(mutex_);
        allowed_.push_back(folder);
    }
    // Called with the lock released, so that the hook may use this host again, for instance
    // through allowed(), which takes the same non-recursive mutex.
    if (on_allow_) on_allow_(folder);
}

std::expected<void, std::string> FakeHost::open_location(const std::string& uri) {
    std::lock_guard lock(mutex_);
    if (open_throws_) throw std::runtime_error("opener exploded");
    if (open_failure_) return std::unexpected(*open_failure_);
    opened_.push_back(uri);
    return {};
}

void FakeHost::post_to_main(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(work));
}

std::vector<HostEvent> FakeHost::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::filesystem::path> FakeHost::allowed() const {
    std::lock_guard lock(mutex_);
    return allowed_;
}

std::vector<std::string> FakeHost::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

bool FakeHost::wait_events(const std::function<bool(const std::vector<HostEvent>&)>& done,
                           std::chrono::seconds limit) const {
    std::unique_lock lock(mutex_);
    // The predicate runs with the mutex held, so `done` must judge by the vector it is given and
    // not call events().
    return changed_.wait_for(lock, limit, [&] { return done(events_); });
}

void FakeHost::run_posted() {
    std::deque<std::function<void()>> work;
    {
        std::lock_guard lock(mutex_);
        // Taking the whole queue out lets the work run unlocked and post again; what it posts
        // waits for the next run_posted.
        work.swap(posted_);
    }
    for (auto& w : work) w();
}

Called call(commands::AppState& state, std::string_view name, std::string_view args_json) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        Called called;
    };
    // The callback shares ownership, so an answer that arrives after the timeout has thrown still
    // finds its target alive.
    auto shared = std::make_shared<Shared>();
    commands::invoke(state, name, args_json, [shared](commands::Answer answer) {
        {
            std::lock_guard lock(shared->mutex);
            // The first answer is the one kept; a second one leaves ok and json alone and just
            // brings calls to 2.
            if (shared->called.calls++ == 0) {
                shared->called.ok = answer.ok;
                shared->called.json = std::move(answer.json);
            }
        }
        shared->done.notify_all();
    });
    std::unique_lock lock(shared->mutex);
    if (!shared->done.wait_for(lock, std::chrono::seconds(120), [&] { return shared->called.calls > 0; })) {
        throw std::runtime_error("no answer to " + std::string(name));
    }
    // A second answer would come right after the first: give it a moment to show.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.lock();
    return shared->called;
}

App::App(const std::filesystem::path& base, std::string service_url) : dir(base), service_url_(std::move(service_url)) {
    restart();
}

App::~App() { state.reset(); }

void App::restart() {
    // The old state must end before setup opens the same folders again; when setup fails, state
    // stays null and the error is thrown.
    state.reset();
    commands::Folders folders{config(), data(), source_dir()};
    auto made = commands::setup(folders, host, commands::Options{service_url_, secrets});
    if (!made) throw std::runtime_error(made.error());
    state = std::move(*made);
}

commands::Recording pretend_recording(std::string id) {
    std::vector<recorder::Track> tracks;
    tracks.push_back({transcript::Speaker::me(), std::nullopt, std::make_unique<SignalCapture>(SignalCapture::Pace::Live)});
    auto session = recorder::Session::start_with(
        std::move(tracks), std::make_shared<const std::function<void(recorder::Event)>>([](recorder::Event) {}),
        recorder::kSilenceAfter);
    if (!session) throw std::runtime_error("a silent recording did not start: " + session.error());
    return commands::Recording{std::move(id), std::move(*session), std::nullopt, datetime::now()};
}

}  // namespace testing_support
