// The service client against the fake service on 127.0.0.1: what goes on the wire, how
// replies and transport failures come back, streamed answers, time-outs and cancellation.
#include "core/openrouter.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/base64.hpp"
#include "support/fake_openrouter.hpp"

namespace or_ = openrouter;
using fake_openrouter::Piece;
using fake_openrouter::Reply;
using std::chrono::milliseconds;

namespace {

// Every test gets a fresh server and a client already pointed at it. The member order matters: the
// client's initializer calls server.base(), and on teardown the client is destroyed first, while
// the server still exists.
class OpenRouterWire : public ::testing::Test {
protected:
    fake_openrouter::Server server;
    // The extra slashes at the end of the base address must not reach the wire: the tests still
    // expect plain paths such as "/key".
    or_::Client client{"sk-or-v1-test", server.base() + "//"};

    // complete() with its pieces collected.
    std::pair<std::expected<or_::Answer, or_::Error>, std::vector<std::string>> chat(std::stop_token cancel = {}) {
        // complete() delivers its pieces before it returns, so the callback can fill this local by
        // reference. emplace_back copies the bytes of the view into a string of its own.
        std::vector<std::string> pieces;
        auto answer = client.complete("m", "sys", "user", [&](std::string_view p) { pieces.emplace_back(p); }, cancel);
        return {std::move(answer), pieces};
    }
};

}  // namespace

// One request to each endpoint, checked against the server's log. The calls run one after another
// on this thread, so the log has the order of the calls and can be read by index.
TEST_F(OpenRouterWire, HeadersOfEveryEndpoint) {
    server.reply("/key", Reply::json(200, fake_openrouter::key_reply("k", 1.5, false)));
    server.reply("/audio/transcriptions", Reply::json(200, fake_openrouter::stt_reply({{0, 1, "да"}})));
    server.reply("/chat/completions", Reply::json(200, fake_openrouter::chat_reply("ok", "stop")));
    ASSERT_TRUE(client.key_info());
    // Base64 makes the body larger still: 2,097,152 bytes become 2,796,204 characters.
    std::vector<std::uint8_t> wav(2 * 1024 * 1024, 7);  // over 1 MiB, where "Expect: 100-continue" would start
    ASSERT_TRUE(client.transcribe(wav, "m", std::nullopt));
    ASSERT_TRUE(chat().first);

    auto log = server.requests();
    // Fatal on purpose: the lines below index the log and would read past its end if a request
    // were absent.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].path, "/key");
    EXPECT_EQ(log[1].path, "/audio/transcriptions");
    EXPECT_EQ(log[2].path, "/chat/completions");
    for (const auto& r : log) {
        // header() gives an optional, so comparing it with a string also fails when the header is
        // absent.
        EXPECT_EQ(r.header("Authorization"), "Bearer sk-or-v1-test");
        EXPECT_EQ(r.header("X-Title"), "Tarvel Hudlo");
        EXPECT_FALSE(r.header("Expect"));
        EXPECT_FALSE(r.header("Referer"));
        EXPECT_FALSE(r.header("User-Agent"));
        // Presence must match the method exactly: a POST without the header fails, and so does a
        // GET that carries one.
        EXPECT_EQ(r.header("Content-Type").has_value(), r.method == "POST") << r.path;
        if (r.method == "POST") {
            EXPECT_EQ(r.header("Content-Type"), "application/json");
        }
    }
    // The bodies are compared byte for byte with what the public builders return; the exact JSON
    // those builders produce is pinned in the unit tests.
    EXPECT_EQ(log[1].body, or_::transcription_body(wav, "m", std::nullopt));
    EXPECT_EQ(log[2].body, or_::chat_body("m", "sys", "user"));
}

TEST_F(OpenRouterWire, KeyCheck) {
    // queue() supplies one reply per request, so each call below meets the reply queued just
    // before it.
    server.queue("/key", Reply::json(200, fake_openrouter::key_reply("sk-or-v1-abc...", 25.5, true)));
    EXPECT_EQ(client.key_info(), (or_::KeyInfo{"sk-or-v1-abc...", std::nullopt, 25.5, true}));

    // Status 401 alone decides the error; the message in the body does not show up in it.
    server.queue("/key", Reply::json(401, R"({"error":{"message":"No auth credentials found","code":401}})"));
    EXPECT_EQ(client.key_info().error(), or_::Error::key_rejected());

    // The status stays in the error although it was a success: 200 with a body that does not parse
    // is still an HTTP error.
    server.queue("/key", Reply::json(200, "\xff{}"));  // invalid UTF-8 is replaced before parsing
    auto bad = client.key_info();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status, 200);
    EXPECT_TRUE(bad.error().message.starts_with("ответ не JSON: ")) << bad.error().message;
    // nlohmann's dump() throws on a string that is not valid UTF-8, so this line fails if a raw
    // 0xff from the reply got into the message.
    EXPECT_TRUE(nlohmann::json(bad.error().message).dump().size() > 0);

    server.queue("/key", Reply::json(500, "bad \xff page"));  // a failure's body is decoded too
    EXPECT_EQ(client.key_info().error(), or_::Error::http(500, "bad \uFFFD page"));
}

// A stored key with a line break would put headers of its own into the request.
TEST_F(OpenRouterWire, KeyOutsideVisibleAsciiIsNeverSent) {
    // All three endpoints are ready to succeed, so a request that did go out would come back as a
    // success and not as key_rejected().
    server.reply("/key", Reply::json(200, "{}"));
    server.reply("/audio/transcriptions", Reply::json(200, "{}"));
    server.reply("/chat/completions", Reply::json(200, fake_openrouter::chat_reply("ok", "stop")));
    // The NUL case needs the explicit length 4; built from the literal alone the string would end
    // at "sk", which is an acceptable key. Space and 0x7f sit directly outside the visible range
    // '!' to '~'.
    for (const std::string& key : std::vector<std::string>{"sk\r\nX-Injected: 1", "sk key", "sk\tkey", "ключ",
                                                          std::string("sk\0x", 4), "sk\x7f", " sk"}) {
        or_::Client bad(key, server.base());
        EXPECT_EQ(bad.key_info().error(), or_::Error::key_rejected());
        EXPECT_EQ(bad.transcribe(std::vector<std::uint8_t>{1}, "m", std::nullopt).error(), or_::Error::key_rejected());
        bool called = false;
        EXPECT_EQ(bad.complete("m", "s", "u", [&](std::string_view) { called = true; }).error(),
                  or_::Error::key_rejected());
        EXPECT_FALSE(called);
    }
    // The client must reject the key by itself. The error equals the one for a 401 reply, so only
    // the empty log shows that nothing was sent.
    EXPECT_TRUE(server.requests().empty());
    // Both ends of the accepted range, '!' and '~', are in this key and must pass.
    EXPECT_TRUE(or_::Client("sk-or-v1-0123456789abcdef~!", server.base()).key_info());
}

TEST_F(OpenRouterWire, SpeechToTextReplies) {
    // Segment times turn from seconds into milliseconds (0.5 becomes 500, 2.25 becomes 2250) and a
    // filler segment is dropped. In a 200 reply, an error object counts only when neither "text"
    // nor "segments" stands beside it; its code replaces the status (502), and without a code the
    // status stays (200). An "error" that is a plain string yields an empty result, not a failure.
    struct Case {
        Reply reply;
        std::expected<std::vector<or_::SttSegment>, or_::Error> expected;
    } cases[] = {
        {Reply::json(200, fake_openrouter::stt_reply({{0.5, 2.25, " слово "}, {2.25, 3, "Субтитры"}})),
         std::vector<or_::SttSegment>{{"слово", 500, 2250}}},
        {Reply::json(200, R"({"text":"","usage":{"cost":0}})"), std::vector<or_::SttSegment>{}},
        {Reply::json(401, "nope"), std::unexpected(or_::Error::key_rejected())},
        {Reply::json(402, "{}"), std::unexpected(or_::Error::no_funds())},
        {Reply::json(429, "{}"), std::unexpected(or_::Error::rate_limited())},
        {Reply::json(500, R"({"error":{"message":"boom"}})"), std::unexpected(or_::Error::http(500, "boom"))},
        // A success status around nothing but an error object is a failure, not silence.
        {Reply::json(200, R"({"error":{"message":"provider down","code":502}})"),
         std::unexpected(or_::Error::http(502, "provider down"))},
        {Reply::json(200, R"({"error":{"message":"no code"}})"), std::unexpected(or_::Error::http(200, "no code"))},
        {Reply::json(200, R"({"error":{"message":"x"},"text":"есть"})"),
         std::vector<or_::SttSegment>{{"есть", 0, 0}}},
        {Reply::json(200, R"({"error":{"message":"x"},"segments":[]})"), std::vector<or_::SttSegment>{}},
        {Reply::json(200, R"({"error":"plain text"})"), std::vector<or_::SttSegment>{}},
    };
    // The whole table is queued first; the loop below takes the replies in the same order, one
    // request per row.
    for (auto& c : cases) server.queue("/audio/transcriptions", c.reply);
    for (const auto& c : cases) {
        auto got = client.transcribe(std::vector<std::uint8_t>{1, 2}, "m", std::string("ru"));
        if (c.expected) {
            // GoogleTest evaluates the streamed text only when the assertion fails, so error() is
            // not touched on a result that holds a value.
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(got->segments, *c.expected);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.expected.error());
        }
    }
    EXPECT_EQ(nlohmann::json::parse(server.requests().front().body)["language"], "ru");
}

// Connection refused, a body cut short and a time-out must all come back as the Network kind,
// apart from the HTTP errors that carry a status.
TEST_F(OpenRouterWire, TransportFailures) {
    // A port held by a socket that is bound but not listening refuses connections, and no
    // other test can take it meanwhile.
    int held = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    // Zero-initialised, so the port is 0 and bind() lets the kernel pick a free one; getsockname()
    // then reads back which one it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::string gone = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/api/v1";
    auto refused = or_::Client("k", gone).key_info();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, or_::Error::Kind::Network);
    // The wording comes from the transport and is not fixed, so the test asks only that there is
    // some.
    EXPECT_FALSE(refused.error().message.empty());
    // Closed only after the request has failed; until then the socket keeps the port taken.
    close(held);

    // A body cut before its end, and one that never ends within the total time-out.
    Reply cut = Reply::json(200, R"({"text":"полов)");
    // The JSON breaks off inside a string. Parsing what did arrive would give an Http error about
    // bad JSON, so the Network kind shows that the broken transfer is noticed first.
    cut.cut = true;
    server.queue("/audio/transcriptions", cut);
    EXPECT_EQ(client.transcribe(std::vector<std::uint8_t>{1}, "m", std::nullopt).error().kind,
              or_::Error::Kind::Network);

    Reply slow = Reply::json(200, R"({"text":"a"})");
    // The bytes sent already form complete JSON, but the reply never ends. The client must report
    // the time-out instead of accepting what it has so far.
    slow.hang = true;
    server.queue("/audio/transcriptions", slow);
    // A separate client with a total time-out of 300 ms keeps the test short and leaves the
    // fixture's client with its defaults.
    or_::Client impatient("k", server.base(), {milliseconds(15000), milliseconds(300)});
    auto timed_out = impatient.transcribe(std::vector<std::uint8_t>{1}, "m", std::nullopt);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind, or_::Error::Kind::Network);
}

TEST_F(OpenRouterWire, CancelEndsARequestAtOnce) {
    Reply never;
    never.head_delay = milliseconds(120000);
    server.reply("/audio/transcriptions", never);
    std::stop_source stop;
    // The future of std::async blocks in its destructor until the call is over. It is declared
    // after the stop source, so on an early return it goes first and the captured references stay
    // valid.
    auto pending = std::async(std::launch::async, [&] {
        return client.transcribe(std::vector<std::uint8_t>(1000, 1), "m", std::nullopt, stop.get_token());
    });
    // Without this wait the stop could come before the request is sent, and the test would not
    // cover cancelling one in flight.
    ASSERT_TRUE(server.wait_in_flight(1));
    stop.request_stop();
    // Far below the server's delay: the call must not wait for it.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(pending.get().error(), or_::Error::network(std::string(or_::cancelled_text)));

    // A token cancelled beforehand sends nothing.
    std::size_t before = server.requests().size();
    EXPECT_EQ(client.key_info(stop.get_token()).error().kind, or_::Error::Kind::Network);
    EXPECT_EQ(server.requests().size(), before);
}

TEST_F(OpenRouterWire, StreamedAnswer) {
    std::string word = "Привет";  // the "и" is split across two writes
    // find() gives the index of the first byte of "и", 4, and adding 1 makes 5: the first part
    // ends after one byte of a two-byte character.
    auto at = word.find("и") + 1;
    Reply stream;
    stream.content_type = "text/event-stream; charset=utf-8";
    stream.chunked = true;
    // Lines end in CRLF or LF, and the comment line, the chunk with empty content and the line
    // that is not JSON yield no piece. Each entry is a write of its own, so line ends and writes
    // do not coincide.
    stream.body = {
        {milliseconds(0), ": OPENROUTER PROCESSING\r\n\r\n"},
        {milliseconds(20), fake_openrouter::chat_chunk(word.substr(0, 0)) + "\r\n\r\n"},
        {milliseconds(0), fake_openrouter::chat_chunk("x").substr(0, 20)},  // a line in two writes
        {milliseconds(20), fake_openrouter::chat_chunk("x").substr(20) + "\n\n"},
        {milliseconds(0), "data: {\"choices\":[{\"delta\":{\"content\":\"" + word.substr(0, at)},
        {milliseconds(20), word.substr(at) + "\"}}]}\n\n"},
        {milliseconds(0), "data: not json\n\n"},
        {milliseconds(0), fake_openrouter::chat_chunk("!", "stop") + "\n\ndata: [DONE]\n\n"},
        {milliseconds(0), fake_openrouter::chat_chunk(" ещё") + "\n\n"},  // read on after [DONE]
    };
    server.reply("/chat/completions", stream);
    auto [answer, pieces] = chat();
    ASSERT_TRUE(answer) << answer.error().text();
    // The last chunk has no finish reason and comes after one with "stop"; the answer still counts
    // as finished.
    EXPECT_EQ(answer->text, "xПривет! ещё");
    EXPECT_EQ(pieces, (std::vector<std::string>{"x", "Привет", "!", " ещё"}));
}

TEST_F(OpenRouterWire, StreamEndings) {
    auto events = [](std::vector<std::string> lines) { return Reply::events(lines); };
    std::string piece = fake_openrouter::chat_chunk("часть");
    Reply cut = events({piece, ""});
    cut.cut = true;
    Reply no_final_lf = events({piece});
    // This chunk has no line feed, so its line never completes and its "stop" is not seen. The
    // stream then ends as if no finish reason had come.
    no_final_lf.body.push_back({milliseconds(0), fake_openrouter::chat_chunk("", "stop")});
    // Each row gives the error complete() must return and the pieces the callback got before it.
    // In the first row the chunk after the error event is not delivered. In "stop without text"
    // the blank piece is delivered, yet the answer fails because nothing is left after trimming.
    struct Case {
        const char* name;
        Reply reply;
        or_::Error expected;
        std::vector<std::string> pieces;
    } cases[] = {
        {"error event", events({piece, R"(data: {"error":{"code":429,"message":"Rate limit exceeded"}})", piece}),
         or_::Error::http(429, "Rate limit exceeded"), {"часть"}},
        {"no finish reason", events({piece}), or_::Error::unfinished("пустой ответ"), {"часть"}},
        {"stop without text", events({fake_openrouter::chat_chunk(" ", "stop")}), or_::Error::unfinished("stop"), {" "}},
        {"length", events({piece, fake_openrouter::chat_chunk("", "length")}), or_::Error::unfinished("length"), {"часть"}},
        {"last line without line feed", no_final_lf, or_::Error::unfinished("пустой ответ"), {"часть"}},
        {"401 event stream", [] {
             Reply r = Reply::events({fake_openrouter::chat_chunk("no")});
             // The status is judged before the content type: no piece of a 401 reply is delivered,
             // even if it is a well-formed stream.
             r.status = 401;
             return r;
         }(), or_::Error::key_rejected(), {}},
        {"upper-case type is not a stream", [&] {
             Reply r = events({piece});
             // The type is matched with its case. The body is then parsed as plain JSON, which
             // fails on the "d" of "data:" at column 1.
             r.content_type = "TEXT/EVENT-STREAM";
             return r;
         }(), or_::Error::http(200, "ответ не JSON: expected value at line 1 column 1"), {}},
        {"json reply unfinished", Reply::json(200, fake_openrouter::chat_reply("полный", "length")),
         or_::Error::unfinished("length"), {}},
        {"plain failure body with a lone byte", Reply::json(500, "oops \xfe"), or_::Error::http(500, "oops \uFFFD"), {}},
        {"type with a byte outside visible ASCII is not a stream", [&] {
             Reply r = events({piece});
             r.content_type = "text/event-stream; charset=\xe9";
             return r;
         }(), or_::Error::http(200, "ответ не JSON: expected value at line 1 column 1"), {}},
    };
    for (auto& c : cases) {
        server.queue("/chat/completions", c.reply);
        auto [answer, pieces] = chat();
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error(), c.expected) << c.name << ": " << answer.error().text();
        EXPECT_EQ(pieces, c.pieces) << c.name;
    }
    // Kept out of the table because the transport's wording is not fixed and only the kind can be
    // compared. The piece delivered before the break stays delivered.
    server.queue("/chat/completions", cut);
    auto [answer, pieces] = chat();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, or_::Error::Kind::Network);
    EXPECT_EQ(pieces, (std::vector<std::string>{"часть"}));
}

TEST_F(OpenRouterWire, PlainJsonAnswerIsOnePiece) {
    // Here the piece is trimmed like the final text, while pieces of a stream keep their spaces,
    // such as " ещё" above.
    server.reply("/chat/completions", Reply::json(200, fake_openrouter::chat_reply("  Итоги встречи  ", "stop")));
    auto [answer, pieces] = chat();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->text, "Итоги встречи");
    EXPECT_EQ(pieces, (std::vector<std::string>{"Итоги встречи"}));
}

TEST_F(OpenRouterWire, CancelStopsAStreamBetweenPieces) {
    Reply stream = Reply::events({fake_openrouter::chat_chunk("первый")});
    // The stream stays open after its first piece, so the cancel finds the client waiting for more
    // data.
    stream.hang = true;
    server.reply("/chat/completions", stream);
    std::stop_source stop;
    std::promise<void> first;
    std::vector<std::string> pieces;
    auto pending = std::async(std::launch::async, [&] {
        return client.complete(
            "m", "s", "u",
            [&](std::string_view p) {
                pieces.emplace_back(p);
                // Only the first piece may set the promise; a second set_value() would throw
                // std::future_error.
                if (pieces.size() == 1) first.set_value();
            },
            stop.get_token());
    });
    first.get_future().wait();
    stop.request_stop();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(pending.get().error().kind, or_::Error::Kind::Network);
    // Reading the vector here is free of races because get() has returned, so the thread that
    // filled it is done.
    EXPECT_EQ(pieces, (std::vector<std::string>{"первый"}));
}

TEST_F(OpenRouterWire, CancelStopsPiecesOfAFrameAlreadyReceived) {
    Reply stream;
    stream.content_type = "text/event-stream";
    stream.chunked = true;
    // All three events go out in a single write, so the second piece and the "stop" can already be
    // with the client when the first is handed over.
    stream.body = {{milliseconds(0), fake_openrouter::chat_chunk("первый") + "\n\n" +
                                         fake_openrouter::chat_chunk("второй") + "\n\n" +
                                         fake_openrouter::chat_chunk("", "stop") + "\n\n"}};
    server.reply("/chat/completions", stream);
    std::stop_source stop;
    std::vector<std::string> pieces;
    auto answer = client.complete(
        "m", "s", "u",
        [&](std::string_view p) {
            pieces.emplace_back(p);
            // The stop comes from inside the callback. The client must look at the token again
            // before the next piece, and the cancel wins over the finish reason that was sent
            // along.
            stop.request_stop();
        },
        stop.get_token());
    EXPECT_EQ(answer.error(), or_::Error::network(std::string(or_::cancelled_text)));
    EXPECT_EQ(pieces, (std::vector<std::string>{"первый"}));
}

// An exception of the piece callback reaches the caller; it is not turned into a transport error.
TEST_F(OpenRouterWire, PieceCallbackExceptionReachesTheCaller) {
    server.reply("/chat/completions", Reply::events({fake_openrouter::chat_chunk("первый"),
                                                     fake_openrouter::chat_chunk("", "stop")}));
    // If the client swallowed the exception, complete() would return an ordinary value or error
    // and EXPECT_THROW would fail.
    EXPECT_THROW(client.complete("m", "s", "u", [](std::string_view) { throw std::runtime_error("window gone"); }),
                 std::runtime_error);
}
