// Decoding of real files made at test time: espeak-ng speech turned into every supported
// container and codec by ffmpeg and sox, compared with sox's own resampling of the source.
#include "audio/decode.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/pcm.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::TempDir;

void run(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    ASSERT_EQ(status, 0) << command;
}

// Built by appending: g++ 12 warns (-Wrestrict, wrongly) about "'" + text + "'" here.
std::string q(const std::filesystem::path& p) {
    std::string quoted(1, '\'');
    quoted += p.string();
    quoted += '\'';
    return quoted;
}

std::vector<std::int16_t> read_raw(const std::filesystem::path& path) {
    const std::string bytes = testing_support::read_file(path);
    std::vector<std::int16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

double correlation_at(const std::vector<std::int16_t>& got, const std::vector<std::int16_t>& ref, long lag, std::size_t count) {
    double xy = 0, xx = 0, yy = 0;
    for (std::size_t i = 0; i < std::min(count, ref.size()); ++i) {
        const long j = static_cast<long>(i) + lag;
        if (j < 0 || j >= static_cast<long>(got.size())) continue;
        const double x = ref[i], y = got[static_cast<std::size_t>(j)];
        xy += x * y;
        xx += x * x;
        yy += y * y;
    }
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : -1.0;
}

// The normalised cross-correlation of `got` against `ref` at the lag (up to 100 ms either
// way: codecs delay or trim their start a little) that fits the first two seconds best.
double best_correlation(const std::vector<std::int16_t>& got, const std::vector<std::int16_t>& ref, long max_lag = 1600) {
    long best_lag = 0;
    double best = -2.0;
    for (long lag = -max_lag; lag <= max_lag; ++lag) {
        const double c = correlation_at(got, ref, lag, 32000);
        if (c > best) best = c, best_lag = lag;
    }
    return correlation_at(got, ref, best_lag, ref.size());
}

// Speech at 44.1 kHz stereo, and sox's 16 kHz mono version of it.
struct Speech {
    TempDir dir;
    std::filesystem::path source = dir / "speech.wav";
    std::vector<std::int16_t> reference;

    Speech() {
        run("espeak-ng -w " + q(dir / "voice.wav") + " 'The quick brown fox jumps over the lazy dog. Meeting notes are written after the call.'");
        // Without sox's dither every run makes the same files, so that the damage done to them
        // below has the same effect every time.
        run("sox -D " + q(dir / "voice.wav") + " -r 44100 -c 2 -b 16 " + q(source));
        run("sox -D " + q(source) + " -t raw -r 16000 -c 1 -b 16 -e signed-integer " + q(dir / "reference.raw"));
        reference = read_raw(dir / "reference.raw");
    }

    std::filesystem::path make(const std::string& name, const std::string& ffmpeg_args) {
        const auto out = dir / name;
        run("ffmpeg -nostdin -v error -y -i " + q(source) + " " + ffmpeg_args + " " + q(out));
        return out;
    }
};

TEST(Decode, EveryContainerAndCodec) {
    Speech speech;
    ASSERT_GT(speech.reference.size(), 16000u * 3);
    struct Case {
        const char* name;
        const char* args;
        double min_correlation;
    };
    const std::vector<Case> cases{
        {"speech.mp3", "-c:a libmp3lame -b:a 128k", 0.95},
        {"aac.m4a", "-c:a aac -b:a 128k", 0.95},
        {"alac.m4a", "-c:a alac", 0.99},
        {"vorbis.ogg", "-c:a libvorbis", 0.95},
        {"speech.opus", "-c:a libopus -b:a 96k", 0.95},
        {"speech.flac", "-c:a flac", 0.99},
        {"speech.aiff", "-c:a pcm_s16be", 0.99},
        {"alac.caf", "-c:a alac", 0.99},
        {"pcm.caf", "-c:a pcm_s24le", 0.99},
        {"vorbis.mkv", "-c:a libvorbis", 0.95},
        {"opus.webm", "-c:a libopus", 0.95},
        {"adpcm.wav", "-c:a adpcm_ima_wav", 0.97},
        {"float.wav", "-c:a pcm_f32le -ar 48000 -ac 1", 0.98},
        {"u8.wav", "-c:a pcm_u8 -ar 8000", 0.9},
    };
    for (const auto& c : cases) {
        const auto path = speech.make(c.name, c.args);
        auto decoded = decode::decode_file(path);
        ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().text();
        const double ref_ms = static_cast<double>(speech.reference.size()) / 16.0;
        EXPECT_NEAR(static_cast<double>(decoded->size()) / 16.0, ref_ms, 80.0) << c.name;
        EXPECT_GE(best_correlation(*decoded, speech.reference), c.min_correlation) << c.name;
    }
}

TEST(Decode, ContentWinsOverTheName) {
    Speech speech;
    const auto path = speech.make("talk.MP3", "-c:a aac -f mp4");
    auto decoded = decode::decode_file(path);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_GE(best_correlation(*decoded, speech.reference), 0.95);
}

TEST(Decode, ConvertsThroughTheResampler) {
    Speech speech;
    // 48 kHz mono: every output sample is the mean of three input frames.
    run("sox -n -r 48000 -c 1 -b 16 " + q(speech.dir / "tone48.wav") + " synth 3 sine 440 vol 0.5");
    auto decoded = decode::decode_file(speech.dir / "tone48.wav");
    ASSERT_TRUE(decoded) << decoded.error().text();
    ASSERT_EQ(decoded->size(), 48000u);
    auto file = pcm::WavFile::open(speech.dir / "tone48.wav");
    ASSERT_FALSE(file);  // not the system's own format, so read its samples through sox
    run("sox " + q(speech.dir / "tone48.wav") + " -t raw " + q(speech.dir / "tone48.raw"));
    const auto input = read_raw(speech.dir / "tone48.raw");
    std::vector<float> floats;
    for (auto s : input) floats.push_back(static_cast<float>(s) / 32768.0f);
    pcm::Resampler resampler(48000, 1);
    EXPECT_EQ(*decoded, resampler.push(floats));

    // 44.1 kHz stereo is interpolated: about 16000 samples per second.
    auto stereo = decode::decode_file(speech.source);
    ASSERT_TRUE(stereo);
    EXPECT_NEAR(static_cast<double>(stereo->size()), static_cast<double>(speech.reference.size()), 2.0);
}

TEST(Decode, ChainedStreamsKeepDecodingAcrossRateChanges) {
    Speech speech;
    // Two logical streams in one Ogg file: 44.1 kHz stereo, then 22.05 kHz mono.
    run("sox " + q(speech.source) + " -r 22050 -c 1 " + q(speech.dir / "second.wav") + " reverse");
    run("sox " + q(speech.dir / "second.wav") + " -t raw -r 16000 -c 1 -b 16 -e signed-integer " + q(speech.dir / "second.raw"));
    const auto second_ref = read_raw(speech.dir / "second.raw");
    const auto first = speech.make("first.ogg", "-c:a libvorbis");
    run("ffmpeg -nostdin -v error -y -i " + q(speech.dir / "second.wav") + " -c:a libvorbis " + q(speech.dir / "second.ogg"));
    testing_support::write_file(speech.dir / "chained.ogg", testing_support::read_file(first) + testing_support::read_file(speech.dir / "second.ogg"));

    auto decoded = decode::decode_file(speech.dir / "chained.ogg");
    ASSERT_TRUE(decoded) << decoded.error().text();
    const std::size_t expected = speech.reference.size() + second_ref.size();
    EXPECT_NEAR(static_cast<double>(decoded->size()), static_cast<double>(expected), 80.0 * 16);
    const std::vector<std::int16_t> tail(decoded->begin() + static_cast<std::ptrdiff_t>(std::min(decoded->size(), speech.reference.size())), decoded->end());
    EXPECT_GE(best_correlation(tail, second_ref), 0.95);

    // A chain whose second stream the demuxer cannot take over (another codec) is reported,
    // not cut short into a seemingly complete recording.
    run("ffmpeg -nostdin -v error -y -i " + q(speech.dir / "second.wav") + " -c:a libopus " + q(speech.dir / "second.opus"));
    testing_support::write_file(speech.dir / "mixed.ogg", testing_support::read_file(first) + testing_support::read_file(speech.dir / "second.opus"));
    auto mixed = decode::decode_file(speech.dir / "mixed.ogg");
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error().kind, decode::DecodeError::Kind::Corrupt) << mixed.error().text();
}

// Overwrites bytes of the file's "mdat" payload: a short stretch in the middle with noise, or
// all of it with zeros, which make every frame of this stereo stream open with a mono element
// the stream has no place for, so that no frame decodes (random bytes let one through now and
// then).
void damage_mdat(const std::filesystem::path& path, bool everything) {
    std::string bytes = testing_support::read_file(path);
    const auto at = bytes.find("mdat");
    ASSERT_NE(at, std::string::npos);
    std::uint32_t size_be;
    std::memcpy(&size_be, bytes.data() + at - 4, 4);
    const std::size_t size = __builtin_bswap32(size_be);
    const std::size_t from = everything ? at + 4 : at + 4 + size / 2;
    const std::size_t to = everything ? at - 4 + size : from + 200;
    std::mt19937 rng(3);
    for (std::size_t i = from; i < to; ++i) bytes[i] = everything ? '\0' : static_cast<char>(rng());
    testing_support::write_file(path, bytes);
}

TEST(Decode, DamagedPackets) {
    Speech speech;
    const auto intact = decode::decode_file(speech.make("intact.m4a", "-c:a aac -b:a 64k"));
    ASSERT_TRUE(intact);

    const auto middle = speech.make("middle.m4a", "-c:a aac -b:a 64k");
    damage_mdat(middle, false);
    // The decoder's complaints about the damage stay out of the terminal.
    ::testing::internal::CaptureStderr();
    auto partly = decode::decode_file(middle);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(partly) << partly.error().text();
    EXPECT_LT(partly->size(), intact->size());
    EXPECT_GT(partly->size(), intact->size() - 16 * 300);

    // Packets were read but none decoded: a 0 ms meeting would hide the damage.
    const auto all = speech.make("all.m4a", "-c:a aac -b:a 64k");
    damage_mdat(all, true);
    ::testing::internal::CaptureStderr();
    auto none = decode::decode_file(all);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, decode::DecodeError::Kind::Corrupt);
    EXPECT_TRUE(none.error().text().starts_with("файл повреждён: ")) << none.error().text();
    EXPECT_GT(none.error().text().size(), std::string("файл повреждён: ").size());
}

TEST(Decode, ErrorsAndEmptyStreams) {
    TempDir dir;
    testing_support::write_file(dir / "notes.wav", "just some text, not audio at all\n");
    auto text = decode::decode_file(dir / "notes.wav");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text(), "формат не поддерживается — подойдут mp3, m4a, wav, aiff, flac, ogg");

    auto missing = decode::decode_file(dir / "missing.mp3");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "файл не открывается: " + std::string(std::strerror(ENOENT)));

    run("ffmpeg -nostdin -v error -y -f lavfi -i color=c=red:s=32x32:d=1 -c:v mpeg4 " + q(dir / "video.mkv"));
    auto video = decode::decode_file(dir / "video.mkv");
    ASSERT_FALSE(video);
    EXPECT_EQ(video.error().text(), "в файле нет звуковой дорожки");

    // An audio stream of a codec the library does not know is unsupported, not missing: a WAV
    // whose format tag 0x7777 belongs to no codec (ffmpeg writes such a tag only when told
    // not to be strict).
    run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=1 -c:a pcm_s16le -tag:a 0x7777 -strict unofficial " +
        q(dir / "unknown-codec.wav"));
    auto unknown = decode::decode_file(dir / "unknown-codec.wav");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "формат не поддерживается — подойдут mp3, m4a, wav, aiff, flac, ogg");

    // A video stream before the audio one: the first audio stream is decoded.
    run("ffmpeg -nostdin -v error -y -f lavfi -i color=c=red:s=32x32:d=2 -f lavfi -i sine=frequency=440:duration=2 -map 0 -map 1 -c:v mpeg4 -c:a libmp3lame " +
        q(dir / "both.mkv"));
    auto both = decode::decode_file(dir / "both.mkv");
    ASSERT_TRUE(both) << both.error().text();
    EXPECT_NEAR(static_cast<double>(both->size()), 32000.0, 16 * 80.0);

    // A playlist naming another file (under any name) is not followed: only the chosen file is read.
    run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=3 -c:a libmp3lame " + q(dir / "elsewhere.mp3"));
    const std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3.0,\n" + (dir / "elsewhere.mp3").string() + "\n#EXT-X-ENDLIST\n";
    for (const char* name : {"list.m3u8", "list.wav"}) {
        testing_support::write_file(dir / name, playlist);
        auto followed = decode::decode_file(dir / name);
        ASSERT_FALSE(followed) << name << " decoded " << followed->size() << " samples of another file";
        EXPECT_EQ(followed.error().kind, decode::DecodeError::Kind::Unsupported) << name;
    }

    // A stream that ends before any packet: empty, not an error.
    testing_support::write_file(dir / "empty.wav", std::string(reinterpret_cast<const char*>(pcm::encode_wav({}).data()), 44));
    auto empty = decode::decode_file(dir / "empty.wav");
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_TRUE(empty->empty());
}

// A header may claim any rate; below 4000 Hz no speech is recorded, and a 1 Hz claim would
// turn 64 KiB into half a billion samples. The samples are copied as they are into a WAV
// that declares the rate.
TEST(Decode, RefusesRatesBelow4000Hz) {
    TempDir dir;
    testing_support::write_file(dir / "samples.raw", std::string(65536, '\x10'));
    struct Case {
        int rate;
        bool decodes;
    };
    for (const auto& c : {Case{1, false}, Case{3999, false}, Case{4000, true}}) {
        const auto wav = dir / ("rate" + std::to_string(c.rate) + ".wav");
        run("ffmpeg -nostdin -v error -y -f s16le -ar " + std::to_string(c.rate) + " -ac 1 -i " + q(dir / "samples.raw") +
            " -c:a copy " + q(wav));
        auto decoded = decode::decode_file(wav);
        ASSERT_EQ(decoded.has_value(), c.decodes) << c.rate;
        if (c.decodes) {
            EXPECT_NEAR(static_cast<double>(decoded->size()), 32768.0 * 4, 4.0) << "four outputs per input sample";
        } else {
            EXPECT_EQ(decoded.error().kind, decode::DecodeError::Kind::Unsupported) << c.rate;
        }
    }
}

}  // namespace
