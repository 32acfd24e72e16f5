// The parts of the transcription that need no service: opening tracks and their converted
// copies, and which audio the voice step reads for which segment.
#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>

#include "core/commands/long_commands.hpp"
#include "support/long_state.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using transcript::Segment;
using transcript::Speaker;

// What follows the last dot is replaced, so a.b.ogg keeps its "a.b". A name without a dot gets the
// whole ending appended.
TEST(ConvertedCopy, LastExtensionReplacedOrAppended) {
    EXPECT_EQ(commands::converted_copy_path("/m/audio/me.wav"), "/m/audio/me.transcribe.wav");
    EXPECT_EQ(commands::converted_copy_path("/m/audio/call.mp3"), "/m/audio/call.transcribe.wav");
    EXPECT_EQ(commands::converted_copy_path("/m/audio/a.b.ogg"), "/m/audio/a.b.transcribe.wav");
    EXPECT_EQ(commands::converted_copy_path("/m/audio/rec"), "/m/audio/rec.transcribe.wav");
}

TEST(OpenTrack, RightFormatInPlaceAnythingElseFailsWithoutLeavingACopy) {
    TempDir dir;
    testing_support::write_wav(dir / "me.wav", std::vector<std::int16_t>(1600, 7));
    auto in_place = commands::open_track(dir / "me.wav");
    ASSERT_TRUE(in_place) << in_place.error();
    // No copy means the track is read straight from the original, so there is nothing to delete
    // afterwards.
    EXPECT_EQ(in_place->copy, std::nullopt);
    EXPECT_EQ(in_place->file.samples(), 1600u);

    // The name ends in mp3, one of the formats the message offers, yet the file is refused: the
    // content decides, not the extension.
    testing_support::write_file(dir / "notes.mp3", "not audio at all");
    auto refused = commands::open_track(dir / "notes.mp3");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "формат не поддерживается — подойдут mp3, m4a, wav, aiff, flac, ogg");
    EXPECT_FALSE(fs::exists(dir / "notes.transcribe.wav"));

    {
        // The first path does not exist. That must not keep the second from being deleted when the
        // guard goes out of scope.
        commands::RemoveOnDrop copies({dir / "gone.wav", dir / "me.wav"});
    }
    EXPECT_FALSE(fs::exists(dir / "me.wav"));
}

// Samples that record every read.
class Recorded : public transcribe::Samples {
public:
    // 120 seconds at 16000 samples a second, 1,920,000 samples, which is long enough for the
    // segments below; the latest time in them is 70 s.
    std::uint64_t len() const override { return 16000ull * 120; }
    std::expected<std::vector<std::int16_t>, files::Error> read(std::uint64_t offset, std::uint64_t count) const override {
        {
            // The read is noted before the failure check, so a failing read is listed too. The
            // lock covers just the list and is released before the samples are made.
            std::lock_guard lock(mutex_);
            reads_.emplace_back(offset, count);
        }
        if (fail) return std::unexpected(files::make(std::errc::io_error, "диск пропал"));
        std::vector<std::int16_t> out(count);
        // A square wave: 40 samples at -3000, then 40 at 3000, a period of 80 samples or 200 Hz.
        // It gives the model something other than silence, and it starts afresh with each read
        // whatever the offset.
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int16_t>(((i / 40) % 2 ? 3000 : -3000));
        return out;
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    bool fail = false;

private:
    // Mutable because read() and reads() are const and still have to lock the mutex; the list is
    // mutable because read() adds to it.
    mutable std::mutex mutex_;
    mutable std::vector<std::pair<std::uint64_t, std::uint64_t>> reads_;
};

fs::path model() { return testing_support::source_dir() / "models" / "voices.onnx"; }

TEST(VoiceStep, ReadsTheMiddleOfLongSegmentsAndCountsEveryEligibleOne) {
    auto me = std::make_shared<Recorded>();
    auto others = std::make_shared<Recorded>();
    const std::vector<transcribe::Track> tracks = {{Speaker::me(), me}, {Speaker::others(), others}};
    const std::vector<Segment> segments = {
        {Speaker::me(), "я", 0, 5000},
        {Speaker::others(), "длинный", 10000, 40000},  // 30 s: its middle 12 s, from 19 s
        {Speaker::others(), "короткий", 41000, 41400},  // under 500 ms: counted, not read
        {Speaker::others(), std::string(transcribe::placeholder_text), 42000, 50000},
        {Speaker::others(), "ровно", 51000, 51500},
        {Speaker::unknown(), "без дорожки", 52000, 60000},  // no track of its speaker
        {Speaker::others(), "наоборот", 70000, 69000},  // end before start: length 0
    };
    testing_support::RecordingHost host;
    auto voices = commands::voice_step(segments, tracks, model(), {}, host, "20250101-000000");
    ASSERT_TRUE(voices) << voices.error();
    EXPECT_TRUE(me->reads().empty());
    // Times become samples at 16 per millisecond. The 30 s segment starts at 10000 ms, and (30000
    // - 12000) / 2 = 9000 puts its middle 12 s at 19000 ms: offset 304000, count 192000. The 500
    // ms segment is read whole, so the lower limit is inclusive.
    EXPECT_EQ(others->reads(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{19000 * 16, 12000 * 16},
                                                                                    {51000 * 16, 500 * 16}}));
    // Segments are not dropped or reordered, which is what allows the checks by index below.
    ASSERT_EQ(voices->segments.size(), segments.size());
    std::vector<bool> has_voice;
    for (const auto& s : voices->segments) has_voice.push_back(!s.voice.empty());
    // A voice is set on exactly the two segments whose sound was read; the rest come back with an
    // empty one.
    EXPECT_EQ(has_voice, (std::vector<bool>{false, true, false, false, true, false, false}));
    EXPECT_EQ(voices->segments[3].text, transcribe::placeholder_text);
    // The reversed times are handed back as they came, not swapped or clamped.
    EXPECT_EQ(voices->segments[6].end_ms, 69000u);
    EXPECT_EQ(voices->segments[5].track, Speaker::unknown());

    std::vector<std::string> payloads;
    for (const auto& e : host.events()) payloads.push_back(e.payload);
    std::vector<std::string> expected;
    // Six events for a total of five: one with done = 0 before any work, then one per counted
    // segment. The total is higher than the two reads, so segments that are not read also move the
    // progress on.
    for (int done = 0; done <= 5; ++done)
        expected.push_back(fmt::format(R"({{"meeting_id":"20250101-000000","stage":"voices","done":{},"total":5,"lines":[]}})", done));
    EXPECT_EQ(payloads, expected);
}

TEST(VoiceStep, ReadErrorsCancellationAndAMissingModelEndTheStep) {
    auto others = std::make_shared<Recorded>();
    others->fail = true;
    const std::vector<transcribe::Track> tracks = {{Speaker::others(), others}};
    // Three seconds is above the 500 ms limit, so the step does try to read the sound and meets
    // the failure.
    const std::vector<Segment> segments = {{Speaker::others(), "a", 0, 3000}};
    testing_support::RecordingHost host;
    EXPECT_EQ(commands::voice_step(segments, tracks, model(), {}, host, "1"),
              std::unexpected(std::string("Не читается звук: диск пропал")));

    std::stop_source stop;
    // Stopped before the call, while reads would still fail: the answer is the cancellation text
    // and not the read error.
    stop.request_stop();
    EXPECT_EQ(commands::voice_step(segments, tracks, model(), stop.get_token(), host, "1"),
              std::unexpected(std::string("Расшифровка отменена")));

    TempDir dir;
    // Reads still fail here as well, yet the error names the model file, so a missing model is
    // reported ahead of unreadable sound.
    auto missing = commands::voice_step(segments, tracks, dir / "none.onnx", {}, host, "1");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().contains("none.onnx")) << missing.error();
    EXPECT_GE(commands::voice_threads(), 1u);
}

}  // namespace
