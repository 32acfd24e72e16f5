/*
 * Feeds 16 kHz tracks of tone, silence and noise to a Chunker and compares the chunks it returns
 * with expected start times, lengths and samples. A block goes in through push together with its
 * end time in milliseconds, or through append without a time. Chunks can come back from either
 * call, and flush has to follow the last block because it hands out what is still pending. Times
 * and sample counts convert at 16 samples per millisecond throughout.
 */
#include "audio/chunker.hpp"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using chunker::Chunk;
using chunker::Chunker;

// The expected spans below depend on these numbers: a pause does not end a chunk still shorter
// than 6000 ms, and 28000 ms forces a cut. Changing one means recomputing the tables.
const chunker::Config kPipeline{6000, 28000, 700, 400, 3.0f, 150.0f};

// A synthetic track built from stretches of "speech" (a loud tone) and silence.
struct Track {
    std::vector<std::int16_t> samples;

    Track& speech(std::uint64_t ms, double amplitude = 6000.0) {
        for (std::uint64_t i = 0; i < ms * 16; ++i) {
            // Time is taken from the whole track's length, not from this stretch, so two adjacent
            // calls join without a phase jump and a tone after silence starts wherever the track
            // time puts it.
            const double t = static_cast<double>(samples.size()) / 16000.0;
            samples.push_back(static_cast<std::int16_t>(amplitude * std::sin(2.0 * M_PI * 220.0 * t)));
        }
        return *this;
    }
    Track& silence(std::uint64_t ms) {
        samples.insert(samples.end(), ms * 16, 0);
        return *this;
    }
};

std::vector<Chunk> run(const std::vector<std::int16_t>& samples, const chunker::Config& config = kPipeline) {
    Chunker c(config);
    // The first argument is the time at which the block ends; for a single block that starts at 0
    // this is its own length. Chunks completed here precede those from flush, which keeps the
    // result in track order.
    auto chunks = c.push(samples.size() / 16, samples);
    for (auto& chunk : c.flush()) chunks.push_back(std::move(chunk));
    return chunks;
}

struct Span {
    std::uint64_t start_ms;
    std::uint64_t length_ms;
    // Needed by EXPECT_EQ on vectors of spans; the stream operator below makes a mismatch
    // readable, as in [1800 +3200].
    bool operator==(const Span&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Span& s) { return out << "[" << s.start_ms << " +" << s.length_ms << "]"; }

std::vector<Span> spans(const std::vector<Chunk>& chunks) {
    std::vector<Span> out;
    // The division drops a remainder below 16 samples, so tests that need exact lengths compare
    // the samples themselves.
    for (const auto& c : chunks) out.push_back({c.start_ms, c.samples.size() / 16});
    return out;
}

TEST(Chunker, BoundariesOnSyntheticSpeech) {
    struct Case {
        const char* name;
        Track track;
        std::vector<Span> expected;
    };
    // With a word at 2000 ms the chunk opens 200 ms earlier, at 1800, and flush ends it at the
    // track's 5000 ms, giving 3200. A word at 100 ms has less lead-in than that, so the start
    // stops at 0. In the last two cases a quiet frame 3 s before the limit attracts the cut, while
    // one 6 s before it is too early and the cut falls at 28000.
    const std::vector<Case> cases{
        {"digital silence", Track{}.silence(120000), {}},
        {"300 ms word", Track{}.silence(2000).speech(300).silence(2700), {}},
        {"500 ms word", Track{}.silence(2000).speech(500).silence(2500), {{1800, 3200}}},
        {"500 ms word at the start", Track{}.silence(100).speech(500).silence(4400), {{0, 5000}}},
        // The cut comes when the pause reaches 700 ms and keeps 18 of its 35 frames; the next
        // chunk starts 200 ms before its speech.
        {"1 s pause after 10 s", Track{}.speech(10000).silence(1000).speech(5000), {{0, 10360}, {10800, 5200}}},
        {"pause after only 4 s", Track{}.speech(4000).silence(700).speech(4000), {{0, 8700}}},
        {"40 s without a pause", Track{}.speech(40000), {{0, 28000}, {28000, 12000}}},
        {"quiet frame 3 s before the limit", Track{}.speech(25000).silence(20).speech(10000), {{0, 25000}, {25000, 10020}}},
        {"quiet frame 6 s before the limit", Track{}.speech(22000).silence(20).speech(10000), {{0, 28000}, {28000, 4020}}},
    };
    for (const auto& c : cases) EXPECT_EQ(spans(run(c.track.samples)), c.expected) << c.name;
}

TEST(Chunker, ChunksCarryTheTrackSamples) {
    Track track;
    track.silence(3000).speech(2000).silence(500);
    auto chunks = run(track.samples);
    ASSERT_EQ(chunks.size(), 1u);
    // 2800 ms is sample 44800, and the chunk must equal the track from there to its end. The start
    // is asserted before this offset is used to form an iterator.
    const std::size_t from = chunks[0].start_ms * 16;
    ASSERT_EQ(chunks[0].start_ms, 2800u);
    EXPECT_EQ(chunks[0].samples, std::vector<std::int16_t>(track.samples.begin() + static_cast<std::ptrdiff_t>(from), track.samples.end()));
}

TEST(Chunker, FlushPadsThePartialFrame) {
    Track track;
    track.speech(1000);
    // These 100 samples fall short of a 320-sample frame, so flush has to add 220 zeros behind
    // them.
    track.samples.resize(track.samples.size() + 100, 1234);
    Chunker c(kPipeline);
    EXPECT_TRUE(c.append(track.samples).empty());
    auto chunks = c.flush();
    ASSERT_EQ(chunks.size(), 1u);
    const auto& s = chunks[0].samples;
    ASSERT_EQ(s.size(), 16000u + 320u);
    EXPECT_EQ(std::vector<std::int16_t>(s.end() - 320, s.end() - 220), std::vector<std::int16_t>(100, 1234));
    EXPECT_EQ(std::vector<std::int16_t>(s.end() - 220, s.end()), std::vector<std::int16_t>(220, 0));
    EXPECT_TRUE(c.flush().empty());
}

TEST(Chunker, GapsInTheTrackTime) {
    const Track first = Track{}.speech(2000);
    const Track second = Track{}.speech(2000);

    // 500 ms: bridged with 8000 zeros, one chunk over the whole stretch.
    {
        Chunker c(kPipeline);
        // A block's start is its end time minus its length: 4500 - 2000 = 2500, which lies 500 ms
        // after the first block's end at 2000. The cases below derive their gaps of 1000 and 150
        // ms likewise.
        EXPECT_TRUE(c.push(2000, first.samples).empty());
        EXPECT_TRUE(c.push(4500, second.samples).empty());
        auto chunks = c.flush();
        ASSERT_EQ(spans(chunks), (std::vector<Span>{{0, 4500}}));
        EXPECT_EQ(std::vector<std::int16_t>(chunks[0].samples.begin() + 32000, chunks[0].samples.begin() + 40000), std::vector<std::int16_t>(8000, 0));
    }
    // 1000 ms: the first chunk is closed and the clock jumps to the block's start.
    {
        Chunker c(kPipeline);
        EXPECT_TRUE(c.push(2000, first.samples).empty());
        auto closed = c.push(5000, second.samples);
        EXPECT_EQ(spans(closed), (std::vector<Span>{{0, 2000}}));
        EXPECT_EQ(spans(c.flush()), (std::vector<Span>{{3000, 2000}}));
    }
    // A gap of at most 200 ms is not adjusted: the clock counts the chunker's own samples.
    {
        Chunker c(kPipeline);
        EXPECT_TRUE(c.push(2000, first.samples).empty());
        EXPECT_TRUE(c.push(4150, second.samples).empty());
        EXPECT_EQ(spans(c.flush()), (std::vector<Span>{{0, 4000}}));
    }
}

// A long track with speech bursts, pauses of every length and a changing noise floor.
std::vector<std::int16_t> varied_track() {
    // The fixed seed repeats the same track on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    Track track;
    double noise_level = 40.0;
    while (track.samples.size() < 16000u * 300) {
        const std::uint64_t speech = std::uniform_int_distribution<std::uint64_t>(100, 9000)(rng);
        track.speech(speech, std::uniform_real_distribution<double>(1500.0, 12000.0)(rng));
        const std::uint64_t pause = std::uniform_int_distribution<std::uint64_t>(0, 2000)(rng);
        noise_level = std::uniform_real_distribution<double>(0.0, 400.0)(rng);
        for (std::uint64_t i = 0; i < pause * 16; ++i) track.samples.push_back(static_cast<std::int16_t>(noise(rng) * noise_level));
    }
    return track.samples;
}

TEST(Chunker, BlockSizesDoNotChangeTheChunks) {
    const auto samples = varied_track();
    const auto whole = run(samples);
    ASSERT_GE(whole.size(), 10u);

    for (std::size_t seed : {1u, 2u, 3u}) {
        std::mt19937 rng(static_cast<unsigned>(seed));
        // Seed 1 gives blocks of 1 to 700 samples, often smaller than a frame; the other seeds
        // give up to 200000, or 12.5 s.
        std::uniform_int_distribution<std::size_t> size(seed == 1 ? 1 : 100, seed == 1 ? 700 : 200000);
        Chunker c(kPipeline);
        std::vector<Chunk> chunks;
        std::size_t at = 0;
        while (at < samples.size()) {
            const std::size_t n = std::min(size(rng), samples.size() - at);
            // The position advances first because push wants the block's end time. Rounding down
            // to whole milliseconds puts that time less than 1 ms early, far below the 200 ms at
            // which gaps are adjusted.
            at += n;
            for (auto& chunk : c.push(at / 16, std::span<const std::int16_t>(samples).subspan(at - n, n))) chunks.push_back(std::move(chunk));
        }
        for (auto& chunk : c.flush()) chunks.push_back(std::move(chunk));
        // Stopping on a mismatch also guarantees equal counts, so indexing the whole run's chunks
        // below stays in range.
        ASSERT_EQ(spans(chunks), spans(whole)) << "seed " << seed;
        for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].samples, whole[i].samples) << i;
    }
}

}  // namespace
