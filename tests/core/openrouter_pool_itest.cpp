// The client's kept connections against the fake service with keep-alive on: requests reuse
// them, a transcription opens no more than it runs at once, and neither a cancelled request
// nor a server that closes idle connections breaks the next request.
#include "core/openrouter.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/transcribe.hpp"
#include "support/fake_openrouter.hpp"
#include "support/speech_bursts.hpp"
#include "support/temp_dir.hpp"

namespace or_ = openrouter;
using fake_openrouter::Piece;
using fake_openrouter::Reply;
using std::chrono::milliseconds;

namespace {

// Used as the audio wherever only the connection matters; no test here looks at these bytes.
const std::vector<std::uint8_t> chunk(1000, 1);

// Shares its name with the helper in fake_openrouter, so the call inside must stay qualified, or
// it would find this function instead.
Reply stt_reply(milliseconds delay = milliseconds(0)) {
    Reply r = Reply::json(200, fake_openrouter::stt_reply({{0.0, 1.0, "слово"}}));
    // The delay comes before the head of the reply, so the client sees nothing at all until it is
    // over.
    r.head_delay = delay;
    return r;
}

}  // namespace

TEST(OpenRouterPool, KeyCheckAndSpeechRequestsShareOneConnection) {
    fake_openrouter::Server server({.keep_alive = true});
    server.reply("/key", Reply::json(200, fake_openrouter::key_reply("k", 0, false)));
    server.reply("/audio/transcriptions", stt_reply());
    server.reply("/chat/completions", Reply::events({fake_openrouter::chat_chunk("да", "stop")}));
    {
        // The client lives only in this block. The later count of 2 shows that connections()
        // counts those ever opened, since this client's is no longer in use by then.
        or_::Client client("k", server.base());
        ASSERT_TRUE(client.key_info());
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.transcribe(chunk, "m", std::nullopt));
        ASSERT_TRUE(client.complete("m", "s", "u", [](std::string_view) {}));
        ASSERT_TRUE(client.key_info());
    }
    // One key check, three transcriptions, one streamed answer and one more key check make six
    // requests. Each ends before the next begins, so a single connection can carry them all, the
    // streamed one included.
    EXPECT_EQ(server.requests().size(), 6u);
    EXPECT_EQ(server.connections(), 1u);

    // Another client has connections of its own.
    or_::Client other("k", server.base());
    ASSERT_TRUE(other.key_info());
    EXPECT_EQ(server.connections(), 2u);
}

TEST(OpenRouterPool, ATranscriptionOpensNoMoreConnectionsThanItRunsAtOnce) {
    testing_support::TempDir dir;
    // The recording is made so that it splits into this many requests, which the count at the end
    // confirms.
    const int chunks = 14;
    {
        auto writer = pcm::WavWriter::create(dir / "me.wav");
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->write(testing_support::regular_bursts(chunks)));
        // The samples must be in the file before it is opened for reading below.
        ASSERT_TRUE(writer->flush());
    }
    auto file = pcm::WavFile::open(dir / "me.wav");
    ASSERT_TRUE(file);
    auto track = std::make_shared<transcribe::WavSamples>(std::move(*file));

    // Slow connections (30 ms) and slow replies (20 ms) make requests overlap, so that the limit
    // on parallel requests is reached and can be measured.
    fake_openrouter::Server server({.keep_alive = true, .connection_delay = milliseconds(30)});
    server.reply("/audio/transcriptions", stt_reply(milliseconds(20)));
    {
        auto stt = std::make_shared<transcribe::OpenRouterStt>(or_::Client("k", server.base()), "m", "");
        auto result = transcribe::run({{transcript::Speaker::me(), track}}, stt, transcribe::Options::standard(), {},
                                      [](std::size_t, std::size_t, std::span<const transcript::Segment>) {});
        ASSERT_TRUE(result);
        // run() reports failed chunks in its result, so a result that holds a value is not enough
        // to show that all of them worked.
        EXPECT_EQ(result->failed, 0u);
    }
    EXPECT_EQ(server.requests("/audio/transcriptions").size(), static_cast<std::size_t>(chunks));
    // The standard options run four requests at once, and the limit must be reached exactly. With
    // 14 requests over at most 4 connections, at least 10 went over a connection that had been
    // used before.
    EXPECT_EQ(server.max_in_flight(), 4u);
    EXPECT_LE(server.connections(), 4u);
}

TEST(OpenRouterPool, ACancelledRequestsConnectionIsNotReused) {
    fake_openrouter::Server server({.keep_alive = true});
    or_::Client client("k", server.base());
    server.reply("/key", Reply::json(200, fake_openrouter::key_reply("k", 0, false)));
    ASSERT_TRUE(client.key_info());

    // Cancelled while the body arrives: half a reply is left on that connection.
    Reply half = Reply::json(200, std::string(100000, ' '));
    half.body.push_back({milliseconds(0), "{}"});
    // The spaces are sent twice, 200,000 bytes in all, then "{}". Blanks before a value are valid
    // JSON, so nothing but the missing end keeps this reply from being complete.
    half.body.front().repeat = 2;
    half.hang = true;
    server.queue("/audio/transcriptions", half);
    std::stop_source stop;
    auto pending = std::async(std::launch::async,
                              [&] { return client.transcribe(chunk, "m", std::nullopt, stop.get_token()); });
    ASSERT_TRUE(server.wait_in_flight(1));
    // In flight means only that the server has the request; the pause lets part of the body arrive
    // before the cancel.
    std::this_thread::sleep_for(milliseconds(50));
    stop.request_stop();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(pending.get().error(), or_::Error::network(std::string(or_::cancelled_text)));

    // The queued reply has been used up by now, so from here on this one answers.
    server.reply("/audio/transcriptions", stt_reply());
    ASSERT_TRUE(client.transcribe(chunk, "m", std::nullopt));
    ASSERT_TRUE(client.key_info());
    auto log = server.requests();
    // The log holds the key check, the cancelled transcription, the repeated one and the second
    // key check. The client's port tells connections apart, because a new connection gets a port
    // of its own.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1].client_port, log[0].client_port);  // the kept connection
    EXPECT_NE(log[2].client_port, log[1].client_port);  // a fresh one after the cancel
    EXPECT_EQ(log[3].client_port, log[2].client_port);

    // A streamed answer cancelled between pieces leaves its connection behind as well.
    Reply stream = Reply::events({fake_openrouter::chat_chunk("первый")});
    // The reply does not end after its piece, so its connection still has an open answer on it
    // when the callback asks to stop.
    stream.hang = true;
    server.queue("/chat/completions", stream);
    std::stop_source stop_answer;
    auto answer = client.complete(
        "m", "s", "u", [&](std::string_view) { stop_answer.request_stop(); }, stop_answer.get_token());
    EXPECT_EQ(answer.error(), or_::Error::network(std::string(or_::cancelled_text)));
    ASSERT_TRUE(client.key_info());
    // The log is a snapshot and has to be fetched again. Entry 4 is the cancelled answer and entry
    // 5 the key check after it.
    log = server.requests();
    ASSERT_EQ(log.size(), 6u);
    EXPECT_NE(log[5].client_port, log[4].client_port);
}

TEST(OpenRouterPool, AConnectionTheServerClosedWhileIdleIsReplaced) {
    fake_openrouter::Server server({.keep_alive = true, .idle_close = std::chrono::seconds(1)});
    server.reply("/key", Reply::json(200, fake_openrouter::key_reply("k", 0, false)));
    or_::Client client("k", server.base());
    ASSERT_TRUE(client.key_info());
    // The server closes after 1 s of idling; the other 600 ms leave time for the close to happen
    // before the next request.
    std::this_thread::sleep_for(milliseconds(1600));
    auto again = client.key_info();
    ASSERT_TRUE(again) << again.error().text();
    // The second connection replaces the closed one, and the caller sees no error.
    EXPECT_EQ(server.connections(), 2u);
}

// More than the client buffers between its thread and a slow reader: the transfer pauses
// and goes on, and nothing is lost or reordered.
TEST(OpenRouterPool, ASlowReaderPausesTheTransferWithoutLosingBytes) {
    fake_openrouter::Server server({.keep_alive = true});
    const std::size_t count = 20000;
    Reply stream;
    stream.content_type = "text/event-stream";
    stream.chunked = true;
    std::string many;
    // Piece i is the single digit i % 10, so a swapped neighbour shows up at its index, while a
    // lost piece shortens the total length.
    for (std::size_t i = 0; i < count; ++i) many += fake_openrouter::chat_chunk(std::to_string(i % 10)) + "\n\n";
    stream.body = {{milliseconds(0), many}, {milliseconds(0), fake_openrouter::chat_chunk("", "stop") + "\n"}};
    server.reply("/chat/completions", stream);
    server.reply("/key", Reply::json(200, "{}"));
    or_::Client client("k", server.base());
    std::string pieces;
    auto answer = client.complete("m", "s", "u", [&](std::string_view p) {
        // Only the first call finds the string empty, so the reader stalls once for 300 ms while
        // the data keeps coming.
        if (pieces.empty()) std::this_thread::sleep_for(milliseconds(300));
        pieces += p;
    });
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_EQ(pieces.size(), count);
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(pieces[i], static_cast<char>('0' + i % 10)) << i;
    EXPECT_EQ(answer->text, pieces);
    ASSERT_TRUE(client.key_info());
    // A transfer that was paused and resumed must leave its connection fit for reuse: the key
    // check opens no second one.
    EXPECT_EQ(server.connections(), 1u);
}

// A client dropped right after a cancel does not wait for the silent server of the
// abandoned request.
TEST(OpenRouterPool, DroppingAClientDoesNotWaitForAnAbandonedRequest) {
    fake_openrouter::Server server({.keep_alive = true});
    server.reply("/audio/transcriptions", stt_reply(milliseconds(120000)));
    // Held by pointer so that the test decides when the client is destroyed.
    auto client = std::make_unique<or_::Client>("k", server.base());
    std::stop_source stop;
    auto pending = std::async(std::launch::async,
                              [&] { return client->transcribe(chunk, "m", std::nullopt, stop.get_token()); });
    ASSERT_TRUE(server.wait_in_flight(1));
    stop.request_stop();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // get() returns only when the call on the client is over, so reset() cannot pull the client
    // from under it.
    EXPECT_FALSE(pending.get());
    // Destroyed on another thread so that the time can be measured: 30 s is far below the 120 s
    // for which the server stays silent.
    auto dropped = std::async(std::launch::async, [&] { client.reset(); });
    EXPECT_EQ(dropped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}
