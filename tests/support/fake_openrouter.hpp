// A stand-in for the cloud service on 127.0.0.1: scripted replies per endpoint, a log of
// every request, the number of requests in flight and of the connections they came on.
// Test-only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fake_openrouter {

using std::chrono::milliseconds;

// One piece of a reply body, written after its delay, `repeat` times over (a large body
// without holding it).
struct Piece {
    milliseconds delay{0};
    std::string bytes;
    std::size_t repeat = 1;
};

struct Reply {
    int status = 200;
    std::string content_type = "application/json";
    milliseconds head_delay{0};  // before the status line is sent
    std::vector<Piece> body;
    bool chunked = false;  // body pieces as chunks of a chunked reply (else one Content-Length body)
    bool cut = false;      // after the pieces, close the connection before the body is complete
    bool hang = false;     // after the pieces, send nothing more until the server stops

    static Reply json(int status, std::string body);
    // A "text/event-stream" reply: every line of `lines` followed by "\n", one chunk each.
    static Reply events(const std::vector<std::string>& lines, milliseconds gap = milliseconds(0));
};

// Replies in the shape the service's documentation gives.
std::string key_reply(std::string_view label, double usage, bool free_tier);
std::string stt_reply(const std::vector<std::tuple<double, double, std::string>>& segments);
std::string chat_chunk(std::string_view content, std::optional<std::string_view> finish_reason = std::nullopt);
std::string chat_reply(std::string_view content, std::string_view finish_reason);

struct Request {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::chrono::steady_clock::time_point arrived;
    int client_port = 0;  // tells the client's connections apart

    // The first value of the header, if any.
    std::optional<std::string> header(std::string_view name) const;
};

struct Options {
    // Off: one request per connection, so that stopping never waits for an idle one. On:
    // connections stay open for further requests (the client must then be dropped before
    // the server, or the stop waits for its idle connections to time out).
    bool keep_alive = false;
    // Before the first request on a new connection is answered, standing in for the
    // handshakes that a new connection costs on the real service.
    milliseconds connection_delay{0};
    // With keep-alive: a connection idle this long is closed by the server (whole seconds;
    // 0 keeps the library's default of 5 s).
    std::chrono::seconds idle_close{0};
};

class Server {
public:
    // Binds 127.0.0.1 on a free port and serves at once. Without a script every endpoint
    // answers 404.
    Server();
    explicit Server(Options options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // "http://127.0.0.1:PORT/api/v1", the base address to hand to the client.
    std::string base() const;
    int port() const;

    // The reply to every request on this path (below the base) from now on.
    void reply(const std::string& path, Reply reply);
    // Replies used once each, in order, before the standing reply of `reply`.
    void queue(const std::string& path, Reply reply);
    // A reply made per request (called on the server's thread).
    void reply_with(const std::string& path, std::function<Reply(const Request&)> make);

    std::vector<Request> requests() const;
    std::vector<Request> requests(const std::string& path) const;
    std::size_t in_flight() const;
    std::size_t max_in_flight() const;
    // Blocks until `n` requests are in flight at once (or the wait times out: false).
    bool wait_in_flight(std::size_t n, milliseconds timeout = milliseconds(30000)) const;
    // Blocks until `n` requests have been handled to their end (or the wait times out).
    bool wait_finished(std::size_t n, milliseconds timeout = milliseconds(30000)) const;
    // The connections that requests came on so far (distinct client ports).
    std::size_t connections() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace fake_openrouter
