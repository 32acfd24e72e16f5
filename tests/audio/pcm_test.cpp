/*
 * Checks sample-rate conversion, WAV writing, WAV reading and level measurement against
 * hand-computed values and small independent models. Resampler tests push interleaved floats in
 * pieces and compare the 16-bit output, since state carries over from one push to the next. Writer
 * tests read the file back byte by byte, while reader tests open files assembled by local helpers,
 * so that malformed layouts can be made. Errors are expected as returned values with a code and a
 * message.
 */
#include "audio/pcm.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace {

using testing_support::TempDir;
using ::testing::ElementsAre;

std::vector<std::int16_t> push_all(pcm::Resampler& r, const std::vector<float>& in) { return r.push(in); }

// ---- Resampler ----

TEST(Resampler, AveragesGroupsAndDropsIncompleteFrames) {
    // At 48000 Hz three input frames make one output sample, so the two frames of the first push
    // must be remembered until the second.
    pcm::Resampler r(48000, 2);
    // Two whole frames (means 0.1 and 0.2); the fifth sample is dropped.
    EXPECT_TRUE(r.push(std::vector<float>{0.1f, 0.1f, 0.2f, 0.2f, 0.9f}).empty());
    // If the leftover 0.9 were kept, it would pair with the first 0.3 and the group would average
    // 0.3. Dropping it gives 0.2, or 6553 after truncation.
    auto out = r.push(std::vector<float>{0.3f, 0.3f});
    ASSERT_EQ(out.size(), 1u);
    // The expected value repeats the float additions in the same order, because a different
    // rounding could move the truncated result by one.
    EXPECT_EQ(out[0], static_cast<std::int16_t>(((0.1f + 0.2f + 0.3f) / 3.0f) * 32767.0f));
}

// Interpolation needs two neighbouring frames, so the first one yields nothing. The second
// releases the output at position 0, which is 0.5 * 32767 = 16383.5, truncated. The next output
// lies at position 44100 / 16000 = 2.75625 and needs later frames.
TEST(Resampler, InterpolatesAfterThePrimingFrame) {
    pcm::Resampler r(44100, 1);
    EXPECT_TRUE(r.push(std::vector<float>{0.5f}).empty());
    auto out = r.push(std::vector<float>{-0.5f});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], 16383);  // equal to the first frame's mean
}

// At 16000 Hz each frame passes straight to the conversion. Input is clamped to the range -1 to 1
// and scaled by 32767, so -32768 is not produced. Fractions are cut toward zero on both sides, and
// NaN becomes silence.
TEST(Resampler, ConvertsWithClampTruncationAndNan) {
    pcm::Resampler r(16000, 1);
    auto out = r.push(std::vector<float>{1.5f, -1.5f, 0.5f, std::numeric_limits<float>::quiet_NaN(), -0.5f});
    EXPECT_THAT(out, ElementsAre(32767, -32767, 16383, 0, -16383));
}

TEST(Resampler, DegenerateConstructions) {
    // Zero channels behave like one channel, and a rate of zero gives no output however much is
    // pushed.
    pcm::Resampler mono(16000, 0);
    EXPECT_THAT(mono.push(std::vector<float>{0.5f, 0.25f}), ElementsAre(16383, 8191));

    pcm::Resampler silent(0, 1);
    EXPECT_TRUE(silent.push(std::vector<float>(1000, 0.5f)).empty());

    pcm::Resampler up(8000, 1);
    EXPECT_TRUE(up.push(std::vector<float>{0.0f}).empty());
    auto out = up.push(std::vector<float>{0.5f});
    EXPECT_THAT(out, ElementsAre(0, 8191));  // positions 0 and 0.5
    // The third frame brings positions 1 and 1.5 within reach. Position 1 was not emitted with the
    // second frame, although it lies exactly on it.
    EXPECT_EQ(up.push(std::vector<float>{0.5f}).size(), 2u);
}

TEST(Resampler, SplittingAtFrameBoundariesChangesNothing) {
    struct Case {
        std::uint32_t rate;
        std::size_t channels;
    };
    // The rates cover pass-through, averaging in threes and interpolation both downwards and
    // upwards, with one to three channels.
    for (Case c : {Case{16000, 1}, Case{48000, 2}, Case{44100, 2}, Case{8000, 1}, Case{22050, 3}}) {
        std::vector<float> input;
        for (int i = 0; i < 4410 * static_cast<int>(c.channels); ++i) input.push_back(std::sin(i * 0.01f) * 0.8f);
        pcm::Resampler whole(c.rate, c.channels);
        auto expected = push_all(whole, input);
        pcm::Resampler parts(c.rate, c.channels);
        std::vector<std::int16_t> got;
        std::size_t at = 0, step = 1;
        while (at < input.size()) {
            // Counting in frames keeps each piece a whole number of frames; a piece ending inside
            // a frame would lose samples, as the first test shows.
            std::size_t frames = std::min(step, (input.size() - at) / c.channels);
            auto out = parts.push(std::span<const float>(input).subspan(at, frames * c.channels));
            got.insert(got.end(), out.begin(), out.end());
            at += frames * c.channels;
            // Produces uneven sizes 1, 4, 13, 40, 24 and so on. The added 1 keeps the step from
            // becoming 0, which would loop forever.
            step = step * 3 % 97 + 1;
        }
        EXPECT_EQ(got, expected) << c.rate << " Hz, " << c.channels << " channels";
        if (c.rate == 44100) {
            EXPECT_NEAR(static_cast<double>(got.size()), 4410 * 16000.0 / 44100.0, 1.0);
        }
    }
}

// The conversion written out frame by frame, as plainly as possible.
std::vector<std::int16_t> reference_conversion(std::uint32_t rate, std::size_t channels, const std::vector<float>& in) {
    std::vector<float> out;
    // Empty until the first frame has been seen, so that frame only primes the interpolation.
    std::optional<float> last;
    // Position of the next output, measured in input frames from the start of the track.
    double pos = 0.0;
    float acc = 0.0f;
    std::size_t count = 0;
    for (std::size_t i = 0; i < in.size() / channels; ++i) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) sum += in[i * channels + c];
        const float mean = sum / static_cast<float>(channels);
        // This test must come first, since 16000 is also a multiple of itself and would otherwise
        // enter the averaging branch.
        if (rate == 16000) {
            out.push_back(mean);
        } else if (rate % 16000 == 0) {
            acc += mean;
            // A group still incomplete when the input ends is discarded.
            if (++count == rate / 16000) {
                out.push_back(acc / static_cast<float>(rate / 16000));
                acc = 0.0f;
                count = 0;
            }
        } else {
            if (last) {
                // Emits the outputs lying before frame i. At 44100 Hz, position 2.75625 waits for
                // frame 3 and is then mixed at 0.75625 between frames 2 and 3. At 8000 Hz the step
                // is 0.5, so each frame after the first gives two outputs.
                while (pos < static_cast<double>(i)) {
                    out.push_back(*last + (mean - *last) * static_cast<float>(pos - (static_cast<double>(i) - 1.0)));
                    pos += rate / 16000.0;
                }
            }
            last = mean;
        }
    }
    std::vector<std::int16_t> samples;
    // NaN is caught first because clamp passes it through and converting it to an integer is
    // undefined.
    for (float v : out) samples.push_back(std::isnan(v) ? 0 : static_cast<std::int16_t>(std::trunc(std::clamp(v, -1.0f, 1.0f) * 32767.0f)));
    return samples;
}

TEST(Resampler, MatchesTheFrameByFrameConversion) {
    std::mt19937 rng(5);
    // The range exceeds 1 on both sides so that clamping is exercised too.
    std::uniform_real_distribution<float> value(-1.2f, 1.2f);
    for (std::uint32_t rate : {8000u, 11025u, 16000u, 22050u, 44100u, 48000u, 88200u, 96000u}) {
        for (std::size_t channels : {1u, 2u, 6u}) {
            // 20011 frames leave one over after groups of three at 48000 Hz or six at 96000 Hz, so
            // the unfinished group is tested as well.
            std::vector<float> input(20011 * channels);
            for (auto& v : input) v = value(rng);
            pcm::Resampler r(rate, channels);
            std::vector<std::int16_t> got;
            for (std::size_t at = 0; at < input.size();) {
                // Zero frames are allowed: an empty push must leave the resampler's state alone.
                const std::size_t n = std::min(input.size() - at, channels * std::uniform_int_distribution<std::size_t>(0, 3000)(rng));
                auto out = r.push(std::span<const float>(input).subspan(at, n));
                got.insert(got.end(), out.begin(), out.end());
                at += n;
            }
            EXPECT_EQ(got, reference_conversion(rate, channels, input)) << rate << " Hz, " << channels << " channels";
        }
    }
}

// ---- WavWriter ----

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    // Copying avoids an unaligned read. The value is taken in the machine's byte order, which
    // matches WAV on little-endian hosts.
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

// The field at byte 40 holds the data size and the one at byte 4 holds that plus 36. Ten samples
// are 20 bytes, so the fields read 20 and 56 and the file has 64 bytes.
TEST(WavWriter, HeaderFollowsFlushesAndDrop) {
    TempDir dir;
    const auto empty = dir / "empty.wav";
    { auto w = pcm::WavWriter::create(empty); ASSERT_TRUE(w); }
    std::string bytes = testing_support::read_file(empty);
    ASSERT_EQ(bytes.size(), 44u);
    EXPECT_EQ(u32_at(bytes, 4), 36u);
    EXPECT_EQ(u32_at(bytes, 40), 0u);
    auto encoded = pcm::encode_wav({});
    EXPECT_EQ(bytes, std::string(encoded.begin(), encoded.end()));

    const auto path = dir / "ten.wav";
    auto w = pcm::WavWriter::create(path);
    ASSERT_TRUE(w);
    std::vector<std::int16_t> ten{1, -1, 2, -2, 3, -3, 32767, -32768, 0, 7};
    ASSERT_TRUE(w->write(ten));
    // Before the flush the header still counts nothing.
    EXPECT_EQ(u32_at(testing_support::read_file(path), 40), 0u);
    ASSERT_TRUE(w->flush());
    bytes = testing_support::read_file(path);
    EXPECT_EQ(bytes.size(), 64u);
    EXPECT_EQ(u32_at(bytes, 40), 20u);
    EXPECT_EQ(u32_at(bytes, 4), 56u);
    encoded = pcm::encode_wav(ten);
    EXPECT_EQ(bytes, std::string(encoded.begin(), encoded.end()));

    // Writes after a flush go to the end, and the move keeps ownership.
    ASSERT_TRUE(w->write(ten));
    pcm::WavWriter moved = std::move(*w);
    EXPECT_EQ(moved.samples(), 20u);
    { pcm::WavWriter gone = std::move(moved); }
    // No flush followed the second write; destroying the writer that owns the file brought the
    // header up to date, to 40 data bytes.
    bytes = testing_support::read_file(path);
    EXPECT_EQ(bytes.size(), 84u);
    EXPECT_EQ(u32_at(bytes, 40), 40u);
}

// Three billion samples need 6,000,000,000 bytes, more than a 32-bit field holds. The data size
// stops at 0xFFFFFFFF - 36, so that the field at byte 4, which adds 36, reaches the maximum
// without wrapping.
TEST(WavWriter, HeaderSizeIsCapped) {
    auto h = pcm::wav_header(3'000'000'000ull);
    std::string bytes(h.begin(), h.end());
    EXPECT_EQ(u32_at(bytes, 40), 0xFFFFFFDBu);
    EXPECT_EQ(u32_at(bytes, 4), 0xFFFFFFFFu);
}

TEST(WavWriter, ErrorsAreReturned) {
    TempDir dir;
    auto missing = pcm::WavWriter::create(dir / "no" / "such.wav");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);

    // /dev/full accepts the open and fails every write.
    auto full = pcm::WavWriter::create("/dev/full");
    // The failure already shows in create, so the header must reach the device there and not wait
    // in a buffer for the first write.
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().code, std::errc::no_space_on_device);
}

// ---- WavFile ----

struct Chunk {
    // Must be exactly four characters, including the trailing space in "fmt ", because riff copies
    // it unchecked.
    std::string id;
    std::string body;
    std::optional<std::uint32_t> claimed;  // a size field other than the body's length
};

std::string fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    std::string b(16, '\0');
    std::memcpy(&b[0], &tag, 2);
    std::memcpy(&b[2], &channels, 2);
    std::memcpy(&b[4], &rate, 4);
    // For 16000 Hz mono at 16 bits this gives 32000 bytes per second, and the block alignment
    // below is 2.
    std::uint32_t byte_rate = rate * channels * bits / 8;
    std::memcpy(&b[8], &byte_rate, 4);
    std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
    std::memcpy(&b[12], &align, 2);
    std::memcpy(&b[14], &bits, 2);
    return b;
}

std::string riff(const std::vector<Chunk>& chunks) {
    // The explicit length keeps the zero bytes, at which a plain C string would end. The overall
    // size stays 0, and the reader accepts such files.
    std::string out("RIFF\0\0\0\0WAVE", 12);
    for (const auto& c : chunks) {
        std::uint32_t size = c.claimed.value_or(static_cast<std::uint32_t>(c.body.size()));
        out += c.id;
        out.append(reinterpret_cast<const char*>(&size), 4);
        out += c.body;
        // Chunks start at even offsets, so an odd body gets a padding byte. A chunk with a claimed
        // size is left as given, which lets a file end right after an odd byte.
        if (!c.claimed && c.body.size() % 2) out += '\0';
    }
    return out;
}

std::string pcm_bytes(std::size_t samples) {
    std::string b(samples * 2, '\0');
    for (std::size_t i = 0; i < samples; ++i) {
        std::int16_t v = static_cast<std::int16_t>(i * 7 - 1000);
        std::memcpy(&b[i * 2], &v, 2);
    }
    return b;
}

TEST(WavFile, OpensWellFormedVariants) {
    TempDir dir;
    const std::string fmt = fmt_body(1, 1, 16000, 16);
    struct Case {
        const char* name;
        std::string bytes;
        std::uint64_t samples;
        std::uint64_t offset;
    };
    // The data offset is 12 bytes of file header, 8 + 16 for fmt and 8 for the data header,
    // together 44. The three-byte LIST adds 8 + 3 + 1 = 12, giving 56. The sample count follows
    // the smaller of the claimed size and the bytes present, rounded down to whole samples: 11
    // bytes give 5.
    const std::vector<Case> cases{
        {"plain", riff({{"fmt ", fmt, {}}, {"data", pcm_bytes(100), {}}}), 100, 44},
        {"odd LIST before fmt", riff({{"LIST", "abc", {}}, {"fmt ", fmt, {}}, {"data", pcm_bytes(10), {}}}), 10, 56},
        {"header says 0, file holds more", riff({{"fmt ", fmt, {}}, {"data", pcm_bytes(16000), 0u}}), 0, 44},
        {"header claims more than the file", riff({{"fmt ", fmt, {}}, {"data", pcm_bytes(16000), 64000u}}), 16000, 44},
        {"odd last byte", riff({{"fmt ", fmt, {}}, {"data", pcm_bytes(5) + "x", 11u}}), 5, 44},
        {"long fmt", riff({{"fmt ", fmt + std::string(2, '\0'), {}}, {"data", pcm_bytes(3), {}}}), 3, 46},
    };
    for (const auto& c : cases) {
        const auto path = dir / "f.wav";
        testing_support::write_file(path, c.bytes);
        auto f = pcm::WavFile::open(path);
        ASSERT_TRUE(f) << c.name << ": " << f.error().message;
        EXPECT_EQ(f->samples(), c.samples) << c.name;
        EXPECT_EQ(f->data_offset(), c.offset) << c.name;
    }
}

TEST(WavFile, FormatErrorsHaveTheirTexts) {
    TempDir dir;
    const std::string fmt = fmt_body(1, 1, 16000, 16);
    const std::string data = pcm_bytes(4);
    struct Case {
        std::string bytes;
        const char* text;
    };
    std::string extensible = fmt_body(0xFFFE, 1, 16000, 16);
    // The 12-byte file header is judged first. A chunk header cut off by the end of the file
    // counts as no further chunk, hence the complaint about missing data for the 15-byte file. The
    // extensible tag is refused even though its rate, channels and bits fit.
    const std::vector<Case> cases{
        {"", "не WAV"},
        {std::string("RIFF\x24\0\0\0WAV", 11), "не WAV"},
        {std::string("RIFF\x24\0\0\0WAVX", 12) + fmt, "не WAV"},
        {std::string("RIFF\0\0\0\0WAVEfmt", 15), "нет блока data"},
        {riff({{"fmt ", fmt, {}}}), "нет блока data"},
        {riff({{"fmt ", fmt.substr(0, 10), {}}}), "короткий fmt"},
        {riff({{"data", data, {}}, {"fmt ", fmt, {}}}), "data раньше fmt"},
        {riff({{"fmt ", fmt_body(1, 2, 16000, 16), {}}, {"data", data, {}}}), "нужен WAV 16 кГц, моно, 16 бит"},
        {riff({{"fmt ", fmt_body(1, 1, 44100, 16), {}}, {"data", data, {}}}), "нужен WAV 16 кГц, моно, 16 бит"},
        {riff({{"fmt ", fmt_body(1, 1, 16000, 8), {}}, {"data", data, {}}}), "нужен WAV 16 кГц, моно, 16 бит"},
        {riff({{"fmt ", extensible, {}}, {"data", data, {}}}), "нужен WAV 16 кГц, моно, 16 бит"},
        // A later fmt chunk is tested again.
        {riff({{"fmt ", fmt, {}}, {"fmt ", fmt_body(3, 1, 16000, 32), {}}, {"data", data, {}}}), "нужен WAV 16 кГц, моно, 16 бит"},
    };
    for (const auto& c : cases) {
        const auto path = dir / "bad.wav";
        testing_support::write_file(path, c.bytes);
        auto f = pcm::WavFile::open(path);
        ASSERT_FALSE(f) << c.text;
        EXPECT_EQ(f.error().message, c.text);
        EXPECT_EQ(f.error().code, std::errc::invalid_argument) << c.text;
    }
    // A folder opens, but its first 12 bytes cannot be read.
    std::filesystem::create_directory(dir / "folder.wav");
    auto folder = pcm::WavFile::open(dir / "folder.wav");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message, "не WAV");
    auto missing = pcm::WavFile::open(dir / "missing.wav");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

TEST(WavFile, ReadsRangesAndReportsShrinking) {
    TempDir dir;
    const auto path = dir / "t.wav";
    std::vector<std::int16_t> samples;
    for (int i = 0; i < 1000; ++i) samples.push_back(static_cast<std::int16_t>(i * 37 - 16000));
    {
        // The inner scope destroys the writer before the file is opened for reading, because the
        // header counts no samples until then.
        auto w = pcm::WavWriter::create(path);
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->write(samples));
    }
    auto f = pcm::WavFile::open(path);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->samples(), 1000u);
    // A count beyond the end is cut to what exists, and a start at or beyond the end gives an
    // empty result instead of an error.
    EXPECT_EQ(*f->read(0, 5000), samples);
    EXPECT_THAT(*f->read(997, 100), ElementsAre(samples[997], samples[998], samples[999]));
    EXPECT_TRUE(f->read(1000, 5)->empty());
    EXPECT_TRUE(f->read(1100, 5)->empty());
    EXPECT_THAT(*f->read(10, 2), ElementsAre(samples[10], samples[11]));

    ::truncate(path.c_str(), 44 + 100);
    // Only 50 samples remain, but the opened object still counts 1000. The read must fail, not
    // return a short block as if it were complete.
    auto shrunk = f->read(0, 1000);
    ASSERT_FALSE(shrunk);
    EXPECT_FALSE(shrunk.error().message.empty());
    std::filesystem::remove(path);
    auto gone = f->read(0, 0);
    ASSERT_FALSE(gone);  // the file is opened even for an empty read
    EXPECT_EQ(gone.error().code, std::errc::no_such_file_or_directory);
}

// ---- level_dbfs ----

TEST(LevelDbfs, Table) {
    struct Case {
        std::vector<std::int16_t> block;
        float expected;
        float tolerance;
    };
    // Level is measured against 32767, so full scale gives 0 whatever the sign, and 3277 is about
    // a tenth of it, or -20 dB. An empty block and digital silence have no finite logarithm and
    // take the floor of -90. A tolerance of 0 demands the exact value.
    const std::vector<Case> cases{
        {{}, -90.0f, 0.0f},
        {std::vector<std::int16_t>(100, 0), -90.0f, 0.0f},
        {{1, 1, 1, 0, 0}, -90.0f, 0.0f},  // rms about 0.77
        {std::vector<std::int16_t>(50, 1), -90.0f, 0.0f},  // rms exactly 1: -90.3 held at the floor
        {std::vector<std::int16_t>(100, 32767), 0.0f, 0.0f},
        {{32767, -32767, 32767, -32767}, 0.0f, 0.0f},
        {std::vector<std::int16_t>(100, 3277), -20.0f, 0.01f},
    };
    for (const auto& c : cases) EXPECT_NEAR(pcm::level_dbfs(c.block), c.expected, c.tolerance) << c.block.size();
}

}  // namespace
