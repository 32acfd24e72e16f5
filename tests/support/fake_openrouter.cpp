/*
 * Runs an HTTP server on a thread of its own and answers each request from a script that the test
 * may change meanwhile. A request is logged and counted, then matched to a reply by its path below
 * the root, and the reply is sent either whole or piece by piece through a content provider.
 * Scripts, log and counters share one mutex, and one condition variable serves both the test's
 * waits and the delays inside replies. Setting the stopping flag wakes those delays, which is what
 * lets the destructor join the thread.
 */
#include "support/fake_openrouter.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace fake_openrouter {

namespace {
constexpr std::string_view root = "/api/v1";

// The parameter is unsigned char because tolower is undefined for the negative values a plain char
// can hold.
std::string lower(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}
}  // namespace

Reply Reply::json(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body.push_back({milliseconds(0), std::move(body)});
    return r;
}

// The gap comes before each line, the first included, so three lines with a gap of 10 ms take at
// least 30 ms. An empty string in `lines` becomes the bare newline that ends a server-sent event.
Reply Reply::events(const std::vector<std::string>& lines, milliseconds gap) {
    Reply r;
    r.content_type = "text/event-stream";
    r.chunked = true;
    for (const auto& line : lines) r.body.push_back({gap, line + "\n"});
    return r;
}

std::string key_reply(std::string_view label, double usage, bool free_tier) {
    nlohmann::ordered_json data = {{"label", label},          {"limit", nullptr},
                                   {"limit_remaining", nullptr}, {"limit_reset", nullptr},
                                   {"usage", usage},          {"usage_daily", usage},
                                   {"is_free_tier", free_tier}, {"is_provisioning_key", false}};
    return nlohmann::ordered_json{{"data", data}}.dump();
}

// Ids count up from 0 and the top-level text joins the segments with single spaces: "a" and "b"
// give "a b". The usage numbers are fixed and do not follow the segments' times.
std::string stt_reply(const std::vector<std::tuple<double, double, std::string>>& segments) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    std::string all;
    int id = 0;
    for (const auto& [start, end, text] : segments) {
        list.push_back({{"id", id++}, {"start", start}, {"end", end}, {"text", text}});
        if (!all.empty()) all += ' ';
        all += text;
    }
    nlohmann::ordered_json reply = {{"text", all},
                                    {"language", "russian"},
                                    {"segments", list},
                                    {"usage", {{"type", "duration"}, {"seconds", 6}, {"cost", 0.0006}}}};
    return reply.dump();
}

std::string chat_chunk(std::string_view content, std::optional<std::string_view> finish_reason) {
    nlohmann::ordered_json choice = {{"index", 0},
                                     {"delta", {{"role", "assistant"}, {"content", content}}},
                                     {"finish_reason", finish_reason ? nlohmann::ordered_json(*finish_reason)
                                                                     : nlohmann::ordered_json(nullptr)}};
    nlohmann::ordered_json chunk = {{"id", "gen-1"},
                                    {"provider", "Fake"},
                                    {"model", "fake/model"},
                                    {"object", "chat.completion.chunk"},
                                    {"created", 1766000000},
                                    {"choices", {choice}}};
    return "data: " + chunk.dump();
}

std::string chat_reply(std::string_view content, std::string_view finish_reason) {
    nlohmann::ordered_json reply = {
        {"id", "gen-1"},
        {"object", "chat.completion"},
        {"choices",
         {{{"index", 0},
           {"message", {{"role", "assistant"}, {"content", content}}},
           {"finish_reason", finish_reason}}}},
        {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
    return reply.dump();
}

std::optional<std::string> Request::header(std::string_view name) const {
    // The name is lowered to match the keys, which handle stores in lower case; the lookup itself
    // is case-sensitive.
    auto it = headers.find(lower(std::string(name)));
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

struct Server::State {
    Options options;
    httplib::Server http;
    int port = 0;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Set once, by the destructor, and never cleared; pause and hang both give up when they see
    // it.
    bool stopping = false;
    std::map<std::string, Reply> standing;
    std::map<std::string, std::deque<Reply>> queued;
    std::map<std::string, std::function<Reply(const Request&)>> makers;
    std::vector<Request> log;
    // Client ports seen so far. A port that is new here marks a new connection, which decides
    // whether connection_delay applies.
    std::set<int> ports;
    std::size_t in_flight = 0;
    std::size_t max_in_flight = 0;
    std::size_t finished = 0;

    // Queued replies go first, then a maker, then the standing reply, then 404. With A and B
    // queued over a standing C, four requests get A, B, C and C.
    Reply pick(const Request& request) {
        std::function<Reply(const Request&)> make;
        {
            std::lock_guard lock(mutex);
            if (auto q = queued.find(request.path); q != queued.end() && !q->second.empty()) {
                Reply r = std::move(q->second.front());
                q->second.pop_front();
                return r;
            }
            // The maker is copied out and called after the lock is released, so it may take its
            // time or ask the server for its requests without a deadlock.
            if (auto m = makers.find(request.path); m != makers.end()) make = m->second;
            else if (auto s = standing.find(request.path); s != standing.end()) return s->second;
        }
        if (make) return make(request);
        return Reply::json(404, R"({"error":{"message":"Not Found","code":404}})");
    }

    // Sleeps, unless the server stops first; false when it stopped.
    bool pause(milliseconds delay) {
        std::unique_lock lock(mutex);
        // wait_for returns the predicate's value, so wake-ups caused by other requests do not
        // shorten the delay; just a stop does.
        return !changed.wait_for(lock, delay, [&] { return stopping; });
    }

    void hang() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stopping; });
    }

    void done() {
        std::lock_guard lock(mutex);
        --in_flight;
        ++finished;
        changed.notify_all();
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        Request logged;
        logged.method = req.method;
        // Scripts and log use the path below the root: "/api/v1/key" is kept as "/key". A path
        // outside the root is kept as it came.
        logged.path = req.path.starts_with(root) ? req.path.substr(root.size()) : req.path;
        for (const auto& [name, value] : req.headers) logged.headers.emplace(lower(name), value);
        logged.body = req.body;
        logged.arrived = std::chrono::steady_clock::now();
        logged.client_port = req.remote_port;
        bool new_connection = false;
        {
            // Log entry and counters change together before a reply is picked, so a test woken by
            // wait_in_flight finds the request already in the log.
            std::lock_guard lock(mutex);
            log.push_back(logged);
            new_connection = ports.insert(req.remote_port).second;
            ++in_flight;
            max_in_flight = std::max(max_in_flight, in_flight);
            changed.notify_all();
        }
        if (new_connection && options.connection_delay.count() > 0) pause(options.connection_delay);
        auto reply = std::make_shared<Reply>(pick(logged));
        // When the server stops during this delay the hang is dropped too, so that the request
        // runs to its end.
        if (reply->head_delay.count() > 0 && !pause(reply->head_delay)) reply->hang = false;
        res.status = reply->status;

        // A reply without delays, repeats or a broken ending can be handed over as one string;
        // anything else needs a provider that controls each write.
        bool simple = !reply->chunked && !reply->cut && !reply->hang &&
                      std::ranges::all_of(reply->body,
                                          [](const Piece& p) { return p.delay.count() == 0 && p.repeat == 1; });
        if (simple) {
            std::string body;
            for (const auto& p : reply->body) body += p.bytes;
            res.set_content(body, reply->content_type.c_str());
            // No releaser is set on this path, so the request is counted as finished here; httplib
            // writes the body once the handler has returned.
            done();
            return;
        }
        // Runs after handle has returned, hence the shared ownership of the reply. Returning false
        // makes httplib give up the connection, which is how a cut reply, a stop during a delay
        // and a hang that was released all end.
        auto write_all = [this, reply](httplib::DataSink& sink) {
            for (const auto& piece : reply->body) {
                if (piece.delay.count() > 0 && !pause(piece.delay)) return false;
                for (std::size_t i = 0; i < piece.repeat && !piece.bytes.empty(); ++i)
                    if (!sink.write(piece.bytes.data(), piece.bytes.size())) return false;
            }
            if (reply->hang) {
                hang();
                return false;
            }
            return !reply->cut;
        };
        // httplib calls the releaser when it is through with the response, after a failed write as
        // well, so in_flight goes down once for each request sent through a provider.
        auto release = [this](bool) { done(); };
        if (reply->chunked) {
            res.set_chunked_content_provider(
                reply->content_type,
                [write_all](std::size_t, httplib::DataSink& sink) {
                    if (!write_all(sink)) return false;
                    // Sends the closing chunk. A cut or hanging reply returns before this, and the
                    // client sees a chunked body without its end.
                    sink.done();
                    return true;
                },
                release);
        } else {
            // A piece of 3 bytes and another of 3 bytes repeated 4 times give 3 + 12 = 15. If the
            // reply is cut, 16 is announced and the client is left one byte short.
            std::size_t length = 0;
            for (const auto& p : reply->body) length += p.bytes.size() * p.repeat;
            if (reply->cut || reply->hang) ++length;  // promise more than is sent
            // Offset and length are ignored because a single call writes the whole body.
            res.set_content_provider(
                length, reply->content_type,
                [write_all](std::size_t, std::size_t, httplib::DataSink& sink) { return write_all(sink); }, release);
        }
    }
};

Server::Server() : Server(Options{}) {}

Server::Server(Options options) : state_(std::make_unique<State>()) {
    auto& s = *state_;
    s.options = options;
    // Hanging replies and kept connections hold a worker each until the server stops.
    s.http.new_task_queue = [] { return new httplib::ThreadPool(64); };
    s.http.set_keep_alive_max_count(options.keep_alive ? 100000 : 1);
    // A reply goes out in several writes; on a kept connection Nagle would hold each
    // later one back until the client acknowledges the first.
    s.http.set_tcp_nodelay(true);
    if (options.idle_close.count() > 0) s.http.set_keep_alive_timeout(options.idle_close.count());
    // Holding a plain reference is enough: the state lives on the heap, and the destructor joins
    // the server thread before releasing it.
    auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); };
    s.http.Get(".*", handler);
    s.http.Post(".*", handler);
    // Binding before the thread starts makes port() and base() valid as soon as the constructor
    // returns, and lets a failure be thrown to the test.
    s.port = s.http.bind_to_any_port("127.0.0.1");
    if (s.port <= 0) throw std::runtime_error("fake service: no free port on 127.0.0.1");
    s.thread = std::thread([&s] { s.http.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so a quick destruction would hang.
    while (!s.http.is_running()) std::this_thread::sleep_for(milliseconds(1));
}

Server::~Server() {
    {
        std::lock_guard lock(state_->mutex);
        // This has to come before http.stop(): the server thread waits for its workers on the way
        // out, and a worker in hang would otherwise keep the join below waiting forever.
        state_->stopping = true;
        state_->changed.notify_all();
    }
    state_->http.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

std::string Server::base() const { return "http://127.0.0.1:" + std::to_string(state_->port) + std::string(root); }
int Server::port() const { return state_->port; }

void Server::reply(const std::string& path, Reply reply) {
    std::lock_guard lock(state_->mutex);
    // pick prefers a maker to a standing reply, so an earlier maker must go or this reply would
    // not be used. Replies already queued still come first.
    state_->makers.erase(path);
    state_->standing[path] = std::move(reply);
}

void Server::queue(const std::string& path, Reply reply) {
    std::lock_guard lock(state_->mutex);
    state_->queued[path].push_back(std::move(reply));
}

void Server::reply_with(const std::string& path, std::function<Reply(const Request&)> make) {
    std::lock_guard lock(state_->mutex);
    state_->makers[path] = std::move(make);
}

std::vector<Request> Server::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->log;
}

std::vector<Request> Server::requests(const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    std::vector<Request> out;
    for (const auto& r : state_->log)
        if (r.path == path) out.push_back(r);
    return out;
}

std::size_t Server::in_flight() const {
    std::lock_guard lock(state_->mutex);
    return state_->in_flight;
}

std::size_t Server::max_in_flight() const {
    std::lock_guard lock(state_->mutex);
    return state_->max_in_flight;
}

bool Server::wait_in_flight(std::size_t n, milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // Looks at the requests open at that moment, so ones that already ended do not help to reach
    // n; wait_finished counts from the server's start instead.
    return state_->changed.wait_for(lock, timeout, [&] { return state_->in_flight >= n; });
}

std::size_t Server::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->ports.size();
}

bool Server::wait_finished(std::size_t n, milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->finished >= n; });
}

}  // namespace fake_openrouter
