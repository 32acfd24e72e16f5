// An allocation that fails inside the client, on the caller's thread or on the transfer
// thread, comes back as an error value; the client stays usable. This program refuses large
// allocations on demand, so it runs these cases alone.
#include "core/openrouter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "support/fake_openrouter.hpp"

namespace {
std::atomic<std::size_t> refuse_from{SIZE_MAX};
}  // namespace

// The replacements below pair malloc with free themselves.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (size >= refuse_from.load(std::memory_order_relaxed)) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace or_ = openrouter;
using fake_openrouter::Piece;
using fake_openrouter::Reply;
using std::chrono::milliseconds;

namespace {

struct Refusing {
    explicit Refusing(std::size_t from) { refuse_from = from; }
    ~Refusing() { refuse_from = SIZE_MAX; }
};

Reply spaces(std::string content_type, std::size_t total) {
    Reply r;
    r.content_type = std::move(content_type);
    r.chunked = true;
    // Small pieces: the server in this process must not reach the refused sizes itself.
    r.body = {{milliseconds(0), std::string(4096, ' '), total / 4096}};
    return r;
}

}  // namespace

TEST(OpenRouterMemory, AFailedAllocationIsAnErrorValue) {
    fake_openrouter::Server server;
    or_::Client client("k", server.base());
    const auto no_memory = or_::Error::network("не хватило памяти");
    // From 600 KiB only where the caller gathers a body or a line; from 20 KiB also where the
    // transfer thread hands the bytes over, whichever comes first.
    for (std::size_t from : {std::size_t{600} << 10, std::size_t{20} << 10}) {
        server.queue("/key", spaces("application/json", 3 << 20));
        server.queue("/audio/transcriptions", spaces("application/json", 3 << 20));
        Reply line = spaces("text/event-stream", 900 << 10);
        line.body.insert(line.body.begin(), Piece{milliseconds(0), "data: "});
        server.queue("/chat/completions", line);
        std::expected<or_::KeyInfo, or_::Error> key;
        std::expected<or_::Transcription, or_::Error> speech;
        std::expected<or_::Answer, or_::Error> answer;
        {
            Refusing refusing(from);
            key = client.key_info();
            speech = client.transcribe(std::vector<std::uint8_t>{1}, "m", std::nullopt);
            answer = client.complete("m", "s", "u", [](std::string_view) {});
        }
        ASSERT_FALSE(key) << from;
        EXPECT_EQ(key.error(), no_memory) << key.error().text();
        ASSERT_FALSE(speech) << from;
        EXPECT_EQ(speech.error(), no_memory) << speech.error().text();
        ASSERT_FALSE(answer) << from;
        EXPECT_EQ(answer.error(), no_memory) << answer.error().text();
    }
    server.reply("/key", Reply::json(200, fake_openrouter::key_reply("k", 0, false)));
    EXPECT_TRUE(client.key_info());
}
