// All network code of the program: the client of the cloud service that checks the key,
// recognises speech and writes chat answers, with the mapping of its replies to results.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace openrouter {

// The root of version 1 of the service's public API.
inline constexpr std::string_view api_root = "https://openrouter.ai/api/v1";

struct Error {
    enum class Kind { KeyRejected, NoFunds, RateLimited, Http, Network, Unfinished };
    Kind kind = Kind::Network;
    std::uint16_t status = 0;  // Http only
    std::string message;       // Http: the message; Network: the transport's text; Unfinished: the reason

    static Error key_rejected() { return {Kind::KeyRejected, 0, {}}; }
    static Error no_funds() { return {Kind::NoFunds, 0, {}}; }
    static Error rate_limited() { return {Kind::RateLimited, 0, {}}; }
    static Error http(std::uint16_t status, std::string message) { return {Kind::Http, status, std::move(message)}; }
    static Error network(std::string text) { return {Kind::Network, 0, std::move(text)}; }
    static Error unfinished(std::string reason) { return {Kind::Unfinished, 0, std::move(reason)}; }

    // The sentence shown to the user.
    std::string text() const;

    friend bool operator==(const Error&, const Error&) = default;
};

// The transport's text of a request abandoned because its token was cancelled; callers check
// their own token and report the cancellation in their own words.
inline constexpr std::string_view cancelled_text = "запрос прерван";

struct KeyInfo {
    std::optional<std::string> label;
    std::optional<double> limit_remaining;
    std::optional<double> usage;
    bool is_free_tier = false;

    friend bool operator==(const KeyInfo&, const KeyInfo&) = default;
};

// The members of the "/key" reply, read from "data" when the reply has it, else from the top.
KeyInfo key_info_of(const nlohmann::json& reply);
// {"label", "limit_remaining", "usage", "is_free_tier"}, absent values as null.
nlohmann::ordered_json to_json(const KeyInfo& info);

// One recognised piece of a chunk; times in ms from the chunk's start.
struct SttSegment {
    std::string text;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;

    friend bool operator==(const SttSegment&, const SttSegment&) = default;
};

struct Transcription {
    std::vector<SttSegment> segments;

    // Never fails: a reply without usable text gives no segments.
    static Transcription from_response(const nlohmann::json& reply);
};

// True for short texts holding a stock filler phrase (subtitle credits, channel outros) that
// speech models invent over silence.
bool is_hallucination(std::string_view text);

// The JSON body of the speech-to-text request, keys in alphabetical order.
std::string transcription_body(std::span<const std::uint8_t> wav, std::string_view model,
                               const std::optional<std::string>& language);
// The JSON body of the chat request, keys in alphabetical order.
std::string chat_body(std::string_view model, std::string_view system, std::string_view user);

// A reply's status and body (already decoded as UTF-8) to its JSON value or the error.
std::expected<nlohmann::json, Error> parse_reply(std::uint16_t status, std::string_view body);

struct Answer {
    std::string text;  // trimmed, never empty
};

std::expected<Answer, Error> finished(std::string_view reason, std::string_view text);
// The answer of a plain (not streamed) chat reply.
std::expected<Answer, Error> answer_of(const nlohmann::json& reply);

// The state of one streamed chat answer, fed one event-stream line at a time.
struct SseAnswer {
    std::string text;
    std::string finish_reason;

    // Nothing, the new piece of text, or the error event of the stream.
    std::expected<std::optional<std::string>, Error> line(std::string_view line);
    std::expected<Answer, Error> finish() &&;
};

// What one reply may hold, far above any real one: a body read whole ("/key", the speech
// replies, a plain chat answer), the text of a streamed answer, and one line of an event
// stream. A reply that passes a limit fails; it is never held beyond it.
inline constexpr std::size_t max_reply_bytes = std::size_t{4} << 20;
inline constexpr std::size_t max_line_bytes = std::size_t{1} << 20;

// Splits a byte stream into lines at each line feed, decodes every complete line as UTF-8
// (invalid bytes become U+FFFD) and trims it. A tail without a line feed stays buffered, so a
// character split across two writes is decoded whole. Only the bytes that arrived since the
// last search are searched for the line end, so one long line costs time linear in its length.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t max_line = max_line_bytes) : max_line_(max_line) {}

    // False when on_line asked to stop, or when a line (finished or not) grew longer than
    // the limit; too_long() tells the two apart.
    template <typename OnLine>
    bool feed(std::string_view bytes, OnLine&& on_line) {
        std::size_t scan = buffer_.size();  // the buffered tail holds no line feed
        buffer_.append(bytes);
        std::size_t from = 0;
        bool go_on = true;
        while (go_on) {
            auto lf = buffer_.find('\n', scan);
            if (lf == std::string::npos) break;
            if (lf - from > max_line_) {
                too_long_ = true;
                go_on = false;
                break;
            }
            go_on = on_line(decode(std::string_view(buffer_).substr(from, lf - from)));
            from = scan = lf + 1;
        }
        if (go_on && buffer_.size() - from > max_line_) {
            too_long_ = true;
            go_on = false;
        }
        buffer_.erase(0, from);
        return go_on;
    }
    std::string_view pending() const { return buffer_; }
    bool too_long() const { return too_long_; }

private:
    static std::string decode(std::string_view raw);
    std::size_t max_line_;
    bool too_long_ = false;
    std::string buffer_;
};

struct Timeouts {
    std::chrono::milliseconds connect{15000};
    std::chrono::milliseconds total{600000};  // from connecting until the body has been read
};

// One client per command run, shared by reference by its requests (they may run at once from
// several threads). The client owns one transfer thread that drives all of its requests and
// keeps their connections for the next request; the thread starts with the first request and
// ends when the client is dropped. Every request ends at once with a Network error when its
// token is cancelled, and its connection is closed rather than kept. No exception leaves the
// client, except one thrown by the caller's own piece callback.
class Client {
public:
    explicit Client(std::string key, std::string base = std::string(api_root), Timeouts timeouts = {});
    ~Client();
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const std::string& base() const { return base_; }

    // GET "/key".
    std::expected<KeyInfo, Error> key_info(std::stop_token cancel = {}) const;
    // POST "/audio/transcriptions" with one WAV chunk.
    std::expected<Transcription, Error> transcribe(std::span<const std::uint8_t> wav, std::string_view model,
                                                   const std::optional<std::string>& language,
                                                   std::stop_token cancel = {}) const;
    // POST "/chat/completions", streamed; on_piece gets every new piece of text on this thread.
    std::expected<Answer, Error> complete(std::string_view model, std::string_view system, std::string_view user,
                                          const std::function<void(std::string_view)>& on_piece,
                                          std::stop_token cancel = {}) const;

    // The request step of "/key" and "/audio/transcriptions": the path under base, and a JSON
    // body for a POST (none for a GET).
    std::expected<nlohmann::json, Error> send(std::string_view path, const std::optional<std::string>& body,
                                              std::stop_token cancel = {}) const;

private:
    struct Shared;
    std::string base_;
    std::string key_;
    Timeouts timeouts_;
    std::unique_ptr<Shared> shared_;
};

}  // namespace openrouter
