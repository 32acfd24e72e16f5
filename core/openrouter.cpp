#include "core/openrouter.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "base/base64.hpp"
#include "base/strict_json.hpp"
#include "base/text.hpp"

namespace openrouter {

std::string Error::text() const {
    switch (kind) {
        case Error::Kind::KeyRejected: return "OpenRouter не принял ключ — проверь его в настройках";
        case Error::Kind::NoFunds: return "На счёте OpenRouter не хватает средств";
        case Error::Kind::RateLimited: return "OpenRouter просит подождать: слишком много запросов";
        case Error::Kind::Http: return fmt::format("OpenRouter ответил {}: {}", status, message);
        case Error::Kind::Network: return fmt::format("Нет связи с OpenRouter: {}", message);
        case Error::Kind::Unfinished:
            return fmt::format("Модель не закончила ответ ({}) — попробуй ещё раз или другую модель", message);
    }
    return {};
}

// ---- replies ------------------------------------------------------------------------------

namespace {

const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

const std::string* string_member(const nlohmann::json& value, std::string_view key) {
    auto* m = member(value, key);
    return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// The "message" of an "error" object, when it is a string.
const std::string* error_message(const nlohmann::json& value) {
    auto* error = member(value, "error");
    return error && error->is_object() ? string_member(*error, "message") : nullptr;
}

// The "code" of an "error" object when it is a non-negative integer (its lowest 16 bits).
std::optional<std::uint16_t> error_code(const nlohmann::json& value) {
    auto* error = member(value, "error");
    auto* code = error ? member(*error, "code") : nullptr;
    if (!code) return std::nullopt;
    if (code->is_number_unsigned()) return static_cast<std::uint16_t>(code->get<std::uint64_t>());
    if (code->is_number_integer() && code->get<std::int64_t>() >= 0)
        return static_cast<std::uint16_t>(code->get<std::int64_t>());
    return std::nullopt;
}

const nlohmann::json* first_choice(const nlohmann::json& value) {
    auto* choices = member(value, "choices");
    if (!choices || !choices->is_array() || choices->empty()) return nullptr;
    return &(*choices)[0];
}

// Lenient parsing, as the service's replies deserve: a key given twice keeps its last value.
// nlohmann's reader takes a NUL byte for the end of its input and would accept whatever
// follows it; valid JSON never holds a raw NUL, so such a text is not JSON here.
nlohmann::json lenient_json(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text, nullptr, false);
}

// The message of a failure comes from the strict reader, which names line and column.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text) {
    auto value = lenient_json(text);
    if (!value.is_discarded()) return value;
    if (auto why = strict_json::syntax_error(text)) return std::unexpected(why->message);
    std::string message = "invalid JSON";
    try {
        value = nlohmann::json::parse(text);
    } catch (const std::exception& e) {
        message = text::lossy_utf8(e.what());
    }
    return std::unexpected(message);
}

std::uint64_t seconds_to_ms(const nlohmann::json* value) {
    if (!value || !value->is_number()) return 0;
    double ms = value->get<double>() * 1000.0;
    if (!(ms > 0)) return 0;
    if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

std::string trimmed_string(const nlohmann::json* value) {
    if (!value || !value->is_string()) return {};
    return std::string(text::trim(value->get_ref<const std::string&>()));
}

}  // namespace

std::expected<nlohmann::json, Error> parse_reply(std::uint16_t status, std::string_view body) {
    if (status >= 200 && status <= 299) {
        auto value = parse_json(body);
        if (!value) return std::unexpected(Error::http(status, fmt::format("ответ не JSON: {}", value.error())));
        return std::move(*value);
    }
    if (status == 401 || status == 403) return std::unexpected(Error::key_rejected());
    if (status == 402) return std::unexpected(Error::no_funds());
    if (status == 429) return std::unexpected(Error::rate_limited());
    auto value = lenient_json(body);
    if (!value.is_discarded())
        if (auto* message = error_message(value)) return std::unexpected(Error::http(status, *message));
    return std::unexpected(Error::http(status, std::string(text::first_scalars(body, 300))));
}

KeyInfo key_info_of(const nlohmann::json& reply) {
    const nlohmann::json* from = member(reply, "data");
    if (!from) from = &reply;
    KeyInfo info;
    if (auto* label = string_member(*from, "label")) info.label = *label;
    if (auto* m = member(*from, "limit_remaining"); m && m->is_number()) info.limit_remaining = m->get<double>();
    if (auto* m = member(*from, "usage"); m && m->is_number()) info.usage = m->get<double>();
    if (auto* m = member(*from, "is_free_tier"); m && m->is_boolean()) info.is_free_tier = m->get<bool>();
    return info;
}

nlohmann::ordered_json to_json(const KeyInfo& info) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["label"] = info.label ? nlohmann::ordered_json(*info.label) : nlohmann::ordered_json(nullptr);
    out["limit_remaining"] =
        info.limit_remaining ? nlohmann::ordered_json(*info.limit_remaining) : nlohmann::ordered_json(nullptr);
    out["usage"] = info.usage ? nlohmann::ordered_json(*info.usage) : nlohmann::ordered_json(nullptr);
    out["is_free_tier"] = info.is_free_tier;
    return out;
}

// ---- speech to text -----------------------------------------------------------------------

namespace {

// The second entry is the signature that a popular subtitle author leaves in films, which
// speech models then "hear" in silence.
constexpr std::string_view hallucination_phrases[] = {
    "субтитр",
    "dimatorzok",
    "продолжение следует",
    "спасибо за просмотр",
    "подписывайтесь на канал",
    "подпишись на канал",
    "ставьте лайк",
    "редактор субтитров",
    "thank you for watching",
    "thanks for watching",
};

std::string lower_case(std::string_view text) {
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::size_t count_words(std::string_view text) {
    std::size_t words = 0;
    bool in_word = false;
    std::int32_t i = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        bool space = c >= 0 && text::is_white_space(static_cast<char32_t>(c));
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

}  // namespace

bool is_hallucination(std::string_view text) {
    if (count_words(text) > 12) return false;
    auto lower = lower_case(text);
    return std::ranges::any_of(hallucination_phrases,
                               [&](std::string_view phrase) { return lower.find(phrase) != std::string::npos; });
}

Transcription Transcription::from_response(const nlohmann::json& reply) {
    std::vector<SttSegment> all;
    auto* segments = member(reply, "segments");
    if (segments && segments->is_array() && !segments->empty()) {
        for (const auto& item : *segments)
            all.push_back({trimmed_string(member(item, "text")), seconds_to_ms(member(item, "start")),
                           seconds_to_ms(member(item, "end"))});
    } else {
        all.push_back({trimmed_string(member(reply, "text")), 0, 0});
    }
    Transcription out;
    for (auto& segment : all)
        if (!segment.text.empty() && !is_hallucination(segment.text)) out.segments.push_back(std::move(segment));
    return out;
}

namespace {
std::string json_string(std::string_view text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

std::string transcription_body(std::span<const std::uint8_t> wav, std::string_view model,
                               const std::optional<std::string>& language) {
    // Written by hand, keys in alphabetical order: Base64 needs no escaping, and running a
    // chunk's megabyte through the JSON writer's escaper was most of a request's CPU time.
    std::string body;
    body.reserve(wav.size() / 3 * 4 + 256);
    body += R"({"input_audio":{"data":")";
    body += base64::encode(std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
    body += R"(","format":"wav"},)";
    if (language) body += R"("language":)" + json_string(*language) + ",";
    body += R"("model":)" + json_string(model);
    body += R"(,"response_format":"verbose_json","temperature":0,"timestamp_granularities":["segment"]})";
    return body;
}

// ---- chat answers -------------------------------------------------------------------------

std::string chat_body(std::string_view model, std::string_view system, std::string_view user) {
    nlohmann::json body;
    body["max_tokens"] = 16000;
    body["messages"] = nlohmann::json::array({{{"content", system}, {"role", "system"}},
                                              {{"content", user}, {"role", "user"}}});
    body["model"] = model;
    body["stream"] = true;
    body["usage"] = {{"include", true}};
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<Answer, Error> finished(std::string_view reason, std::string_view text) {
    if (reason == "stop" && !text.empty()) return Answer{std::string(text)};
    return std::unexpected(Error::unfinished(reason.empty() ? std::string("пустой ответ") : std::string(reason)));
}

std::expected<Answer, Error> answer_of(const nlohmann::json& reply) {
    std::string reason, content;
    if (auto* choice = first_choice(reply)) {
        if (auto* r = string_member(*choice, "finish_reason")) reason = *r;
        if (auto* message = member(*choice, "message")) content = trimmed_string(member(*message, "content"));
    }
    return finished(reason, content);
}

std::expected<std::optional<std::string>, Error> SseAnswer::line(std::string_view line) {
    constexpr std::string_view prefix = "data:";
    if (!line.starts_with(prefix)) return std::nullopt;
    auto rest = text::trim(line.substr(prefix.size()));
    if (rest.empty() || rest == "[DONE]") return std::nullopt;
    auto value = lenient_json(rest);
    if (value.is_discarded()) return std::nullopt;
    if (auto* message = error_message(value))
        return std::unexpected(Error::http(error_code(value).value_or(500), *message));
    auto* choice = first_choice(value);
    if (!choice) return std::nullopt;
    if (auto* reason = string_member(*choice, "finish_reason")) finish_reason = *reason;
    if (auto* delta = member(*choice, "delta")) {
        if (auto* content = string_member(*delta, "content"); content && !content->empty()) {
            text += *content;
            return std::optional<std::string>(*content);
        }
    }
    return std::nullopt;
}

std::expected<Answer, Error> SseAnswer::finish() && { return finished(finish_reason, text::trim(text)); }

std::string LineSplitter::decode(std::string_view raw) { return std::string(text::trim(text::lossy_utf8(raw))); }

// ---- transport ----------------------------------------------------------------------------

namespace {

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A key goes into a header line as it is: a line break or any other byte outside visible
// ASCII would let stored text add headers of its own, so such a key is never sent.
bool is_sendable_key(std::string_view key) {
    return std::ranges::all_of(key, [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// Body bytes that the transfer thread has received and the caller has not yet read. Beyond
// this the transfer pauses until the caller has taken them, so a slow reader never makes the
// client hold more of a reply than this.
constexpr std::size_t max_inbox_bytes = std::size_t{256} << 10;

// Idle connections kept for the next request: twice the four requests a transcription runs
// at once.
constexpr long max_kept_connections = 8;

constexpr std::string_view no_memory_text = "не хватило памяти";
constexpr std::string_view no_curl_text = "libcurl не запустился";

std::string too_long_text(std::string_view what, std::size_t limit) {
    return fmt::format("{} длиннее {} МиБ", what, limit >> 20);
}

struct Easy {
    CURL* handle = curl_easy_init();
    Easy() = default;
    Easy(const Easy&) = delete;
    Easy& operator=(const Easy&) = delete;
    ~Easy() {
        if (handle) curl_easy_cleanup(handle);
    }
};

struct HeaderList {
    curl_slist* list = nullptr;
    bool complete = true;  // false when a line could not be added
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    void add(const std::string& line) {
        if (auto* next = curl_slist_append(list, line.c_str())) list = next;
        else complete = false;
    }
    ~HeaderList() { curl_slist_free_all(list); }
};

// The final reply's status and its Content-Type header (as sent, without the surrounding
// white space).
struct Head {
    std::uint16_t status = 0;
    std::optional<std::string> content_type;
};

class BodyReader {
public:
    virtual ~BodyReader() = default;
    // Called on the caller's thread with the bytes as they arrive; false stops the transfer,
    // and the reader keeps the reason.
    virtual bool data(const Head& head, std::string_view bytes) = 0;
};

// One request, shared by its caller and the client's transfer thread. The thread drives it
// and puts the body bytes into `inbox`; the caller takes them from there and reads them on
// its own thread, so nothing of the caller runs inside libcurl.
struct Transfer {
    // What the easy handle points to; declared before it, so that it outlives the handle.
    std::string url;
    std::optional<std::string> body;  // a POST when set
    HeaderList headers;
    char error_text[CURL_ERROR_SIZE] = {};
    Easy easy;

    std::mutex mutex;
    std::condition_variable changed;
    // Under the mutex:
    Head head;
    bool status_taken = false;
    std::string inbox;
    bool paused = false;        // the thread paused the transfer: the inbox was full
    bool resume = false;        // the caller emptied the inbox of a paused transfer
    bool abandoned = false;     // the caller left; the thread drops the transfer and its connection
    bool cancelled = false;     // the caller's token was cancelled
    bool out_of_memory = false;
    std::optional<CURLcode> result;  // set once the thread has let go of the transfer

    // On the thread, under the mutex.
    void take_status() {
        if (status_taken) return;
        long status = 0;
        curl_easy_getinfo(easy.handle, CURLINFO_RESPONSE_CODE, &status);
        head.status = static_cast<std::uint16_t>(status);
        status_taken = true;
    }

    void finish(CURLcode code) {
        std::lock_guard lock(mutex);
        take_status();
        result = code;
        changed.notify_all();
    }
};

bool iequals_prefix(std::string_view line, std::string_view name) {
    if (line.size() < name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
    return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    std::lock_guard lock(t->mutex);
    if (line.starts_with("HTTP/")) {
        t->head.content_type.reset();  // a new reply head (after an interim one)
    } else if (iequals_prefix(line, "content-type:") && !t->head.content_type) {
        auto value = line.substr(13);
        auto ows = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
        while (!value.empty() && ows(value.front())) value.remove_prefix(1);
        while (!value.empty() && ows(value.back())) value.remove_suffix(1);
        try {
            t->head.content_type = std::string(value);
        } catch (const std::bad_alloc&) {
            t->out_of_memory = true;
            return 0;
        }
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::lock_guard lock(t->mutex);
    t->take_status();
    if (t->abandoned) return CURL_WRITEFUNC_ERROR;
    if (t->inbox.size() >= max_inbox_bytes) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;  // libcurl keeps these bytes and hands them again on resume
    }
    try {
        t->inbox.append(data, size * count);
    } catch (const std::bad_alloc&) {
        t->out_of_memory = true;
        return CURL_WRITEFUNC_ERROR;
    }
    t->changed.notify_all();
    return size * count;
}

// The transfer thread and the one multi handle it drives. libcurl keeps the finished
// transfers' connections in the multi handle's cache, where the next request finds them.
struct Engine {
    // TLS sessions and name lookups are also shared by new connections of one client. Easy
    // handles are set up and cleaned up on the callers' threads, hence the locks.
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];
    CURLM* multi = nullptr;

    std::mutex mutex;
    std::vector<std::shared_ptr<Transfer>> to_add;
    bool stopping = false;
    bool broken = false;  // the thread ran out of memory for its own books and has ended
    std::thread thread;

    Engine() {
        share = curl_share_init();
        if (share) {
            curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Engine::lock);
            curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Engine::unlock);
            curl_share_setopt(share, CURLSHOPT_USERDATA, this);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
        multi = curl_multi_init();
        if (multi) {
            curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, max_kept_connections);
            curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
        }
    }

    // Callers hold the client while they wait, so no caller is left here; the thread only has
    // transfers that were abandoned, and drops them without waiting on the network.
    ~Engine() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        if (thread.joinable()) {
            curl_multi_wakeup(multi);
            thread.join();
        }
        if (multi) curl_multi_cleanup(multi);
        if (share) curl_share_cleanup(share);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Engine*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Engine*>(user)->locks[data].unlock(); }

    // Hands a prepared transfer to the thread, starting the thread with the first one.
    std::expected<void, Error> submit(std::shared_ptr<Transfer> transfer) {
        {
            std::lock_guard lock(mutex);
            if (!multi) return std::unexpected(Error::network(std::string(no_curl_text)));
            if (broken) return std::unexpected(Error::network(std::string(no_memory_text)));
            to_add.push_back(std::move(transfer));
            if (!thread.joinable()) {
                try {
                    thread = std::thread([this] { run(); });
                } catch (...) {
                    to_add.pop_back();
                    throw;
                }
            }
        }
        curl_multi_wakeup(multi);
        return {};
    }

    // The caller leaves: the thread removes the transfer at once and closes its connection.
    // Takes no memory, so that it works on every way out.
    void abandon(Transfer& transfer) {
        {
            std::lock_guard lock(transfer.mutex);
            if (transfer.result) return;
            transfer.abandoned = true;
        }
        curl_multi_wakeup(multi);
    }

    void wake() { curl_multi_wakeup(multi); }

private:
    using Running = std::map<CURL*, std::shared_ptr<Transfer>>;

    // A transfer left before its end may have sent part of a request or left part of a reply
    // unread: its connection is closed, never kept for the next request.
    void drop(Running& running, Running::iterator it) {
        CURL* easy = it->first;
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
        curl_multi_remove_handle(multi, easy);
        running.erase(it);
    }

    void fail_all(Running& running, CURLcode code) {
        while (!running.empty()) {
            auto transfer = running.begin()->second;
            drop(running, running.begin());
            transfer->finish(code);
        }
    }

    void run() {
        pthread_setname_np(pthread_self(), "hudlo-http");
        Running running;
        std::vector<std::shared_ptr<Transfer>> adding;
        try {
            while (true) {
                bool stop = false;
                {
                    std::lock_guard lock(mutex);
                    adding.swap(to_add);
                    stop = stopping;
                }
                for (auto& transfer : adding) {
                    CURL* easy = transfer->easy.handle;
                    auto [it, added] = running.emplace(easy, transfer);
                    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
                        running.erase(it);
                        transfer->finish(CURLE_FAILED_INIT);
                    }
                }
                adding.clear();
                for (auto it = running.begin(); it != running.end();) {
                    Transfer& transfer = *it->second;
                    bool leave = false, resume = false;
                    {
                        std::lock_guard lock(transfer.mutex);
                        leave = transfer.abandoned;
                        resume = std::exchange(transfer.resume, false);
                    }
                    if (leave) {
                        auto held = it->second;
                        drop(running, it++);
                        held->finish(CURLE_ABORTED_BY_CALLBACK);
                        continue;
                    }
                    // Outside the transfer's lock: libcurl may hand the kept bytes over at once.
                    if (resume) curl_easy_pause(it->first, CURLPAUSE_CONT);
                    ++it;
                }
                if (stop) break;

                int alive = 0;
                CURLMcode mc = curl_multi_perform(multi, &alive);
                if (mc != CURLM_OK) fail_all(running, CURLE_RECV_ERROR);
                int left = 0;
                while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                    if (message->msg != CURLMSG_DONE) continue;
                    CURL* easy = message->easy_handle;
                    CURLcode code = message->data.result;
                    auto it = running.find(easy);
                    if (it == running.end()) continue;
                    auto transfer = std::move(it->second);
                    running.erase(it);
                    curl_multi_remove_handle(multi, easy);  // a complete transfer's connection is kept
                    transfer->finish(code);
                }
                mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
                if (mc != CURLM_OK) {
                    fail_all(running, CURLE_RECV_ERROR);
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // no busy loop
                }
            }
        } catch (...) {
            // Only the thread's own books can throw (no memory): every transfer fails, and the
            // client takes no more.
            std::lock_guard lock(mutex);
            broken = true;
        }
        CURLcode code = broken ? CURLE_OUT_OF_MEMORY : CURLE_ABORTED_BY_CALLBACK;
        fail_all(running, code);
        for (auto& transfer : adding) transfer->finish(code);
        std::lock_guard lock(mutex);
        for (auto& transfer : to_add) transfer->finish(code);
        to_add.clear();
    }
};

struct Request {
    std::string url;
    std::optional<std::string> body;  // a POST when set
};

// Runs one request to its end, or until `cancel` is requested. Success means the whole body
// was handed to the reader; the head is returned so that the caller can read an empty body.
std::expected<Head, Error> perform(Engine& engine, Request request, const std::string& key,
                                   const Timeouts& timeouts, BodyReader& reader, std::stop_token cancel) {
    if (!is_sendable_key(key)) return std::unexpected(Error::key_rejected());
    if (cancel.stop_requested()) return std::unexpected(Error::network(std::string(cancelled_text)));

    auto t = std::make_shared<Transfer>();
    t->url = std::move(request.url);
    t->body = std::move(request.body);
    t->headers.add("Authorization: Bearer " + key);
    t->headers.add("X-Title: Tarvel Hudlo");
    if (t->body) t->headers.add("Content-Type: application/json");
    t->headers.add("Expect:");  // no "100-continue" round trip before large bodies
    if (!t->headers.complete) return std::unexpected(Error::network(std::string(no_memory_text)));
    if (!t->easy.handle) return std::unexpected(Error::network(std::string(no_curl_text)));
    CURL* h = t->easy.handle;
    curl_easy_setopt(h, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->error_text);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->headers.list);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
    // HTTP/2 where the server offers it, so that later requests may share a kept connection.
    // Requests do not wait for a connection to tell whether it multiplexes: over HTTP/1.1
    // they would queue behind the first reply.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    if (engine.share) curl_easy_setopt(h, CURLOPT_SHARE, engine.share);
    if (t->body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, t->body->data());
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    if (auto submitted = engine.submit(t); !submitted) return std::unexpected(submitted.error());
    // On every way out before the transfer's end the thread is told to let go of it.
    struct Leave {
        Engine& engine;
        Transfer& transfer;
        ~Leave() { engine.abandon(transfer); }
    } leave{engine, *t};
    std::stop_callback on_cancel(cancel, [&transfer = *t] {
        std::lock_guard lock(transfer.mutex);
        transfer.cancelled = true;
        transfer.changed.notify_all();
    });

    std::string taken;
    Head head;
    while (true) {
        bool done = false, resume = false;
        {
            std::unique_lock lock(t->mutex);
            t->changed.wait(lock, [&] { return t->cancelled || !t->inbox.empty() || t->result; });
            if (t->cancelled) return std::unexpected(Error::network(std::string(cancelled_text)));
            taken.clear();
            taken.swap(t->inbox);  // the thread goes on in the emptied buffer, keeping its capacity
            done = t->result.has_value();
            resume = std::exchange(t->paused, false);
            t->resume = t->resume || resume;
            if (head.status != t->head.status || head.content_type != t->head.content_type) head = t->head;
        }
        if (resume) engine.wake();
        if (!taken.empty() && !reader.data(head, taken)) {
            if (cancel.stop_requested()) return std::unexpected(Error::network(std::string(cancelled_text)));
            return std::unexpected(Error::network({}));  // the reader has the reason
        }
        if (done) break;
    }
    if (t->out_of_memory) return std::unexpected(Error::network(std::string(no_memory_text)));
    if (*t->result != CURLE_OK) {
        std::string_view what = t->error_text[0] ? std::string_view(t->error_text) : curl_easy_strerror(*t->result);
        return std::unexpected(Error::network(text::lossy_utf8(what)));
    }
    return head;
}

// Every way an allocation or a thread start can fail inside the client ends as an error value.
template <class Run>
auto guarded(Run&& run) -> decltype(run()) {
    try {
        return run();
    } catch (const std::bad_alloc&) {
        return std::unexpected(Error::network(std::string(no_memory_text)));
    } catch (const std::exception& e) {
        return std::unexpected(Error::network(text::lossy_utf8(e.what())));
    }
}

// The status mapping of a reply whose body passed the limit: the statuses that need no body
// keep their meaning, any other fails with the limit.
Error too_long_reply(std::uint16_t status) {
    if (status == 401 || status == 403) return Error::key_rejected();
    if (status == 402) return Error::no_funds();
    if (status == 429) return Error::rate_limited();
    return Error::http(status, too_long_text("ответ", max_reply_bytes));
}

class WholeBody : public BodyReader {
public:
    bool data(const Head& head, std::string_view bytes) override {
        if (bytes.size() > max_reply_bytes - body.size()) {
            too_long = too_long_reply(head.status);
            return false;
        }
        body.append(bytes);
        return true;
    }
    std::string body;
    std::optional<Error> too_long;
};

struct Reply {
    std::uint16_t status = 0;
    nlohmann::json value;
};

std::expected<Reply, Error> send_request(Engine& engine, Request request, const std::string& key,
                                         const Timeouts& timeouts, std::stop_token cancel) {
    WholeBody reader;
    auto head = perform(engine, std::move(request), key, timeouts, reader, std::move(cancel));
    if (!head) {
        if (reader.too_long && head.error().message.empty()) return std::unexpected(*reader.too_long);
        return std::unexpected(head.error());
    }
    auto value = parse_reply(head->status, text::lossy_utf8(reader.body));
    if (!value) return std::unexpected(value.error());
    return Reply{head->status, std::move(*value)};
}

}  // namespace

struct Client::Shared {
    Engine engine;
};

Client::Client(std::string key, std::string base, Timeouts timeouts)
    : base_(std::move(base)), key_(std::move(key)), timeouts_(timeouts) {
    init_curl_once();
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
    shared_ = std::make_unique<Shared>();
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

std::expected<nlohmann::json, Error> Client::send(std::string_view path, const std::optional<std::string>& body,
                                                  std::stop_token cancel) const {
    return guarded([&]() -> std::expected<nlohmann::json, Error> {
        auto reply = send_request(shared_->engine, Request{base_ + std::string(path), body}, key_, timeouts_, cancel);
        if (!reply) return std::unexpected(reply.error());
        return std::move(reply->value);
    });
}

std::expected<KeyInfo, Error> Client::key_info(std::stop_token cancel) const {
    return guarded([&]() -> std::expected<KeyInfo, Error> {
        auto value = send("/key", std::nullopt, cancel);
        if (!value) return std::unexpected(value.error());
        return key_info_of(*value);
    });
}

std::expected<Transcription, Error> Client::transcribe(std::span<const std::uint8_t> wav, std::string_view model,
                                                       const std::optional<std::string>& language,
                                                       std::stop_token cancel) const {
    return guarded([&]() -> std::expected<Transcription, Error> {
        Request request{base_ + "/audio/transcriptions", transcription_body(wav, model, language)};
        auto reply = send_request(shared_->engine, std::move(request), key_, timeouts_, cancel);
        if (!reply) return std::unexpected(reply.error());
        // A success status around nothing but an error object is a failure of the service: read
        // as "nothing recognised", the chunk's speech would vanish without a placeholder.
        const auto& value = reply->value;
        if (!member(value, "segments") && !member(value, "text"))
            if (auto* message = error_message(value))
                return std::unexpected(Error::http(error_code(value).value_or(reply->status), *message));
        return Transcription::from_response(value);
    });
}

namespace {

// Reads a chat reply: an event stream line by line as it arrives, anything else whole.
class ChatReader : public BodyReader {
public:
    ChatReader(const std::function<void(std::string_view)>& on_piece, std::stop_token cancel,
               std::exception_ptr& thrown)
        : on_piece_(on_piece), cancel_(std::move(cancel)), thrown_(thrown) {}

    static bool is_stream(const Head& head) {
        if (head.status < 200 || head.status > 299 || !head.content_type) return false;
        const auto& type = *head.content_type;
        bool plain = std::ranges::all_of(type, [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
        return plain && type.find("text/event-stream") != std::string::npos;
    }

    bool data(const Head& head, std::string_view bytes) override {
        if (!mode_) mode_ = is_stream(head) ? Mode::Stream : Mode::Whole;
        if (*mode_ == Mode::Whole) return whole_.data(head, bytes);
        bool go_on = lines_.feed(bytes, [&](const std::string& line) {
            // A cancel stops the pieces at once, even those of a frame already received.
            if (cancel_.stop_requested()) return false;
            auto outcome = answer_.line(line);
            if (!outcome) {
                error_ = outcome.error();
                return false;
            }
            if (!*outcome) return true;
            if (answer_.text.size() > max_reply_bytes) {
                error_ = Error::http(head.status, too_long_text("ответ", max_reply_bytes));
                return false;
            }
            return hand_on(**outcome);
        });
        if (lines_.too_long()) error_ = Error::http(head.status, too_long_text("строка ответа", max_line_bytes));
        return go_on;
    }

    std::expected<Answer, Error> finish(const Head& head) && {
        if (error_) return std::unexpected(*error_);
        if (!mode_) mode_ = is_stream(head) ? Mode::Stream : Mode::Whole;
        if (*mode_ == Mode::Stream) return std::move(answer_).finish();
        auto value = parse_reply(head.status, text::lossy_utf8(whole_.body));
        if (!value) return std::unexpected(value.error());
        auto answer = answer_of(*value);
        // The whole answer is one piece; like the streamed ones it is not handed on after a cancel.
        if (answer && !cancel_.stop_requested()) hand_on(answer->text);
        return answer;
    }

    // Why the reader stopped the transfer, when it did.
    std::optional<Error> error() const {
        if (error_) return error_;
        return whole_.too_long;
    }

private:
    // The callback is the caller's: its exception is carried out of the client untouched.
    bool hand_on(std::string_view piece) {
        try {
            on_piece_(piece);
            return true;
        } catch (...) {
            thrown_ = std::current_exception();
            return false;
        }
    }

    enum class Mode { Stream, Whole };
    const std::function<void(std::string_view)>& on_piece_;
    std::stop_token cancel_;
    std::exception_ptr& thrown_;
    std::optional<Mode> mode_;
    WholeBody whole_;
    LineSplitter lines_;
    SseAnswer answer_;
    std::optional<Error> error_;
};

}  // namespace

std::expected<Answer, Error> Client::complete(std::string_view model, std::string_view system, std::string_view user,
                                              const std::function<void(std::string_view)>& on_piece,
                                              std::stop_token cancel) const {
    std::exception_ptr thrown;
    auto answer = guarded([&]() -> std::expected<Answer, Error> {
        ChatReader reader(on_piece, cancel, thrown);
        auto head = perform(shared_->engine, Request{base_ + "/chat/completions", chat_body(model, system, user)}, key_,
                            timeouts_, reader, cancel);
        if (thrown) return std::unexpected(Error::network({}));
        if (!head) {
            if (auto why = reader.error(); why && head.error().message.empty()) return std::unexpected(*why);
            return std::unexpected(head.error());
        }
        return std::move(reader).finish(*head);
    });
    if (thrown) std::rethrow_exception(thrown);
    return answer;
}

}  // namespace openrouter
