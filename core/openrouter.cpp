#include "core/openrouter.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "base/base64.hpp"
#include "base/strict_json.hpp"
#include "base/text.hpp"

namespace openrouter {

std::string display(const Error& error) {
    switch (error.kind) {
        case Error::Kind::KeyRejected: return "OpenRouter не принял ключ — проверь его в настройках";
        case Error::Kind::NoFunds: return "На счёте OpenRouter не хватает средств";
        case Error::Kind::RateLimited: return "OpenRouter просит подождать: слишком много запросов";
        case Error::Kind::Http: return fmt::format("OpenRouter ответил {}: {}", error.status, error.message);
        case Error::Kind::Network: return fmt::format("Нет связи с OpenRouter: {}", error.message);
        case Error::Kind::Unfinished:
            return fmt::format("Модель не закончила ответ ({}) — попробуй ещё раз или другую модель", error.message);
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
// The message of a failure comes from the strict reader, which names line and column.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text) {
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_discarded()) return value;
    auto strict = strict_json::parse(text);
    if (!strict) return std::unexpected(strict.error().message);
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
    auto value = nlohmann::json::parse(body, nullptr, false);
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
    auto value = nlohmann::json::parse(rest, nullptr, false);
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

struct Easy {
    CURL* handle = curl_easy_init();
    ~Easy() {
        if (handle) curl_easy_cleanup(handle);
    }
};

struct Multi {
    CURLM* handle = curl_multi_init();
    CURL* added = nullptr;
    ~Multi() {
        if (added) curl_multi_remove_handle(handle, added);
        if (handle) curl_multi_cleanup(handle);
    }
};

struct HeaderList {
    curl_slist* list = nullptr;
    void add(const std::string& line) {
        if (auto* next = curl_slist_append(list, line.c_str())) list = next;
    }
    ~HeaderList() { curl_slist_free_all(list); }
};

// What one transfer hands to its reader: the final reply's status, its Content-Type header
// (as sent, without the surrounding white space) and the body bytes as they arrive.
struct Head {
    std::uint16_t status = 0;
    std::optional<std::string> content_type;
};

class BodyReader {
public:
    virtual ~BodyReader() = default;
    // False stops the transfer; the reader keeps the reason.
    virtual bool data(const Head& head, std::string_view bytes) = 0;
};

struct Transfer {
    CURL* easy = nullptr;
    BodyReader* reader = nullptr;
    Head head;
    bool head_done = false;
    bool reader_stopped = false;
    // An exception of the reader (the caller's piece callback) must not unwind through
    // libcurl's C frames; it is carried past them and thrown again.
    std::exception_ptr thrown;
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
    if (line.starts_with("HTTP/")) {
        t->head.content_type.reset();  // a new reply head (after an interim one)
    } else if (iequals_prefix(line, "content-type:") && !t->head.content_type) {
        auto value = line.substr(13);
        auto ows = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
        while (!value.empty() && ows(value.front())) value.remove_prefix(1);
        while (!value.empty() && ows(value.back())) value.remove_suffix(1);
        t->head.content_type = std::string(value);
    }
    return size * count;
}

void take_status(Transfer& t) {
    if (t.head_done) return;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    t.head.status = static_cast<std::uint16_t>(status);
    t.head_done = true;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    take_status(*t);
    try {
        if (t->reader->data(t->head, std::string_view(data, size * count))) return size * count;
    } catch (...) {
        t->thrown = std::current_exception();
    }
    t->reader_stopped = true;
    return CURL_WRITEFUNC_ERROR;
}

struct Request {
    std::string url;
    const std::string* body = nullptr;  // a POST when set
};

}  // namespace

struct Client::Shared {
    // Name lookups and TLS sessions are shared by the requests of one client, so that the
    // chunks of a transcription do not each pay a full handshake.
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    Shared() {
        share = curl_share_init();
        if (!share) return;
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Shared() {
        if (share) curl_share_cleanup(share);
    }
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }
};

namespace {

// Runs one request to its end, or until `cancel` is requested. Success means the whole body
// was handed to the reader; the head is returned so that the caller can read an empty body.
std::expected<Head, Error> perform(const Request& request, const std::string& key, const Timeouts& timeouts,
                                   CURLSH* share, BodyReader& reader, std::stop_token cancel) {
    if (!is_sendable_key(key)) return std::unexpected(Error::key_rejected());
    if (cancel.stop_requested()) return std::unexpected(Error::network(std::string(cancelled_text)));

    // What the handles point to is declared first, so that it outlives them.
    HeaderList headers;
    headers.add("Authorization: Bearer " + key);
    headers.add("X-Title: Tarvel Hudlo");
    if (request.body) headers.add("Content-Type: application/json");
    headers.add("Expect:");  // no "100-continue" round trip before large bodies
    Transfer transfer;
    transfer.reader = &reader;
    char error_text[CURL_ERROR_SIZE] = {};

    Easy easy;
    Multi multi;  // after the easy handle: it lets go of it before the handle is cleaned up
    if (!easy.handle || !multi.handle) return std::unexpected(Error::network("libcurl не запустился"));
    transfer.easy = easy.handle;
    CURL* h = easy.handle;
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    if (share) curl_easy_setopt(h, CURLOPT_SHARE, share);
    if (request.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    if (curl_multi_add_handle(multi.handle, h) != CURLM_OK)
        return std::unexpected(Error::network("libcurl не запустился"));
    multi.added = h;

    CURLM* wake = multi.handle;
    std::stop_callback on_cancel(cancel, [wake] { curl_multi_wakeup(wake); });

    std::optional<CURLcode> result;
    while (!result) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi.handle, &running);
        if (cancel.stop_requested()) return std::unexpected(Error::network(std::string(cancelled_text)));
        if (mc != CURLM_OK) return std::unexpected(Error::network(text::lossy_utf8(curl_multi_strerror(mc))));
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.handle, &left))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
        if (result) break;
        if (running == 0) {
            result = CURLE_RECV_ERROR;
            break;
        }
        mc = curl_multi_poll(multi.handle, nullptr, 0, 1000, nullptr);
        if (mc != CURLM_OK) return std::unexpected(Error::network(text::lossy_utf8(curl_multi_strerror(mc))));
    }
    if (transfer.thrown) std::rethrow_exception(transfer.thrown);
    if (*result != CURLE_OK) {
        if (transfer.reader_stopped) return std::unexpected(Error::network({}));  // the reader has the reason
        std::string_view what = error_text[0] ? std::string_view(error_text) : curl_easy_strerror(*result);
        return std::unexpected(Error::network(text::lossy_utf8(what)));
    }
    take_status(transfer);
    return transfer.head;
}

class WholeBody : public BodyReader {
public:
    bool data(const Head&, std::string_view bytes) override {
        body.append(bytes);
        return true;
    }
    std::string body;
};

}  // namespace

Client::Client(std::string key, std::string base, Timeouts timeouts)
    : base_(std::move(base)), key_(std::move(key)), timeouts_(timeouts) {
    init_curl_once();
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
    shared_ = std::make_unique<Shared>();
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

namespace {

struct Reply {
    std::uint16_t status = 0;
    nlohmann::json value;
};

std::expected<Reply, Error> send_request(const Request& request, const std::string& key, const Timeouts& timeouts,
                                         CURLSH* share, std::stop_token cancel) {
    WholeBody reader;
    auto head = perform(request, key, timeouts, share, reader, std::move(cancel));
    if (!head) return std::unexpected(head.error());
    auto value = parse_reply(head->status, text::lossy_utf8(reader.body));
    if (!value) return std::unexpected(value.error());
    return Reply{head->status, std::move(*value)};
}

}  // namespace

std::expected<nlohmann::json, Error> Client::send(std::string_view path, const std::optional<std::string>& body,
                                                  std::stop_token cancel) const {
    Request request{base_ + std::string(path), body ? &*body : nullptr};
    auto reply = send_request(request, key_, timeouts_, shared_->share, std::move(cancel));
    if (!reply) return std::unexpected(reply.error());
    return std::move(reply->value);
}

std::expected<KeyInfo, Error> Client::key_info(std::stop_token cancel) const {
    auto value = send("/key", std::nullopt, std::move(cancel));
    if (!value) return std::unexpected(value.error());
    return key_info_of(*value);
}

std::expected<Transcription, Error> Client::transcribe(std::span<const std::uint8_t> wav, std::string_view model,
                                                       const std::optional<std::string>& language,
                                                       std::stop_token cancel) const {
    auto body = transcription_body(wav, model, language);
    Request request{base_ + "/audio/transcriptions", &body};
    auto reply = send_request(request, key_, timeouts_, shared_->share, std::move(cancel));
    if (!reply) return std::unexpected(reply.error());
    // A success status around nothing but an error object is a failure of the service: read
    // as "nothing recognised", the chunk's speech would vanish without a placeholder.
    const auto& value = reply->value;
    if (!member(value, "segments") && !member(value, "text"))
        if (auto* message = error_message(value))
            return std::unexpected(Error::http(error_code(value).value_or(reply->status), *message));
    return Transcription::from_response(value);
}

namespace {

// Reads a chat reply: an event stream line by line as it arrives, anything else whole.
class ChatReader : public BodyReader {
public:
    ChatReader(const std::function<void(std::string_view)>& on_piece, std::stop_token cancel)
        : on_piece_(on_piece), cancel_(std::move(cancel)) {}

    static bool is_stream(const Head& head) {
        if (head.status < 200 || head.status > 299 || !head.content_type) return false;
        const auto& type = *head.content_type;
        bool plain = std::ranges::all_of(type, [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
        return plain && type.find("text/event-stream") != std::string::npos;
    }

    bool data(const Head& head, std::string_view bytes) override {
        if (!mode_) mode_ = is_stream(head) ? Mode::Stream : Mode::Whole;
        if (*mode_ == Mode::Whole) {
            body_.append(bytes);
            return true;
        }
        return lines_.feed(bytes, [this](const std::string& line) {
            // A cancel stops the pieces at once, even those of a frame already received.
            if (cancel_.stop_requested()) return false;
            auto outcome = answer_.line(line);
            if (!outcome) {
                error_ = outcome.error();
                return false;
            }
            if (*outcome) on_piece_(**outcome);
            return true;
        });
    }

    std::expected<Answer, Error> finish(const Head& head) && {
        if (error_) return std::unexpected(*error_);
        if (!mode_) mode_ = is_stream(head) ? Mode::Stream : Mode::Whole;
        if (*mode_ == Mode::Stream) return std::move(answer_).finish();
        auto value = parse_reply(head.status, text::lossy_utf8(body_));
        if (!value) return std::unexpected(value.error());
        auto answer = answer_of(*value);
        // The whole answer is one piece; like the streamed ones it is not handed on after a cancel.
        if (answer && !cancel_.stop_requested()) on_piece_(answer->text);
        return answer;
    }

    const std::optional<Error>& error() const { return error_; }

private:
    enum class Mode { Stream, Whole };
    const std::function<void(std::string_view)>& on_piece_;
    std::stop_token cancel_;
    std::optional<Mode> mode_;
    std::string body_;
    LineSplitter lines_;
    SseAnswer answer_;
    std::optional<Error> error_;
};

}  // namespace

std::expected<Answer, Error> Client::complete(std::string_view model, std::string_view system, std::string_view user,
                                              const std::function<void(std::string_view)>& on_piece,
                                              std::stop_token cancel) const {
    auto body = chat_body(model, system, user);
    Request request{base_ + "/chat/completions", &body};
    ChatReader reader(on_piece, cancel);
    auto head = perform(request, key_, timeouts_, shared_->share, reader, std::move(cancel));
    if (!head) {
        if (reader.error()) return std::unexpected(*reader.error());
        return std::unexpected(head.error());
    }
    return std::move(reader).finish(*head);
}

}  // namespace openrouter
