/*
 * Checks the waveform peaks that playback draws from 16 kHz mono tracks: 1600 buckets, each
 * holding the largest absolute sample as a fraction of full scale. The tests write small WAV files
 * into a temporary folder, call peaks on that folder with a duration in milliseconds, and compare
 * single buckets with hand-computed values. The folder also holds peaks.json, which peaks writes
 * and reads back, so a second call on the same folder with the same duration answers from the
 * cache. For that reason a case that needs a fresh computation takes a new folder or another
 * duration.
 */
#include "core/playback.hpp"

#include <cmath>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "audio/pcm.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

// Returns the path it was given so that a call can sit inside a track list. The writer is local,
// so it is destroyed before the caller hands the path to peaks.
fs::path write_track(const fs::path& path, const std::vector<std::int16_t>& samples) {
    auto writer = pcm::WavWriter::create(path);
    EXPECT_TRUE(writer);
    EXPECT_TRUE(writer->write(samples));
    return path;
}

// Takes an int because 32768, the magnitude of the lowest 16-bit sample, does not fit in int16_t.
// Dividing by a power of two is exact in float, which is why the tests can compare with EXPECT_EQ.
float level(int sample) { return static_cast<float>(sample) / 32768.0f; }

TEST(Peaks, BucketsFollowTheDuration) {
    TempDir dir;
    // 60 s: buckets of 600 samples.
    std::vector<std::int16_t> minute(960000, 0);
    // Samples 599 and 600 sit on either side of the first bucket edge, so an off-by-one in the
    // bucket index would move one of them. The negative sample must come back as its magnitude.
    minute[599] = 1000;
    minute[600] = -2000;
    minute[160000] = 3000;  // the first sample of the second 10 s block: bucket 266
    auto result = playback::peaks(dir.path(), std::vector<fs::path>{write_track(dir / "mic.wav", minute)}, 60000);
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(result->peaks.size(), 1600u);
    EXPECT_EQ(result->duration_ms, 60000u);
    EXPECT_EQ(result->peaks[0], level(1000));
    EXPECT_EQ(result->peaks[1], level(2000));
    EXPECT_EQ(result->peaks[266], level(3000));
    EXPECT_EQ(result->peaks[2], 0.0f);

    // Duration 0: one sample per bucket, everything later in the last one.
    TempDir other;
    // Each sample is one higher than the one before, so bucket i must hold i + 1. The last bucket
    // takes samples 1599 to 2999, whose maximum is 3000.
    std::vector<std::int16_t> ramp;
    for (int i = 0; i < 3000; ++i) ramp.push_back(static_cast<std::int16_t>(i + 1));
    result = playback::peaks(other.path(), std::vector<fs::path>{write_track(other / "mic.wav", ramp)}, 0);
    ASSERT_TRUE(result);
    for (int i = 0; i < 1599; ++i) ASSERT_EQ(result->peaks[static_cast<std::size_t>(i)], level(i + 1)) << i;
    EXPECT_EQ(result->peaks[1599], level(3000));
}

TEST(Peaks, MaximumOverTracksAndFullScale) {
    TempDir dir;
    // The second track is longer than the 10 s passed as the duration. 160000 samples over 1600
    // buckets give 100 per bucket, so sample 80000 falls in bucket 800, while sample 384000 would
    // be bucket 3840 and is clamped to 1599.
    std::vector<std::int16_t> mic(16000 * 10, 0), system(16000 * 25, 0);
    mic[0] = 100;
    system[0] = -50;
    mic[50] = 10;
    system[50] = -32768;  // bucket size 100: both in bucket 0; 32768 gives exactly 1.0
    mic[16000 * 5] = 32767;
    system[16000 * 24] = 500;  // beyond the 10 s duration: the last bucket
    const std::vector<fs::path> tracks{write_track(dir / "mic.wav", mic), write_track(dir / "system.wav", system)};
    auto result = playback::peaks(dir.path(), tracks, 10000);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->peaks[0], 1.0f);
    EXPECT_EQ(result->peaks[800], level(32767));
    EXPECT_EQ(result->peaks[1599], level(500));

    // Negating -32768 overflows 16 bits, so a magnitude taken in int16_t would come out negative
    // here instead of 1.0.
    std::vector<std::int16_t> floor(16000, -32768);
    TempDir loud;
    result = playback::peaks(loud.path(), std::vector<fs::path>{write_track(loud / "t.wav", floor)}, 1000);
    ASSERT_TRUE(result);
    for (float v : result->peaks) ASSERT_EQ(v, 1.0f);
}

TEST(Peaks, CacheIsUsedOnlyForTheSameDurationAndCount) {
    TempDir dir;
    const auto cache = dir / "peaks.json";
    // A constant 16384 gives 0.5 in each bucket, a value that differs from both the cached zeros
    // and the cached 0.25. The result therefore shows whether the tracks or the cache were used.
    const std::vector<fs::path> tracks{write_track(dir / "mic.wav", std::vector<std::int16_t>(16000, 16384))};

    // No tracks at all: zeros, and the cache is still written.
    auto empty = playback::peaks(dir.path(), {}, 1000);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->peaks, std::vector<float>(1600, 0.0f));
    ASSERT_TRUE(fs::exists(cache));

    // The same duration: the cache wins over the tracks.
    auto cached = playback::peaks(dir.path(), tracks, 1000);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->peaks, empty->peaks);

    // Key order and extra keys do not matter.
    std::string swapped = "{\"peaks\":[0.25";
    for (int i = 1; i < 1600; ++i) swapped += ",0.25";
    swapped += "],\"other\":true,\"duration_ms\":1000}";
    testing_support::write_file(cache, swapped);
    cached = playback::peaks(dir.path(), tracks, 1000);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->peaks, std::vector<float>(1600, 0.25f));

    std::string short_list = "{\"duration_ms\":1000,\"peaks\":[0";
    for (int i = 1; i < 1599; ++i) short_list += ",0";
    short_list += "]}";
    // Three caches that must be ignored: one value too few, JSON cut off in the middle, and a full
    // list for 999 ms instead of 1000. Each pass overwrites the valid cache left by the pass
    // before, and each must end with the recomputed peaks on disk.
    for (const std::string& stale : {short_list, std::string("{\"duration_ms\":1000,\"peaks\":["), swapped.replace(swapped.find(":1000"), 5, ":999")}) {
        testing_support::write_file(cache, stale);
        auto fresh = playback::peaks(dir.path(), tracks, 1000);
        ASSERT_TRUE(fresh);
        EXPECT_EQ(fresh->peaks, std::vector<float>(1600, 0.5f));
        EXPECT_EQ(testing_support::read_file(cache), playback::to_json(*fresh));
    }
}

TEST(Peaks, JsonIsCompactAndExact) {
    playback::Peaks p{42, std::vector<float>(1600, 0.0f)};
    p.peaks[0] = 1.0f;
    p.peaks[1] = 0.1f;
    // The values need different shortest forms: 32767/32768 is written as 0.9999695 and 1/32768 in
    // exponent notation. Both must still parse back to the identical float.
    p.peaks[2] = 32767.0f / 32768.0f;
    p.peaks[3] = 1.0f / 32768.0f;
    const std::string json = playback::to_json(p);
    EXPECT_TRUE(json.starts_with("{\"duration_ms\":42,\"peaks\":[1,0.1,0.9999695,3.0517578e-05,0,")) << json.substr(0, 80);
    EXPECT_EQ(json.find(' '), std::string::npos);
    auto back = playback::parse_peaks(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->duration_ms, 42u);
    EXPECT_EQ(back->peaks, p.peaks);
    // Either key missing makes the parse fail rather than fall back to a default.
    EXPECT_FALSE(playback::parse_peaks("{\"peaks\":[]}"));
    EXPECT_FALSE(playback::parse_peaks("{\"duration_ms\":1}"));
}

TEST(Peaks, ImportedFilesAreDecoded) {
    TempDir dir;
    const auto mp3 = dir / "import.mp3";
    const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=2 -af volume=0.5 -c:a libmp3lame '" + mp3.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto result = playback::peaks(dir.path(), std::vector<fs::path>{mp3}, 2000);
    ASSERT_TRUE(result) << result.error().message;
    // 2 s make 20 samples per bucket, more than half of the 36-sample period of 440 Hz, so the
    // bucket is sure to contain a crest. The tolerance covers the lossy encoding.
    EXPECT_NEAR(result->peaks[800], 0.0625f, 0.02f);  // the lavfi sine is at 1/8 of full scale, halved

    // A file that neither opens as a track nor decodes fails the call; the cache stays.
    const auto before = testing_support::read_file(dir / "peaks.json");
    testing_support::write_file(dir / "broken.mp3", std::string(5000, '\x11'));
    // The duration differs from the 2000 ms already cached; with the same one the cache would
    // answer and the broken file would never be opened. The good track in front shows that one bad
    // file fails the whole call.
    auto broken = playback::peaks(dir.path(), std::vector<fs::path>{mp3, dir / "broken.mp3"}, 2500);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "формат не поддерживается — подойдут mp3, m4a, wav, aiff, flac, ogg");
    EXPECT_EQ(broken.error().code, std::errc::invalid_argument);
    auto missing = playback::peaks(dir.path(), std::vector<fs::path>{dir / "gone.wav"}, 2500);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("файл не открывается: ")) << missing.error().message;
    EXPECT_EQ(testing_support::read_file(dir / "peaks.json"), before);
}

}  // namespace
