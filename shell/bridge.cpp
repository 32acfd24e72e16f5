/*
 * Checks and unpacks the page's calls, converts texts to and from JSON strings, and carries work
 * from other threads to the thread that drains the queue. The parsing functions keep no state; the
 * queue's deque and its wake flag change together under one mutex.
 */
#include "shell/bridge.hpp"

#include <nlohmann/json.hpp>

namespace bridge {

using nlohmann::json;

std::expected<Call, std::string> parse_call(std::string_view message_json) {
    json message = json::parse(message_json, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return std::unexpected("вызов не является объектом");
    Call call;
    auto kind = message.find("kind");
    // A call without a kind stays a command, the default; any other value is refused.
    if (kind != message.end() && *kind == "service") call.kind = Call::Kind::Service;
    else if (kind != message.end() && *kind != "command") return std::unexpected("неизвестный вид вызова");
    auto name = message.find("name");
    if (name == message.end() || !name->is_string()) return std::unexpected("у вызова нет имени");
    call.name = name->get<std::string>();
    auto args = message.find("args");
    // Missing or null args leave the default "{}", so the receiver gets an object's text either
    // way.
    if (args != message.end() && !args->is_null()) {
        if (!args->is_object()) return std::unexpected("аргументы вызова должны быть объектом");
        call.args_json = args->dump(-1, ' ', false, json::error_handler_t::replace);
    }
    return call;
}

std::string failure_text(const Answer& answer) {
    json value = json::parse(answer.json, nullptr, false);
    if (!value.is_discarded() && value.is_string()) return value.get<std::string>();
    return answer.json;
}

std::string json_string(std::string_view text) {
    // With the replace handler, bytes that are not UTF-8 become U+FFFD; the default handler would
    // throw.
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

void MainQueue::push(std::function<void()> work) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
        // woken_ stays true from this push until drain finds the queue empty, so a burst of pushes
        // wakes the owner once.
        if (!woken_) woken_ = wake = true;
    }
    if (wake) wake_();
}

void MainQueue::drain() {
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            if (work_.empty()) {
                // Cleared under the lock that saw the queue empty: a later push then wakes again,
                // and none falls between the two.
                woken_ = false;
                return;
            }
            work = std::move(work_.front());
            work_.pop_front();
        }
        // drain runs inside a GLib callback, which no exception may cross; and a stop here
        // would leave the rest queued with no wake to come.
        try {
            // Runs without the lock, so the work may itself call push.
            work();
        } catch (...) {
        }
    }
}

}  // namespace bridge
