// The pipeline end to end: WAV track files, the service adapter and the fake service on
// 127.0.0.1.
#include "core/transcribe.hpp"

#include <gtest/gtest.h>

#include <future>

#include "base/base64.hpp"
#include "support/fake_openrouter.hpp"
#include "support/speech_bursts.hpp"
#include "support/temp_dir.hpp"

namespace tr = transcribe;
using fake_openrouter::Reply;
using std::chrono::milliseconds;
using transcript::Speaker;

namespace {

std::shared_ptr<const tr::Samples> write_track(const std::filesystem::path& path,
                                               const std::vector<std::int16_t>& samples) {
    // The samples go through a real file, so the pipeline reads them as it would a recording. The
    // writer still exists when the file is opened again, hence the flush before it.
    auto writer = pcm::WavWriter::create(path);
    EXPECT_TRUE(writer);
    EXPECT_TRUE(writer->write(samples));
    EXPECT_TRUE(writer->flush());
    auto file = pcm::WavFile::open(path);
    EXPECT_TRUE(file) << path;
    return std::make_shared<tr::WavSamples>(std::move(*file));
}

// The burst that a speech-to-text request carries.
int burst_of(const fake_openrouter::Request& request) {
    // The audio travels as base64 inside the JSON body. Text that does not decode gives -1, which
    // matches no burst used in these tests.
    auto body = nlohmann::json::parse(request.body);
    auto wav = base64::decode(body["input_audio"]["data"].get<std::string>());
    if (!wav) return -1;
    return testing_support::burst_id(std::span(reinterpret_cast<const std::uint8_t*>(wav->data()), wav->size()));
}

}  // namespace

TEST(TranscribeService, TwoTracksThroughTheService) {
    testing_support::TempDir dir;
    auto me = write_track(dir / "me.wav", testing_support::regular_bursts(3, 0));
    // The ids of this track start at 10, so a reply text shows which track its audio came from.
    auto others = write_track(dir / "others.wav", testing_support::regular_bursts(3, 10, 3000));
    fake_openrouter::Server server;
    std::mutex mutex;
    std::map<int, int> attempts;
    server.reply_with("/audio/transcriptions", [&](const fake_openrouter::Request& request) {
        int id = burst_of(request);
        int attempt;
        {
            // Requests can arrive at the same time, so the attempt counter is changed under the
            // lock and copied to a local that is used after it.
            std::lock_guard lock(mutex);
            attempt = ++attempts[id];
        }
        // 1: an error object under a success status, then an answer; 11: fails both times.
        if (id == 1 && attempt == 1) return Reply::json(200, R"({"error":{"message":"upstream","code":502}})");
        if (id == 11) return Reply::json(500, R"({"error":{"message":"boom"}})");
        // The second segment's text is missing from the expected results below, so the pipeline
        // must drop this phrase while keeping the first segment.
        return Reply::json(200, fake_openrouter::stt_reply({{0.5, 1.5, "кусок " + std::to_string(id)},
                                                            {2.0, 3.0, "Продолжение следует..."}}));
    });
    auto stt = std::make_shared<tr::OpenRouterStt>(openrouter::Client("sk-or-v1-x", server.base()), "openai/whisper-1",
                                                   " ru ");
    auto options = tr::Options::standard();
    // Two chunks are retried in this test, and the short delay keeps it quick.
    options.retry_delay = milliseconds(100);
    std::vector<std::size_t> done;
    auto result = tr::run({{Speaker::me(), me}, {Speaker::others(), others}}, stt, options, {},
                          [&](std::size_t d, std::size_t total, std::span<const transcript::Segment>) {
                              EXPECT_EQ(total, 6u);
                              // This vector has no lock, so the test relies on run() not making
                              // two progress calls at once.
                              done.push_back(d);
                          });
    ASSERT_TRUE(result);
    // Progress is reported once with 0 before a chunk is finished, then after each of the six
    // chunks, the failed one included.
    EXPECT_EQ(done, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(result->failed, 1u);
    EXPECT_EQ(result->last_error, "OpenRouter ответил 500: boom");
    std::vector<std::string> texts;
    for (const auto& s : result->segments) texts.push_back(s.text);
    // Segments of both tracks are merged by time, so the bursts alternate. The placeholder stands
    // where burst 11 would be, so a failed chunk leaves a visible mark and the run still succeeds.
    EXPECT_EQ(texts, (std::vector<std::string>{"кусок 0", "кусок 10", "кусок 1", std::string(tr::placeholder_text),
                                               "кусок 2", "кусок 12"}));
    EXPECT_EQ(result->segments[1].speaker, Speaker::others());
    EXPECT_LE(server.max_in_flight(), 4u);
    // Six chunks need six requests, and bursts 1 and 11 are each sent a second time, which makes
    // eight.
    EXPECT_EQ(server.requests("/audio/transcriptions").size(), 8u);

    // The first request of the first chunk carries exactly that chunk's audio.
    auto spans = *tr::spans_of(*me, options.chunker);
    // read() takes a sample position while the span starts at a time in milliseconds. At 16
    // samples per millisecond, a start of 500 ms would be sample 8000.
    auto audio = *me->read(spans[0].start_ms * 16, spans[0].samples);
    for (const auto& request : server.requests("/audio/transcriptions")) {
        if (burst_of(request) != 0) continue;
        // The adapter was given " ru " and the body must carry "ru", so the language is trimmed
        // before sending.
        EXPECT_EQ(request.body, openrouter::transcription_body(pcm::encode_wav(audio), "openai/whisper-1", "ru"));
        EXPECT_EQ(request.header("Authorization"), "Bearer sk-or-v1-x");
    }
}

TEST(TranscribeService, CancelWhileTheServiceIsSilent) {
    testing_support::TempDir dir;
    auto track = write_track(dir / "me.wav", testing_support::regular_bursts(8));
    fake_openrouter::Server server;
    Reply silent;
    // The delay of 120 seconds is longer than the 60 second wait below, so a timely end has to
    // come from the cancellation and not from a reply.
    silent.head_delay = milliseconds(120000);
    server.reply("/audio/transcriptions", silent);
    auto stt = std::make_shared<tr::OpenRouterStt>(openrouter::Client("k", server.base()), "m", "");
    std::stop_source stop;
    std::atomic<int> progress_calls = 0;
    auto pending = std::async(std::launch::async, [&] {
        return tr::run({{Speaker::me(), track}}, stt, tr::Options::standard(), stop.get_token(),
                       [&](std::size_t, std::size_t, std::span<const transcript::Segment>) { ++progress_calls; });
    });
    // Stopping before the requests are under way would test less. Four held requests with eight
    // bursts to send mean that work is still queued when the stop arrives.
    ASSERT_TRUE(server.wait_in_flight(4));
    stop.request_stop();
    // If this fails the test returns, but the future from std::async waits for its task when
    // destroyed, so the locals captured by reference outlive the task.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto result = pending.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, tr::Error::Kind::Cancelled);
    // The single call is the opening one with 0 finished chunks; cancelled chunks are not
    // reported.
    EXPECT_EQ(progress_calls.load(), 1);
    // The count stays at the four requests already in flight, so nothing queued was sent and
    // nothing was retried after the stop.
    EXPECT_EQ(server.requests().size(), 4u);
}
