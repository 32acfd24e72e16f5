// Replies that no real service sends, from a local server: bodies of a gigabyte, a stream
// line without end, an answer that never stops. Each ends with a clear error, and the client
// holds no more than a few times what a reply may hold.
#include "core/openrouter.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/fake_openrouter.hpp"

namespace or_ = openrouter;
using fake_openrouter::Piece;
using fake_openrouter::Reply;
using std::chrono::milliseconds;

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;
constexpr std::size_t GiB = std::size_t{1} << 30;

// The process's peak resident memory is reset to what it holds now; false where the kernel
// does not allow it.
bool reset_peak_memory() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

std::size_t peak_memory() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

std::size_t resident_memory() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// `total` bytes of `unit` over and over, in one piece of the reply.
Piece repeated(const std::string& unit, std::size_t total) { return {milliseconds(0), unit, total / unit.size()}; }

Reply big_body(int status, std::size_t total, bool chunked) {
    Reply r;
    r.status = status;
    r.chunked = chunked;
    r.body = {repeated(std::string(64 * 1024, ' '), total)};
    return r;
}

Reply event_stream(std::vector<Piece> body) {
    Reply r;
    r.content_type = "text/event-stream";
    r.chunked = true;
    r.body = std::move(body);
    return r;
}

class OpenRouterHostile : public ::testing::Test {
protected:
    fake_openrouter::Server server;
    or_::Client client{"k", server.base()};

    // The peak memory a call adds to what the process held before it.
    template <class Call>
    auto measured(Call&& call, std::size_t& added) {
        bool can_measure = reset_peak_memory();
        std::size_t before = resident_memory();
        auto result = call();
        added = can_measure ? peak_memory() - std::min(before, peak_memory()) : 0;
        return result;
    }
};

}  // namespace

TEST_F(OpenRouterHostile, BodiesReadWholeStopAtTheLimit) {
    const std::string limit_message = "ответ длиннее 4 МиБ";
    struct Case {
        const char* name;
        Reply reply;
        or_::Error expected;
    } cases[] = {
        {"a gigabyte with its length", big_body(200, GiB, false), or_::Error::http(200, limit_message)},
        {"a gigabyte in chunks", big_body(200, GiB, true), or_::Error::http(200, limit_message)},
        {"a failure page", big_body(500, GiB, true), or_::Error::http(500, limit_message)},
        {"a rejected key needs no body", big_body(401, GiB, true), or_::Error::key_rejected()},
        {"a rate limit needs no body", big_body(429, 64 * MiB, false), or_::Error::rate_limited()},
    };
    for (auto& c : cases) {
        server.queue("/key", c.reply);
        std::size_t added = 0;
        auto got = measured([&] { return client.key_info(); }, added);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.expected) << c.name << ": " << got.error().text();
        EXPECT_LT(added, 64 * MiB) << c.name;
    }

    // Just under the limit is still read, and then fails only for not being JSON.
    server.queue("/audio/transcriptions", big_body(200, or_::max_reply_bytes, false));
    auto under = client.transcribe(std::vector<std::uint8_t>{1}, "m", std::nullopt);
    ASSERT_FALSE(under);
    EXPECT_EQ(under.error(), or_::Error::http(200, "ответ не JSON: EOF while parsing a value at line 1 column 4194304"));

    // The same for the plain form of a chat answer.
    Reply plain = big_body(200, GiB, true);
    server.queue("/chat/completions", plain);
    bool called = false;
    auto answer = client.complete("m", "s", "u", [&](std::string_view) { called = true; });
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), or_::Error::http(200, limit_message));
    EXPECT_FALSE(called);
}

TEST_F(OpenRouterHostile, StreamsAreReadLineByLineAndBounded) {
    std::string piece = fake_openrouter::chat_chunk("ок") + "\n\n";
    std::string stop = fake_openrouter::chat_chunk("", "stop") + "\n\n";
    std::string big_content = fake_openrouter::chat_chunk(std::string(60000, 'x')) + "\n";
    std::string comments;
    for (int i = 0; i < 5000; ++i) comments += ": keep-alive\n";
    struct Case {
        const char* name;
        Reply reply;
        std::optional<or_::Error> expected;  // none: the answer is read to its end
        std::size_t pieces;
    } cases[] = {
        {"a gigabyte without a line feed", event_stream({{milliseconds(0), "data: "}, repeated(std::string(65536, 'a'), GiB)}),
         or_::Error::http(200, "строка ответа длиннее 1 МиБ"), 0},
        {"one line over the limit after a piece",
         event_stream({{milliseconds(0), piece}, repeated(std::string(4096, ' '), 2 * MiB), {milliseconds(0), "\n"}}),
         or_::Error::http(200, "строка ответа длиннее 1 МиБ"), 1},
        {"an answer text that passes the limit", event_stream({repeated(big_content, 256 * MiB)}),
         or_::Error::http(200, "ответ длиннее 4 МиБ"), 69},
        // Many short lines are handled as they come and never held together.
        {"64 MiB of comment lines", event_stream({{milliseconds(0), piece}, repeated(comments, 64 * MiB),
                                                  {milliseconds(0), stop}}),
         std::nullopt, 1},
    };
    for (auto& c : cases) {
        server.queue("/chat/completions", c.reply);
        std::size_t pieces = 0, added = 0;
        auto got = measured([&] { return client.complete("m", "s", "u", [&](std::string_view) { ++pieces; }); },
                            added);
        if (c.expected) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), *c.expected) << c.name << ": " << got.error().text();
        } else {
            ASSERT_TRUE(got) << c.name << ": " << got.error().text();
        }
        EXPECT_EQ(pieces, c.pieces) << c.name;
        EXPECT_LT(added, 64 * MiB) << c.name;
    }
}

// Bytes after the JSON value make a reply that is not JSON, even behind a NUL.
TEST_F(OpenRouterHostile, BytesAfterTheValueAreNotJson) {
    server.queue("/key", Reply::json(200, std::string(R"({"data":{"label":"x"}})") + '\0' + "junk"));
    auto got = client.key_info();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), or_::Error::http(200, "ответ не JSON: trailing characters at line 1 column 23"));
}
