// The command bridge between the page and the core, without the web view: the shape of a
// call as the page sends it, the dispatcher the window hands calls to, and the one ordered
// queue that carries replies, events and other work onto the main thread.
//
// The page sends {"kind": "command" | "service", "name": NAME, "args": {...}}. Commands go to
// the core; services (dialogs, the media server's address) are the window's own.
//
// Threads: `Dispatch` is called on the main thread; its `Respond` may be called from any
// thread, exactly once. `MainQueue::push` may be called from any thread; the work runs on the
// main thread in the order it was pushed.
#pragma once

#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace bridge {

// ok: the result's compact JSON; !ok: one JSON string, the failure's text.
struct Answer {
    bool ok = false;
    std::string json;
};
using Respond = std::function<void(Answer)>;
using Dispatch = std::function<void(std::string_view name, std::string_view args_json, Respond respond)>;

struct Call {
    enum class Kind { Command, Service };
    Kind kind = Kind::Command;
    std::string name;
    std::string args_json = "{}";
};
// The failure is the text the page's promise rejects with.
std::expected<Call, std::string> parse_call(std::string_view message_json);

// The failure text inside a failed answer ("\"нет\"" -> "нет"); a malformed answer gives its
// raw text, so that nothing the core said is lost.
std::string failure_text(const Answer& answer);

// A JSON string literal of `text`.
std::string json_string(std::string_view text);

// Work for the main thread, run in push order. `wake` is called (from the pushing thread)
// when the queue goes from empty to not empty; the owner then calls `drain` on the main thread.
class MainQueue {
public:
    explicit MainQueue(std::function<void()> wake) : wake_(std::move(wake)) {}
    void push(std::function<void()> work);
    // Runs everything queued, including work pushed while draining; a work item that throws
    // is dropped and the rest still run.
    void drain();

private:
    std::function<void()> wake_;
    std::mutex mutex_;
    std::deque<std::function<void()>> work_;
    bool woken_ = false;
};

}  // namespace bridge
