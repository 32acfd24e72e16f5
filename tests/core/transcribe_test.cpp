// The pipeline with tracks in memory and a scripted speech service: chunking, ordering and
// release, concurrency, the one repeat, placeholders, cancellation and broken tasks.
#include "core/transcribe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "support/speech_bursts.hpp"

namespace tr = transcribe;
using openrouter::SttSegment;
using std::chrono::milliseconds;
using transcript::Segment;
using transcript::Speaker;

namespace {

// Converts between the milliseconds of spans and segments and the sample offsets of reads: 10 s is
// 10000 * 16 = 160000 samples, the step between the block offsets used below.
constexpr std::uint64_t kRate = 16;  // samples per ms

using testing_support::burst_id;
using testing_support::speech_bursts;

// A track held in memory that logs the offset of each read and can be told to fail at one of them.
// Reads may come from several threads at once, so the log has a mutex. The two fault fields have
// none and must be set while no run is using the track.
class MemorySamples : public tr::Samples {
public:
    explicit MemorySamples(std::vector<std::int16_t> samples) : samples_(std::move(samples)) {}
    std::uint64_t len() const override { return samples_.size(); }
    // The offset is logged before the faults are checked, so a read that fails still shows up in
    // reads(). A range past the end is clipped: 160000 samples asked for at 480000 of a
    // 512000-sample track give 32000, and an offset at or beyond the end gives an empty vector,
    // not an error.
    std::expected<std::vector<std::int16_t>, files::Error> read(std::uint64_t offset, std::uint64_t count) const override {
        {
            std::lock_guard lock(mutex_);
            reads_.push_back(offset);
        }
        if (throw_at && offset == *throw_at) throw std::runtime_error("disk gone");
        if (fail_at && offset == *fail_at) return std::unexpected(files::make(std::errc::io_error, "Input/output error"));
        if (offset >= samples_.size()) return std::vector<std::int16_t>{};
        auto end = std::min<std::uint64_t>(samples_.size(), offset + count);
        return std::vector<std::int16_t>(samples_.begin() + offset, samples_.begin() + end);
    }
    std::vector<std::uint64_t> reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    // Only the start of a read is compared. A read that begins earlier and runs across the offset
    // succeeds, which lets a test break one chunk's own read and leave the block reads of chunking
    // alone.
    std::optional<std::uint64_t> fail_at, throw_at;  // the read from exactly this offset fails

private:
    std::vector<std::int16_t> samples_;
    mutable std::mutex mutex_;
    mutable std::vector<std::uint64_t> reads_;
};

// A speech service whose answers the test writes: answer(id, attempt) per request. Requests
// can be held until the test lets them go, and the number in flight is kept.
class ScriptedStt : public tr::Stt {
public:
    // Set this before the run starts, since it is read without the lock and may be called from
    // several requests at once. The id is the number carried by the burst in the audio, and
    // attempt counts from 1 for each id.
    std::function<tr::SttResult(int id, int attempt)> answer = [](int id, int) {
        return std::vector<SttSegment>{{"кусок " + std::to_string(id), 0, 1000}};
    };

    // Books the request under the lock, waits there until it is let go or cancelled, then answers
    // without the lock and books it out. Each step that changes a counter notifies, because the
    // wait_ methods watch those counters from the test's thread.
    tr::SttResult transcribe(std::vector<std::uint8_t> wav, std::stop_token cancel) override {
        int id = burst_id(wav);
        int attempt;
        {
            std::unique_lock lock(mutex_);
            attempt = ++attempts_[id];
            calls_.push_back({id, std::chrono::steady_clock::now()});
            ++in_flight_;
            max_in_flight_ = std::max(max_in_flight_, in_flight_);
            changed_.notify_all();
            // Wakes for a release or for a stop request; taking a stop token is what needs
            // condition_variable_any. Once hold_all() is in force an id passes only after
            // release(id), and since released ids stay in the set, a repeat of the same chunk is
            // not held again.
            changed_.wait(lock, cancel, [&] { return !held_.contains(id) && (!hold_all_ || released_.contains(id)); });
            if (cancel.stop_requested()) ++aborted_;
        }
        // The answer runs with the mutex free because it may call back into this object:
        // NeverMoreInFlightThanAllowed waits in wait_calls() from here, which would deadlock under
        // the lock. After a stop the scripted answer is not asked at all.
        tr::SttResult result = cancel.stop_requested() ? tr::SttResult(std::unexpected("aborted")) : answer(id, attempt);
        std::lock_guard lock(mutex_);
        // Counted down only after the answer has returned, so a request that blocks inside its
        // answer still counts as in flight.
        --in_flight_;
        changed_.notify_all();
        return result;
    }

    // Has to be called before the run starts, as requests that have already passed the wait are
    // not called back.
    void hold_all() {
        std::lock_guard lock(mutex_);
        hold_all_ = true;
    }
    // May come before the request does: the id is remembered, and the request then passes without
    // waiting.
    void release(int id) {
        std::lock_guard lock(mutex_);
        released_.insert(id);
        held_.erase(id);
        changed_.notify_all();
    }
    // Like the other waits, gives up after 60 s and returns false, so that a run that stalls shows
    // as a failed assertion at this point.
    bool wait_in_flight(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return in_flight_ >= n; });
    }
    // Counts all requests ever made, including finished ones and repeats, where wait_in_flight()
    // looks only at those open now.
    bool wait_calls(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return calls_.size() >= n; });
    }
    // True at once if nothing has been requested yet, so first wait for the expected requests with
    // wait_called().
    bool wait_idle() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return in_flight_ == 0; });
    }
    // Blocks until id has been asked for (attempt times in total).
    bool wait_called(int id, int times = 1) {
        std::unique_lock lock(mutex_);
        // Looking up an id not seen yet inserts it with 0, which does no harm: its first request
        // still becomes attempt 1.
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return attempts_[id] >= times; });
    }
    std::vector<std::pair<int, std::chrono::steady_clock::time_point>> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t max_in_flight() {
        std::lock_guard lock(mutex_);
        return max_in_flight_;
    }
    std::size_t aborted() {
        std::lock_guard lock(mutex_);
        return aborted_;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::map<int, int> attempts_;
    std::vector<std::pair<int, std::chrono::steady_clock::time_point>> calls_;
    std::set<int> held_, released_;
    bool hold_all_ = false;
    std::size_t in_flight_ = 0, max_in_flight_ = 0, aborted_ = 0;
};

// One progress call with its segments copied, because the span passed to the callback owns nothing
// and the tests look at it after the run.
struct ProgressCall {
    std::size_t done, total;
    std::vector<Segment> released;
};

struct Run {
    std::vector<ProgressCall> progress;
    std::expected<tr::Result, tr::Error> result;
};

// The standard options with a 50 ms retry pause, so that a repeat costs little time. Tests that
// depend on the pause itself set their own.
tr::Options fast_options(std::size_t concurrency = 4) {
    auto options = tr::Options::standard();
    options.concurrency = concurrency;
    options.retry_delay = milliseconds(50);
    return options;
}

// Runs the pipeline to its end on the calling thread and keeps what it reported. The callback
// appends without a lock, so it relies on progress calls not overlapping. Tests that must act
// during a run start it through std::async.
Run run(const std::vector<tr::Track>& tracks, std::shared_ptr<tr::Stt> stt, const tr::Options& options,
        std::stop_token cancel = {}) {
    // The error is only a starting value for the expected and is overwritten by the next
    // statement.
    Run r{{}, std::unexpected(tr::Error{})};
    r.result = tr::run(tracks, std::move(stt), options, cancel,
                       [&](std::size_t done, std::size_t total, std::span<const Segment> released) {
                           r.progress.push_back({done, total, {released.begin(), released.end()}});
                       });
    return r;
}

// Burst i sounds from 1000 + 10000 i ms for 7000 ms and yields one chunk with id i. The concrete
// type is returned so that a test can still set fail_at or throw_at.
std::shared_ptr<MemorySamples> regular_track(int n) {
    return std::make_shared<MemorySamples>(testing_support::regular_bursts(n));
}

std::vector<std::string> texts(const std::vector<Segment>& segments) {
    std::vector<std::string> out;
    for (const auto& s : segments) out.push_back(s.text);
    return out;
}

}  // namespace

TEST(TranscribeSpans, ReadsTenSecondBlocksAndCutsChunks) {
    auto track = regular_track(3);  // 32 s
    auto spans = tr::spans_of(*track, tr::Options::standard().chunker);
    ASSERT_TRUE(spans);
    ASSERT_EQ(spans->size(), 3u);
    for (std::size_t i = 0; i < spans->size(); ++i) {
        const auto& span = (*spans)[i];
        // Each span covers its burst (1000 + 10000 i .. +7000 ms) and no other.
        EXPECT_LE(span.start_ms, 1000 + 10000 * i);
        // Together with the line above this puts the start within the last second before the
        // burst: for i = 1, from 10001 to 11000 ms. The end must reach 18000 ms and stay below
        // 21000, where the next burst begins.
        EXPECT_GT(span.start_ms + 1000, 1000 + 10000 * i);
        EXPECT_GE(span.start_ms * kRate + span.samples, (8000 + 10000 * i) * kRate);
        EXPECT_LT(span.start_ms + span.samples / kRate, 11000 + 10000 * i);
    }
    // 32 s are 512000 samples: three full blocks and a last one of 32000. There is no further read
    // at 512000 to discover the end.
    EXPECT_EQ(track->reads(), (std::vector<std::uint64_t>{0, 160000, 320000, 480000}));

    // A failure in the third block fails the whole call, with the read's own message; the spans
    // found in the first two blocks are not handed out.
    track->fail_at = 320000;
    auto failed = tr::spans_of(*track, tr::Options::standard().chunker);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Input/output error");

    EXPECT_EQ(tr::spans_of(MemorySamples({}), tr::Options::standard().chunker)->size(), 0u);
}

TEST(TranscribePlace, SegmentTimesOnTheTrack) {
    // The span ends at 60000 + 80007 / 16 = 65000 ms. In the fifth case the next start is taken in
    // the order given, before sorting: "a" at 3000 is followed by 1000, which is below its own
    // start, so it ends at 63000 where it began, while "b" is last and runs to 65000.
    const tr::Span span{60000, 5000 * kRate + 7};  // 5000 ms; the odd samples do not count
    struct Case {
        std::vector<SttSegment> pieces;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
    } cases[] = {
        // No usable end: to the next start, or to the span's end.
        {{{"a", 0, 0}, {"b", 2000, 1500}}, {{60000, 62000}, {62000, 65000}}},
        {{{"a", 1000, 3000}}, {{61000, 63000}}},
        {{{"a", 1000, 9000}}, {{61000, 65000}}},   // cut to the span's end
        {{{"a", 7000, 9000}}, {{67000, 67000}}},   // starts beyond the end: ends where it starts
        {{{"a", 3000, 0}, {"b", 1000, 0}}, {{61000, 65000}, {63000, 63000}}},  // sorted; next below own start
        {{{"a", UINT64_MAX, 0}}, {{UINT64_MAX, UINT64_MAX}}},                   // no wrap to the meeting's start
        {{}, {}},
    };
    for (const auto& c : cases) {
        auto placed = tr::place(c.pieces, span, Speaker::others());
        std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
        for (const auto& s : placed) {
            got.emplace_back(s.start_ms, s.end_ms);
            EXPECT_EQ(s.speaker, Speaker::others());
        }
        EXPECT_EQ(got, c.expected) << c.pieces.size() << " pieces, first " << (c.pieces.empty() ? "" : c.pieces[0].text);
    }
}

TEST(TranscribeRun, NoSpeechSendsNothing) {
    auto stt = std::make_shared<ScriptedStt>();
    // 30 s of silence and a track with no samples at all: both are valid input with nothing to
    // recognise, not errors.
    auto r = run({{Speaker::me(), std::make_shared<MemorySamples>(std::vector<std::int16_t>(16000 * 30, 0))},
                  {Speaker::others(), std::make_shared<MemorySamples>(std::vector<std::int16_t>{})}},
                 stt, fast_options());
    ASSERT_TRUE(r.result);
    EXPECT_TRUE(r.result->segments.empty());
    EXPECT_EQ(r.result->failed, 0u);
    EXPECT_FALSE(r.result->last_error);
    // The opening call, made before any answer, comes even when the total is 0. In the other tests
    // too, the n-th finished chunk is therefore progress call n + 1.
    ASSERT_EQ(r.progress.size(), 1u);
    EXPECT_EQ(r.progress[0].done, 0u);
    EXPECT_EQ(r.progress[0].total, 0u);
    EXPECT_TRUE(stt->calls().empty());
}

TEST(TranscribeRun, ReleasesInChunkOrderAndCountsEmptyReleases) {
    // C answers first: its progress releases nothing; A then releases A, and B releases B and C.
    auto stt = std::make_shared<ScriptedStt>();
    stt->hold_all();
    std::vector<ProgressCall> seen;
    std::mutex seen_mutex;
    std::condition_variable seen_changed;
    // The run gets its own thread because this one has to release the held requests while it is
    // going on.
    auto pending = std::async(std::launch::async, [&] {
        return tr::run({{Speaker::me(), regular_track(3)}}, stt, fast_options(), {},
                       [&](std::size_t done, std::size_t total, std::span<const Segment> released) {
                           std::lock_guard lock(seen_mutex);
                           seen.push_back({done, total, {released.begin(), released.end()}});
                           seen_changed.notify_all();
                       });
    });
    auto wait_seen = [&](std::size_t n) {
        std::unique_lock lock(seen_mutex);
        return seen_changed.wait_for(lock, std::chrono::seconds(60), [&] { return seen.size() >= n; });
    };
    // All three chunks fit within the four allowed, so they are open together and can be finished
    // in an order the test picks.
    ASSERT_TRUE(stt->wait_in_flight(3));
    stt->release(2);
    // Waiting for the progress call before the next release fixes the order in which answers
    // count. Two releases in a row could be handled either way round.
    ASSERT_TRUE(wait_seen(2));
    stt->release(0);
    ASSERT_TRUE(wait_seen(3));
    stt->release(1);
    // After get() the run is over, so seen can be read below without its mutex.
    ASSERT_TRUE(pending.get());
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1].done, 1u);
    EXPECT_TRUE(seen[1].released.empty());
    EXPECT_EQ(seen[2].done, 2u);
    EXPECT_EQ(texts(seen[2].released), (std::vector<std::string>{"кусок 0"}));
    EXPECT_EQ(seen[3].done, 3u);
    EXPECT_EQ(texts(seen[3].released), (std::vector<std::string>{"кусок 1", "кусок 2"}));
}

TEST(TranscribeRun, NeverMoreInFlightThanAllowed) {
    for (std::size_t concurrency : {0u, 1u, 3u, 4u}) {
        // A concurrency of 0 is treated as 1; otherwise no request could ever be sent.
        const std::size_t limit = std::max<std::size_t>(concurrency, 1);
        const int chunks = 9;
        auto stt = std::make_shared<ScriptedStt>();
        // Request k waits until request k + limit - 1 has arrived, so the limit is reached.
        ScriptedStt* self = stt.get();
        stt->answer = [&, self](int id, int) {
            // With limit 3 and 9 chunks, request 0 answers only once 3 requests have arrived, so
            // three are open at the same moment. Near the end the count is capped: request 7 waits
            // for 9, not for 10, which would never come.
            EXPECT_TRUE(self->wait_calls(std::min<std::size_t>(id + limit, chunks)));
            return tr::SttResult(std::vector<SttSegment>{{"кусок " + std::to_string(id), 0, 100}});
        };
        auto r = run({{Speaker::me(), regular_track(chunks)}}, stt, fast_options(concurrency));
        ASSERT_TRUE(r.result) << concurrency;
        // Equality checks both sides: the limit is not exceeded, and it is really used.
        EXPECT_EQ(stt->max_in_flight(), limit) << concurrency;
        EXPECT_EQ(r.result->segments.size(), static_cast<std::size_t>(chunks));
    }
}

TEST(TranscribeRun, OneRepeatThenPlaceholder) {
    auto stt = std::make_shared<ScriptedStt>();
    // Four fates: chunk 0 recovers on its repeat, 1 fails twice, 2 succeeds with nothing in it,
    // and 3 succeeds at once. That makes 2 + 2 + 1 + 1 = 6 requests and three segments.
    stt->answer = [](int id, int attempt) -> tr::SttResult {
        if (id == 0 && attempt == 1) return std::unexpected("first error of 0");
        if (id == 1) return std::unexpected("error " + std::to_string(attempt) + " of 1");
        if (id == 2) return std::vector<SttSegment>{};  // nothing recognised: no segment, no failure
        return std::vector<SttSegment>{{"кусок " + std::to_string(id), 0, 100}};
    };
    auto track = regular_track(4);
    auto options = fast_options();
    options.retry_delay = milliseconds(200);
    // Cut beforehand with the same chunker settings as the run, so the placeholder's times can be
    // compared with the real span.
    auto spans = *tr::spans_of(*track, options.chunker);
    auto r = run({{Speaker::others(), track}}, stt, options);
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.result->failed, 1u);
    // The error that chunk 0 recovered from leaves no trace; of chunk 1's two errors the later one
    // is kept.
    EXPECT_EQ(r.result->last_error, "error 2 of 1");
    ASSERT_EQ(r.result->segments.size(), 3u);
    EXPECT_EQ(r.result->segments[0].text, "кусок 0");
    const auto& placeholder = r.result->segments[1];
    EXPECT_EQ(placeholder.text, tr::placeholder_text);
    EXPECT_EQ(placeholder.speaker, Speaker::others());
    EXPECT_EQ(placeholder.start_ms, spans[1].start_ms);
    // A placeholder covers its whole chunk, with the length rounded down to full milliseconds.
    EXPECT_EQ(placeholder.end_ms, spans[1].start_ms + spans[1].samples / kRate);
    EXPECT_EQ(r.result->segments[2].text, "кусок 3");

    std::map<int, std::vector<std::chrono::steady_clock::time_point>> at;
    for (const auto& [id, when] : stt->calls()) at[id].push_back(when);
    EXPECT_EQ(at[0].size(), 2u);
    EXPECT_EQ(at[1].size(), 2u);  // never a third
    EXPECT_EQ(at[2].size(), 1u);
    EXPECT_EQ(at[3].size(), 1u);
    // Only a lower bound can be asserted, since a busy machine may stretch the pause but must not
    // shorten it.
    EXPECT_GE(at[0][1] - at[0][0], options.retry_delay);
}

TEST(TranscribeRun, LastErrorIsTheMostRecentFailure) {
    // One request at a time, so chunks fail in their own order.
    auto stt = std::make_shared<ScriptedStt>();
    stt->answer = [](int id, int attempt) -> tr::SttResult {
        if (id == 1) return std::vector<SttSegment>{{"кусок 1", 0, 100}};
        return std::unexpected("error " + std::to_string(attempt) + " of " + std::to_string(id));
    };
    auto r = run({{Speaker::me(), regular_track(3)}}, stt, fast_options(1));
    ASSERT_TRUE(r.result);
    // Chunks are counted, not requests: 0 and 2 each fail twice, which makes four failed requests
    // but two failures.
    EXPECT_EQ(r.result->failed, 2u);
    EXPECT_EQ(r.result->last_error, "error 2 of 2");
}

TEST(TranscribeRun, UnreadableChunkIsAPlaceholderWithoutRequest) {
    auto track = regular_track(2);
    auto spans = *tr::spans_of(*track, tr::Options::standard().chunker);
    // The run cuts the track again in blocks starting at multiples of 160000. This span starts
    // between 10001 and 11000 ms, so at sample 160016 to 176000, an offset that only the chunk's
    // own read uses.
    track->fail_at = spans[1].start_ms * kRate;  // chunking read everything already
    auto stt = std::make_shared<ScriptedStt>();
    auto r = run({{Speaker::me(), track}}, stt, fast_options());
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.result->failed, 1u);
    EXPECT_EQ(r.result->last_error, "не читается звук: Input/output error");
    EXPECT_EQ(texts(r.result->segments), (std::vector<std::string>{"кусок 0", std::string(tr::placeholder_text)}));
    EXPECT_EQ(stt->calls().size(), 1u);
}

TEST(TranscribeRun, TracksInterleaveByTime) {
    // Others' chunk starts first but says its words later than mine.
    auto others = std::make_shared<MemorySamples>(speech_bursts({5000}, {1}, 7000, 20000));
    auto me = std::make_shared<MemorySamples>(speech_bursts({8000}, {2}, 7000, 20000));
    // Two tracks with a chunk at the very same time keep the track order.
    auto same_a = std::make_shared<MemorySamples>(speech_bursts({30000}, {3}, 7000, 40000));
    auto same_b = std::make_shared<MemorySamples>(speech_bursts({30000}, {4}, 7000, 40000));
    auto stt = std::make_shared<ScriptedStt>();
    stt->answer = [](int id, int) -> tr::SttResult {
        // Offsets are relative to the chunk. Chunk 1 starts near 5000 ms and speaks 7000 later, at
        // about 12000; chunk 2 starts near 8000 and speaks at about 10000. So 2 comes first by
        // time although 1 is the earlier chunk.
        std::uint64_t at = id == 1 ? 7000 : 2000;
        return std::vector<SttSegment>{{"кусок " + std::to_string(id), at, at + 500}};
    };
    // Track 4 is passed before track 3, so an order by id would not pass for the order of the
    // tracks.
    auto r = run({{Speaker::others(), others}, {Speaker::me(), me}, {Speaker::unknown(), same_b},
                  {Speaker::others(), same_a}},
                 stt, fast_options());
    ASSERT_TRUE(r.result);
    EXPECT_EQ(texts(r.result->segments), (std::vector<std::string>{"кусок 2", "кусок 1", "кусок 4", "кусок 3"}));
    EXPECT_EQ(r.result->segments[0].speaker, Speaker::me());
    EXPECT_EQ(r.result->segments[2].speaker, Speaker::unknown());
    std::vector<std::string> released;
    for (const auto& p : r.progress)
        for (const auto& s : p.released) released.push_back(s.text);
    // Releases follow chunk order and so differ from the final list, which is sorted by segment
    // time. Joining the released pieces does not give the finished result.
    EXPECT_EQ(released, (std::vector<std::string>{"кусок 1", "кусок 2", "кусок 4", "кусок 3"}));
}

TEST(TranscribeRun, UnreadableTrackEndsTheRunBeforeAnyRequest) {
    auto second = regular_track(2);
    // The second track breaks at its second block, after the first track could be read in full.
    // Still nothing is sent and not even the opening progress call is made, so all tracks are cut
    // before the first request.
    second->fail_at = 160000;
    auto stt = std::make_shared<ScriptedStt>();
    auto r = run({{Speaker::me(), regular_track(2)}, {Speaker::others(), second}}, stt, fast_options());
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error(), (tr::Error{tr::Error::Kind::Io, "Input/output error"}));
    EXPECT_EQ(r.result.error().text(), "Не читается звук: Input/output error");
    EXPECT_TRUE(r.progress.empty());
    EXPECT_TRUE(stt->calls().empty());
}

TEST(TranscribeRun, CancelAbortsRequestsAndRetryPauses) {
    struct Case {
        const char* name;
        bool in_retry_pause;
    } cases[] = {{"two requests in flight", false}, {"in the retry pause", true}};
    for (const auto& c : cases) {
        auto stt = std::make_shared<ScriptedStt>();
        if (c.in_retry_pause) stt->answer = [](int, int) -> tr::SttResult { return std::unexpected("down"); };
        else stt->hold_all();
        auto options = fast_options(2);
        // With a pause of an hour, ending within the 60 s allowed below shows that the stop
        // interrupts the pause.
        options.retry_delay = std::chrono::hours(1);
        std::stop_source stop;
        std::atomic<std::size_t> progress_calls = 0;
        auto pending = std::async(std::launch::async, [&] {
            return tr::run({{Speaker::me(), regular_track(5)}}, stt, options, stop.get_token(),
                           [&](std::size_t, std::size_t, std::span<const Segment>) { ++progress_calls; });
        });
        if (c.in_retry_pause) {
            // The order matters: wait_idle() alone would be true before the first request. Once
            // both chunks have been asked for and nothing is open, the first attempts have failed
            // and the repeats are an hour away.
            ASSERT_TRUE(stt->wait_called(0) && stt->wait_called(1));
            ASSERT_TRUE(stt->wait_idle());
        } else {
            ASSERT_TRUE(stt->wait_in_flight(2));
        }
        std::size_t calls_before = stt->calls().size();
        stop.request_stop();
        ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.name;
        auto result = pending.get();
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().text(), "Расшифровка отменена");
        // A failed first attempt does not count as a finished chunk, so no progress call follows
        // the opening one in either case.
        EXPECT_EQ(progress_calls.load(), 1u) << c.name;  // only the first
        EXPECT_EQ(stt->calls().size(), calls_before) << c.name;
        if (!c.in_retry_pause) {
            // Both held requests left their wait through the stop token, as nothing here releases
            // them.
            EXPECT_EQ(stt->aborted(), 2u);
        }
    }
}

// An exception in chunking, in a chunk's read or in the service ends the run with Kind::Broken and
// a message naming the stage. An error that is returned instead costs only that chunk when it
// comes from a chunk's read or the service.
TEST(TranscribeRun, BrokenTasksStopTheRun) {
    struct Case {
        const char* message;
        std::function<void(MemorySamples&, ScriptedStt&)> arrange;
    } cases[] = {
        {"нарезка упала", [](MemorySamples& t, ScriptedStt&) { t.throw_at = 0; }},
        {"чтение упало", [](MemorySamples& t, ScriptedStt&) { t.throw_at = 200000; }},
        {"задача распознавания упала",
         [](MemorySamples&, ScriptedStt& s) { s.answer = [](int, int) -> tr::SttResult { throw std::bad_alloc(); }; }},
    };
    for (const auto& c : cases) {
        auto track = regular_track(3);
        auto stt = std::make_shared<ScriptedStt>();
        c.arrange(*track, *stt);
        // The 200000 in the table only marks the case; the real offset depends on where the second
        // chunk starts and is worked out here.
        if (track->throw_at && *track->throw_at > 0) {
            // Chunking reads in 10 s blocks from 0, so only a chunk's own read reaches this offset.
            track->throw_at = std::nullopt;
            auto spans = *tr::spans_of(*track, tr::Options::standard().chunker);
            track->throw_at = spans[1].start_ms * kRate;
        }
        auto r = run({{Speaker::me(), track}}, stt, fast_options());
        ASSERT_FALSE(r.result) << c.message;
        EXPECT_EQ(r.result.error(), (tr::Error{tr::Error::Kind::Broken, c.message}));
    }
}

TEST(TranscribeRun, BrokenEndAbandonsRequestsInFlight) {
    auto track = regular_track(3);
    auto spans = *tr::spans_of(*track, tr::Options::standard().chunker);
    track->throw_at = spans[1].start_ms * kRate;
    auto stt = std::make_shared<ScriptedStt>();
    stt->hold_all();  // chunks 0 and 2 would wait for the service forever
    auto pending = std::async(std::launch::async, [&] { return run({{Speaker::me(), track}}, stt, fast_options()); });
    // If the run hangs, the held requests are released so that get() can return, and the test
    // fails at ASSERT_TRUE(ended) instead of blocking for good.
    bool ended = pending.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!ended)
        for (int id = 0; id < 3; ++id) stt->release(id);
    auto r = pending.get();
    ASSERT_TRUE(ended);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error(), (tr::Error{tr::Error::Kind::Broken, "чтение упало"}));
    // The test passes no stop token of its own, so the stop that reached chunks 0 and 2 came from
    // the run itself.
    EXPECT_EQ(stt->aborted(), 2u);
}

TEST(TranscribeOpenRouterStt, LanguageSetting) {
    // The language is trimmed and one of blanks alone counts as not set, while the model name is
    // kept exactly as given, spaces included.
    EXPECT_EQ(tr::OpenRouterStt(openrouter::Client("k"), "m", "  ru \n").language(), "ru");
    EXPECT_FALSE(tr::OpenRouterStt(openrouter::Client("k"), "m", " \t ").language());
    EXPECT_EQ(tr::OpenRouterStt(openrouter::Client("k"), " m ", "").model(), " m ");
}
