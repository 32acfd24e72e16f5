// Every recorder event the tracks emitted, in arrival order, with a way to wait for one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/recorder.hpp"

namespace testing_support {

class EventLog {
public:
    recorder::EventSink sink() {
        return std::make_shared<const std::function<void(recorder::Event)>>([this](recorder::Event e) {
            {
                std::lock_guard lock(mutex_);
                events_.push_back(std::move(e));
            }
            changed_.notify_all();
        });
    }

    // Waits (generously) until `done` holds for the events so far.
    template <class Pred>
    bool wait_until(Pred done, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(events_); });
    }

    std::vector<recorder::Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<recorder::Event> events_;
};

}  // namespace testing_support
