// hudlo_driver: the core's dispatcher behind a JSON-lines front end, for end-to-end tests and
// benchmarks without a window. Never installed. See kHelp for the protocol.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/strict_json.hpp"
#include "base/text.hpp"
#include "core/commands/dispatch.hpp"
#include "core/commands/state.hpp"
#include "support/memory_secrets.hpp"

namespace {

constexpr const char* kHelp = R"(usage: hudlo_driver [OPTIONS]

Serves the application's commands over standard input and output, one JSON value per line,
until standard input closes. Main commands run one at a time on the reading thread; async
commands run in parallel on workers, so their replies may come in any order. At the end of
input the driver waits for every call still running, then exits.

Options:
  --config-dir DIR     the config folder (settings.json); default: the XDG config folder
                       joined with the application identifier
  --data-dir DIR       the data folder (meetings/ is the default library); default: the XDG
                       data folder joined with the application identifier
  --resource-dir DIR   the resource folder (models/voices.onnx); default: as the application
                       finds it
  --service-url URL    the cloud service's base address, e.g. http://127.0.0.1:PORT/api/v1
  --memory-secrets     keep the key in memory instead of the Secret Service keyring
  --help               this text

Requests (standard input):
  {"id": ANY, "cmd": "list_meetings", "args": {...}}      "args" may be left out
Replies (standard output), one per request, with its id as given:
  {"id": ANY, "ok": true, "result": RESULT}
  {"id": ANY, "ok": false, "error": "text"}
  A line that is not such a request is answered with "id": null and ok false.
Events (standard output), in order with the replies of the thread that emitted them:
  {"event": "hudlo://recorder", "payload": PAYLOAD}
Driver-only event (not sent to a window): a folder allowed for playback, at start-up and
after set_storage_dir:
  {"event": "driver://allow_playback", "payload": "/folder"}

Folders open with the desktop's default handler (GIO); a test can register a fake one.
)";

// One ordered writer for replies and events.
class Output {
public:
    // One lock covers the text, its newline and the flush, so lines from different threads do not
    // mix and the reader gets each one without delay.
    void line(const std::string& text) {
        std::lock_guard lock(mutex_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    std::mutex mutex_;
};

// Gives a complete JSON string literal, quotes and escapes included, for pasting into the lines
// built by hand below.
std::string json_text(std::string_view text) { return strict_json::compact(nlohmann::ordered_json(text)); }

// Connects the commands to this process: events become output lines, and work posted from any
// thread is queued for the reading thread, which an eventfd wakes from its poll.
class DriverHost final : public commands::Host {
public:
    // Non-blocking, so that run_posted() does not hang when the counter is already zero.
    explicit DriverHost(Output& out) : out_(out), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~DriverHost() override {
        if (wake_ >= 0) ::close(wake_);
    }

    // The payload must already be JSON text on one line, as it is inserted unchanged.
    void emit(std::string_view event, std::string payload_json) override {
        out_.line("{\"event\":" + json_text(event) + ",\"payload\":" + payload_json + "}");
    }

    void allow_playback(const std::filesystem::path& folder) override {
        // A path can hold bytes that are not UTF-8, which a JSON string cannot carry.
        emit("driver://allow_playback", json_text(text::lossy_utf8(folder.native())));
    }

    std::expected<void, std::string> open_location(const std::string& uri) override {
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
        // The message is copied before the GError, which belongs to the caller, is freed.
        std::string text = error ? error->message : "не удалось открыть";
        if (error) g_error_free(error);
        return std::unexpected(std::move(text));
    }

    void post_to_main(std::function<void()> work) override {
        {
            // The work is queued before the eventfd is written, so a thread woken by it finds the
            // work there.
            std::lock_guard lock(mutex_);
            posted_.push_back(std::move(work));
        }
        std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

    int wake_fd() const { return wake_; }

    void run_posted() {
        // One read resets the counter, however many posts raised it: three posts before a wake-up
        // give one run of three items. The reset comes before the queue is taken, so a post
        // arriving in between is either taken now or leaves the descriptor readable for the next
        // round.
        std::uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
        std::deque<std::function<void()>> work;
        {
            std::lock_guard lock(mutex_);
            work.swap(posted_);
        }
        // Runs outside the lock, because work may itself post more; that lands in the emptied
        // queue and waits for the next round.
        for (auto& w : work) w();
    }

private:
    // Held by reference, so the output must outlive the host.
    Output& out_;
    int wake_;
    std::mutex mutex_;
    std::deque<std::function<void()>> posted_;
};

// Answers one request line, or passes it to the dispatcher, whose callback answers it. Blank lines
// get no reply.
void serve_line(commands::AppState& state, Output& out, std::string_view line) {
    if (text::is_blank(text::lossy_utf8(line))) return;
    auto request = nlohmann::ordered_json::parse(line, nullptr, false);
    // Kept as JSON text, so an id of any type goes back as it came. `refuse` captures it by
    // reference: refusals before the id is read say null, later ones carry the id.
    std::string id = "null";
    auto refuse = [&](std::string_view why) {
        out.line("{\"id\":" + id + ",\"ok\":false,\"error\":" + json_text(why) + "}");
    };
    if (request.is_discarded() || !request.is_object()) return refuse("запрос не читается как объект JSON");
    if (request.contains("id")) id = strict_json::compact(request["id"]);
    if (!request.contains("cmd") || !request["cmd"].is_string()) return refuse("в запросе нет строки \"cmd\"");
    std::string args = "{}";
    if (request.contains("args")) args = strict_json::compact(request["args"]);
    // The answer may come from a worker after this function has returned, so the callback owns a
    // copy of the id. It refers to `out`, which must still exist then.
    commands::invoke(state, request["cmd"].get<std::string>(), args, [&out, id](commands::Answer answer) {
        // answer.json is pasted in as JSON text in both cases; id 7 with an empty list gives
        // {"id":7,"ok":true,"result":[]}.
        out.line("{\"id\":" + id + (answer.ok ? ",\"ok\":true,\"result\":" : ",\"ok\":false,\"error\":") + answer.json + "}");
    });
}

// Reads standard input on this thread, serving each complete line, and runs posted work in
// between, until standard input closes.
void serve(commands::AppState& state, DriverHost& host, Output& out) {
    // Holds the bytes after the last newline until the rest of their line arrives, since one read
    // may end in the middle of a line.
    std::string pending;
    char buffer[65536];
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {host.wake_fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Posted work goes first, so a steady stream of requests cannot hold it back.
        if (fds[1].revents & POLLIN) host.run_posted();
        // A closed pipe may report a hang-up without POLLIN. Reading then still returns what is
        // left and finally 0, which ends the loop.
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t from = 0;
        // With "a\nbc\nd" pending, this serves "a" and "bc" as `from` moves to 2 and 5, then keeps
        // "d". The text is erased only after the loop, because the views point into it.
        for (auto lf = pending.find('\n'); lf != std::string::npos; lf = pending.find('\n', from)) {
            serve_line(state, out, std::string_view(pending).substr(from, lf - from));
            from = lf + 1;
        }
        pending.erase(0, from);
    }
    // A last line without a newline is served too.
    if (!pending.empty()) serve_line(state, out, pending);
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::filesystem::path> config, data, resources;
    commands::Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument and moves `i` past it. At the end of the list it gives nothing,
        // so an option without its value falls through to the "bad option" branch.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        std::optional<std::string> v;
        if (arg == "--help") {
            std::fputs(kHelp, stdout);
            return 0;
        } else if (arg == "--memory-secrets") {
            options.secrets = std::make_shared<testing_support::MemorySecrets>();
        } else if (arg == "--config-dir" && (v = value())) {
            config = *v;
        } else if (arg == "--data-dir" && (v = value())) {
            data = *v;
        } else if (arg == "--resource-dir" && (v = value())) {
            resources = *v;
        } else if (arg == "--service-url" && (v = value())) {
            options.service_url = *v;
        } else {
            std::fprintf(stderr, "hudlo_driver: bad option %s (see --help)\n", arg.c_str());
            return 2;
        }
    }

    commands::Folders folders;
    // The defaults are looked up only if a folder was left out, so a run that names all three
    // cannot fail here. Given folders then replace the defaults one by one.
    if (!config || !data || !resources) {
        auto found = commands::default_folders();
        if (!found) {
            std::fprintf(stderr, "hudlo_driver: %s\n", found.error().c_str());
            return 1;
        }
        folders = *found;
    }
    if (config) folders.config = *config;
    if (data) folders.data = *data;
    if (resources) folders.resources = *resources;

    // Never destroyed: a recording still running at the end of input is left to end with the
    // process, as when the window closes, and its track threads may emit until then.
    auto& out = *new Output;
    auto& host = *new DriverHost(out);
    auto state = commands::setup(folders, host, std::move(options));
    if (!state) {
        std::fprintf(stderr, "hudlo_driver: %s\n", state.error().c_str());
        return 1;
    }
    serve(**state, host, out);
    state->reset();  // waits for the calls still running; their replies go out first
    return 0;
}
