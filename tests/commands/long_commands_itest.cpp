// The long commands against a real meeting store, the fake service on 127.0.0.1, the real
// chunker, pipeline and voice extractor, and espeak-ng speech.
#include "core/commands/long_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <future>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "support/fake_openrouter.hpp"
#include "support/long_state.hpp"
#include "support/temp_dir.hpp"
#include "voices/extractor.hpp"

namespace {

namespace fs = std::filesystem;
using fake_openrouter::Reply;
using std::chrono::milliseconds;
using testing_support::TempDir;
using transcript::Speaker;

// --- The fake speech service: one segment per stretch of sound in the chunk.

std::vector<std::int16_t> samples_of(const fake_openrouter::Request& request) {
    // Undoes the request's packing: JSON, then base64, then a WAV whose samples are taken to start
    // right after a 44-byte header.
    auto body = nlohmann::json::parse(request.body);
    auto wav = base64::decode(body["input_audio"]["data"].get<std::string>());
    // Audio that does not decode or is shorter than the header counts as having no samples, so the
    // fake service answers with no segments for it.
    if (!wav || wav->size() < 44) return {};
    // Two bytes make one sample, and an odd last byte is dropped. The copy below takes the bytes
    // as they are, which fits WAV's little-endian samples on a little-endian host.
    std::vector<std::int16_t> samples((wav->size() - 44) / 2);
    std::memcpy(samples.data(), wav->data() + 44, samples.size() * 2);
    return samples;
}

// Stretches of sound (10 ms frames above a level) closer than 400 ms joined, in seconds.
std::vector<std::tuple<double, double, std::string>> stretches(const std::vector<std::int16_t>& samples) {
    std::vector<std::tuple<double, double, std::string>> out;
    // At 16 kHz, 160 samples are 10 ms. An incomplete frame at the end is ignored.
    const std::size_t frames = samples.size() / 160;
    std::optional<std::size_t> start;
    std::size_t last = 0;
    // Ends the open stretch, if there is one. last is the final loud frame and inclusive, hence
    // the + 1: start 100 and last 249 give 1.0 to 2.5 s and the text "фраза 15". Fewer than 20
    // frames, under 200 ms, are dropped as a click, but start is cleared either way.
    auto close = [&] {
        if (start && last + 1 - *start >= 20)
            out.emplace_back(*start / 100.0, (last + 1) / 100.0, fmt::format("фраза {}", (last + 1 - *start) / 10));
        start.reset();
    };
    for (std::size_t f = 0; f < frames; ++f) {
        double energy = 0;
        for (std::size_t i = 0; i < 160; ++i) energy += std::pow(samples[f * 160 + i], 2);
        // Root mean square of the frame. A quiet frame is skipped without closing anything,
        // because only the next loud frame can tell how long the pause was.
        if (std::sqrt(energy / 160) < 200) continue;
        // With last at 100, a loud frame at 140 leaves 39 quiet frames between and continues the
        // stretch; one at 141 leaves 40, a full 400 ms, and starts a new one.
        if (start && f - last > 40) close();
        if (!start) start = f;
        last = f;
    }
    // Sound that runs up to the end of the chunk has no later loud frame to close it.
    close();
    return out;
}

// The fixture's default reply. The text is made from the length of the sound, so tests can look
// for "фраза" without any real recognition.
Reply recognised(const fake_openrouter::Request& request) {
    return Reply::json(200, fake_openrouter::stt_reply(stretches(samples_of(request))));
}

// --- Speech of the meeting, made once.

struct Speech {
    TempDir dir;
    std::vector<std::int16_t> me;      // the user, at the start and near the end
    std::vector<std::int16_t> others;  // two voices taking turns, three times each
    std::vector<std::int16_t> import;  // one file with both voices
};

// Writes speech into the track at a sample offset, growing the track with zeros, which are
// silence, but never shortening it. Overlapping speech would be overwritten and not mixed, so
// callers keep the pieces apart.
void place(std::vector<std::int16_t>& track, std::size_t at, const std::vector<std::int16_t>& speech) {
    if (track.size() < at + speech.size()) track.resize(at + speech.size());
    std::copy(speech.begin(), speech.end(), track.begin() + static_cast<std::ptrdiff_t>(at));
}

const Speech& speech() {
    // A function-local static is built on first use and then shared by the tests in this process,
    // so the slow synthesis runs once. Tests get it const and must copy what they want to change.
    static const std::unique_ptr<Speech> made = [] {
        auto owned = std::make_unique<Speech>();
        Speech& s = *owned;
        const std::vector<std::string> lines = {
            "Could you send me the report and the numbers by tomorrow morning?",
            "We talked about the budget yesterday, but the contract is still open.",
            "Honestly, the schedule worries me more than the release.",
            "Let us move the design review to next week and finish testing first.",
            "The invoice looks fine to me, although the server needs another look.",
            "Nobody expected the travel plans to take longer than the report.",
        };
        // The other side starts at 4 s, sample 64000, which leaves room for the user's greeting on
        // the other track.
        std::size_t at = 4 * 16000;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Even lines get one voice and odd lines the other, which is why the expected speakers
            // further down run 1, 2, 1, 2, 1, 2.
            auto voice = testing_support::speak(s.dir.path(), i % 2 == 0 ? "en+m3" : "en+f4", lines[i]);
            place(s.others, at, voice);
            // The import has no greeting, so the same speech is shifted back by the 4 s and starts
            // at sample 0.
            place(s.import, at - 4 * 16000, voice);
            // 1200 * 16 is 19200 samples, a pause of 1.2 s. That is well over the 400 ms at which
            // stretches() joins sound, so neighbouring lines are not reported as one.
            at += voice.size() + 1200 * 16;
        }
        place(s.me, 0, testing_support::speak(s.dir.path(), "en+m1", "Good morning everyone, shall we start?"));
        // at already lies past the last line and its pause, so the goodbye overlaps nobody.
        place(s.me, at, testing_support::speak(s.dir.path(), "en+m1", "Thank you all, see you next week."));
        // One second of silence is added at the end, then the other track is padded to match: both
        // tracks of a recording have the same length.
        s.me.resize(s.me.size() + 16000);
        s.others.resize(s.me.size());
        return owned;
    }();
    return *made;
}

fs::path voice_model() { return testing_support::source_dir() / "models" / "voices.onnx"; }

// The standard options with only the retry delay cut to 50 ms, so failing chunks are still retried
// but do not slow the tests down.
transcribe::Options quick_options() {
    auto options = transcribe::Options::standard();
    options.retry_delay = milliseconds(50);
    return options;
}

struct Progress {
    std::string stage;
    std::size_t done, total;
    std::vector<std::string> lines;
};

// Picks the progress events out of everything the host was sent and keeps their order. A payload
// without one of the four keys makes the conversion throw, so this also checks the format.
std::vector<Progress> progress_of(const std::vector<testing_support::Emitted>& events) {
    std::vector<Progress> out;
    for (const auto& e : events) {
        if (e.event != "hudlo://progress") continue;
        auto j = nlohmann::json::parse(e.payload);
        out.push_back({j["stage"], j["done"], j["total"], j["lines"].get<std::vector<std::string>>()});
    }
    return out;
}

// Runs the commands synchronously on the test's thread against a temporary library and a local
// server. Tests steer a run from inside it, through the server's reply handlers and the host's
// on_emit hook.
class LongCommands : public testing::Test {
protected:
    LongCommands() : state(dir / "library", server.base(), voice_model()) {
        server.reply_with("/audio/transcriptions", recognised);
    }

    meetings::Store& store() { return *state.store(); }
    // Dereferences the result without a check, so the id must be one the store accepts.
    fs::path folder(const std::string& id) { return *store().dir(id); }
    std::string read(const std::string& id, const std::string& name) {
        return testing_support::read_file(folder(id) / name);
    }
    // Builds a finished two-track recording: the meeting first, because its folder must exist,
    // then the WAV files, then the record that ties each file name to its speaker.
    std::string recorded_meeting() {
        fs::create_directories(dir / "library");
        std::string id = testing_support::add_meeting(store(), {});
        testing_support::write_wav(folder(id) / "audio" / "me.wav", speech().me);
        testing_support::write_wav(folder(id) / "audio" / "others.wav", speech().others);
        store().set_recording(id, false, {{"me.wav", Speaker::me(), 0}, {"others.wav", Speaker::others(), 0}});
        return id;
    }
    std::vector<std::string> audio_files(const std::string& id) {
        std::vector<std::string> names;
        // Directory iteration has no defined order, hence the sort before names are compared.
        for (const auto& entry : fs::directory_iterator(folder(id) / "audio")) names.push_back(entry.path().filename());
        std::ranges::sort(names);
        return names;
    }
    // A note and voices.json as an earlier transcription left them.
    void earlier_transcription(const std::string& id) {
        // A failed ASSERT leaves only this helper and not the calling test, and it needs a
        // function that returns void.
        ASSERT_TRUE(store().upsert_section(id, "Расшифровка", "## Расшифровка\n\n**00:00:01 Спикер 1:** старое"));
        ASSERT_TRUE(store().save_voices(id, {{{1000, 2000, Speaker::others(), "старое", ""}}}));
    }

    // The order of these members matters: state is constructed from the directory and the server's
    // address, and it is destroyed first, while both still exist.
    TempDir dir;
    fake_openrouter::Server server;
    testing_support::LongState state;
};

// Reads the speakers back out of a note, one for each transcript line, in order. Only paragraphs
// of the form "**hh:mm:ss name:**" may begin with two asterisks, since any other name ends in
// std::stoul, which throws.
std::vector<Speaker> speakers_in(const std::string& note) {
    std::vector<Speaker> out;
    std::size_t at = 0;
    while ((at = note.find("\n**", at)) != std::string::npos) {
        // Searches for ":**" and not for a lone colon, because the time itself contains colons.
        const std::size_t colon = note.find(":**", at);
        // Skips the 3 characters of "\n**" and the 9 of "00:00:01 ". For "\n**00:00:01 Спикер
        // 2:**" that leaves "Спикер 2", which becomes voice 2. The prefix is measured with size()
        // because Cyrillic letters take two bytes each.
        const std::string head = note.substr(at + 3 + 9, colon - at - 3 - 9);
        if (head == "Я") out.push_back(Speaker::me());
        else if (head == "Собеседники") out.push_back(Speaker::others());
        else out.push_back(Speaker::voice(std::stoul(head.substr(std::string("Спикер ").size()))));
        at = colon;
    }
    return out;
}

// --- Transcription

TEST_F(LongCommands, RecordedMeetingGetsNumberedSpeakersVoicesAndProgressInOrder) {
    const std::string id = recorded_meeting();
    auto result = commands::transcribe_meeting(state, id, quick_options());
    ASSERT_TRUE(result) << result.error();

    const std::string note = read(id, "note.md");
    EXPECT_EQ(strict_json::compact(commands::to_json(*result)),
              R"({"note":)" + nlohmann::json(note).dump() + R"(,"failed":0,"last_error":null,"voices":2,"voices_error":null})");
    EXPECT_TRUE(note.starts_with("## Расшифровка\n\n**00:00:00 Я:** фраза")) << note;
    // Voices are numbered in order of first appearance, and the user's own track keeps its name
    // instead of getting a number.
    EXPECT_EQ(speakers_in(note), (std::vector<Speaker>{Speaker::me(), Speaker::voice(1), Speaker::voice(2),
                                                       Speaker::voice(1), Speaker::voice(2), Speaker::voice(1),
                                                       Speaker::voice(2), Speaker::me()}))
        << note;
    EXPECT_TRUE(store().get(id)->meeting.transcribed_at);
    // Nothing was left beside the tracks.
    EXPECT_EQ(audio_files(id), (std::vector<std::string>{"me.wav", "others.wav"}));

    auto voices = store().load_voices(id);
    ASSERT_TRUE(voices);
    for (const auto& record : voices->segments) {
        // An embedding is stored for each segment of the other side and for none of the user's.
        EXPECT_EQ(speakers::decode(record.voice).empty(), record.track == Speaker::me()) << record.text;
        // voices.json keeps the track a segment came from, never the number the grouping gave it.
        // This lets a later regrouping start afresh with another count.
        EXPECT_NE(record.track.kind, Speaker::Kind::Voice);
    }

    auto progress = progress_of(state.recording_host().events());
    ASSERT_FALSE(progress.empty());
    // Counts the leading "speech" events, which is also the index of the first "voices" event.
    std::size_t first_voices = 0;
    while (first_voices < progress.size() && progress[first_voices].stage == "speech") ++first_voices;
    ASSERT_LT(first_voices, progress.size());
    const std::size_t chunks = progress[0].total;
    // One event announces the total before any work and one follows each chunk, so 3 chunks would
    // give done 0, 1, 2, 3.
    ASSERT_EQ(first_voices, chunks + 1);
    std::size_t lines = 0;
    for (std::size_t i = 0; i < first_voices; ++i) {
        EXPECT_EQ(progress[i].done, i);
        lines += progress[i].lines.size();
    }
    EXPECT_TRUE(progress[0].lines.empty());
    // Summed over the events, each stored segment has been reported exactly once.
    EXPECT_EQ(lines, voices->segments.size());
    auto first_lines = std::ranges::find_if(progress, [](const Progress& p) { return !p.lines.empty(); });
    ASSERT_NE(first_lines, progress.end());
    EXPECT_TRUE(first_lines->lines.front().starts_with("**00:00:00 Я:** фраза")) << first_lines->lines.front();
    const std::size_t eligible = progress[first_voices].total;
    // Six lines from the other side, one segment each. The user's two segments take no part in the
    // voice step.
    EXPECT_EQ(eligible, 6u);
    // The voice step reports the same way, a zero event and then one per segment: 7 events with
    // done from 0 to 6.
    ASSERT_EQ(progress.size(), first_voices + eligible + 1);
    for (std::size_t i = 0; i <= eligible; ++i) {
        EXPECT_EQ(progress[first_voices + i].stage, "voices");
        EXPECT_EQ(progress[first_voices + i].done, i);
        EXPECT_TRUE(progress[first_voices + i].lines.empty());
    }

    // Regrouping: automatic mode gives the transcription's speakers, one speaker gives one, and
    // voices.json stays as it was.
    const std::string voices_json = read(id, "voices.json");
    // The transcript section is overwritten first, so getting the old note back proves that
    // regrouping rebuilds it from voices.json and does not just return the text it finds.
    ASSERT_TRUE(store().upsert_section(id, "Расшифровка", "## Расшифровка\n\nправка"));
    auto automatic = commands::regroup_speakers(state, id, std::nullopt);
    ASSERT_TRUE(automatic) << automatic.error();
    EXPECT_EQ(automatic->note, note);
    EXPECT_EQ(automatic->voices, 2u);
    // A count of 0 means automatic, the same as no count.
    EXPECT_EQ(commands::regroup_speakers(state, id, 0)->note, note);
    auto one = commands::regroup_speakers(state, id, 1);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->voices, 1u);
    EXPECT_EQ(strict_json::compact(commands::to_json(*one)),
              R"({"note":)" + nlohmann::json(one->note).dump() + R"(,"voices":1})");
    // Even with one voice asked for, the user stays a separate speaker: the limit applies to the
    // other side only.
    for (const auto& speaker : speakers_in(one->note))
        EXPECT_TRUE(speaker == Speaker::me() || speaker == Speaker::voice(1));
    // Eight are asked for, but only six segments have an embedding, so there can be no more than
    // six groups.
    EXPECT_LE(commands::regroup_speakers(state, id, 8)->voices, 6u);
    EXPECT_EQ(read(id, "voices.json"), voices_json);
}

// A meeting transcribed under an earlier voice model keeps that model's embeddings (here 64 values,
// the shipped model gives more): regrouping compares them only with each other, and transcribing
// again replaces them with the shipped model's.
TEST_F(LongCommands, VoicesOfAnEarlierModelStillRegroupUntilTheMeetingIsTranscribedAgain) {
    const std::string id = recorded_meeting();
    constexpr std::size_t old_dim = 64;
    speakers::Voices old;
    for (std::size_t k = 0; k < 6; ++k) {
        // Builds two clear groups by the parity of k. Element 0 or 1 is the dominant 1.0, and
        // element 2 + k adds a small difference to each segment. The cosine is about 0.98 within a
        // group and about 0.23 between the groups.
        std::vector<float> voice(old_dim, 0.05f);
        voice[k % 2] = 1.0f;
        voice[2 + k] = 0.2f;
        // Segments run one after another without overlap, for example k = 1 from 3000 to 5500, so
        // the expected speakers simply alternate.
        old.segments.push_back({k * 3000, k * 3000 + 2500, Speaker::others(), fmt::format("старое {}", k),
                                speakers::encode(voice)});
    }
    ASSERT_TRUE(store().save_voices(id, old));
    const std::string old_json = read(id, "voices.json");

    // Pairs of the requested count and the number of voices expected. Automatic mode has to find
    // the two groups by itself.
    const std::vector<std::pair<std::optional<std::uint64_t>, std::size_t>> regroupings = {{std::nullopt, 2}, {2, 2},
                                                                                           {1, 1}};
    for (const auto& [count, voices] : regroupings) {
        auto regrouped = commands::regroup_speakers(state, id, count);
        ASSERT_TRUE(regrouped) << regrouped.error();
        EXPECT_EQ(regrouped->voices, voices);
        if (voices == 2) {
            EXPECT_EQ(speakers_in(regrouped->note), (std::vector<Speaker>{Speaker::voice(1), Speaker::voice(2),
                                                                          Speaker::voice(1), Speaker::voice(2),
                                                                          Speaker::voice(1), Speaker::voice(2)}))
                << regrouped->note;
        }
    }
    // Regrouping only reads the embeddings, so the older model's values are still there byte for
    // byte.
    EXPECT_EQ(read(id, "voices.json"), old_json);

    // Opened only to learn the length of the shipped model's embeddings.
    auto opened = extractor::Extractor::open(voice_model(), 1);
    ASSERT_TRUE(opened) << opened.error().text();
    // The check at the end rests on this difference: with equal lengths, old embeddings could not
    // be told from new ones.
    ASSERT_NE(opened->dim(), old_dim);
    ASSERT_TRUE(commands::transcribe_meeting(state, id, quick_options()));
    auto voices = store().load_voices(id);
    ASSERT_TRUE(voices);
    for (const auto& record : voices->segments) {
        if (record.track == Speaker::others()) {
            // Had any of the old 64-value embeddings been kept, its length would differ here.
            EXPECT_EQ(speakers::decode(record.voice).size(), opened->dim()) << record.text;
        }
    }
}

TEST_F(LongCommands, ImportedMp3IsReadFromATemporaryCopyThatIsGoneAfterSuccessFailureAndCancel) {
    fs::create_directories(dir / "library");
    testing_support::write_wav(dir / "call.wav", speech().import);
    // Converts to 44.1 kHz stereo, a format that cannot be read in place, so the command has to
    // make its converted copy. If ffmpeg is missing or fails, the test stops here.
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -i '" + (dir / "call.wav").string() + "' -ar 44100 -ac 2 '" +
                           (dir / "call.mp3").string() + "'")
                              .c_str()),
              0);
    const std::string id = testing_support::add_meeting(store(), {});
    ASSERT_TRUE(store().attach_audio_file(id, dir / "call.mp3", 1000));
    // The copy lies beside the original and takes its stem: call.mp3 gives call.transcribe.wav.
    const fs::path copy = folder(id) / "audio" / "call.transcribe.wav";

    // Atomic because the handler counts while the test's own thread is still inside
    // transcribe_meeting.
    std::atomic<int> requests_with_copy = 0;
    server.reply_with("/audio/transcriptions", [&](const fake_openrouter::Request& request) {
        if (fs::exists(copy)) ++requests_with_copy;
        return recognised(request);
    });
    auto result = commands::transcribe_meeting(state, id, quick_options());
    ASSERT_TRUE(result) << result.error();
    // Shows that the copy existed while chunks were being sent. Without this, its absence
    // afterwards would prove nothing.
    EXPECT_GT(requests_with_copy, 0);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(result->voices, 2u) << result->note;
    EXPECT_EQ(result->voices_error, std::nullopt);
    EXPECT_TRUE(store().get(id)->voices);

    // Every chunk failing fails the command, and the copy goes all the same.
    const std::string note = read(id, "note.md");
    // Replaces the reply for this path. With every request answered 500 no chunk succeeds, so the
    // command returns an error, whereas a single failed chunk would only leave a placeholder.
    server.reply_with("/audio/transcriptions", [&](const fake_openrouter::Request&) {
        EXPECT_TRUE(fs::exists(copy));
        return Reply::json(500, R"({"error":{"message":"boom"}})");
    });
    auto failed = commands::transcribe_meeting(state, id, quick_options());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "OpenRouter ответил 500: boom");
    // The note of the successful run is still there, so a failed run writes nothing over it.
    EXPECT_EQ(read(id, "note.md"), note);
    EXPECT_FALSE(fs::exists(copy));

    // So does a cancellation.
    // Only the first request cancels: the other chunks of this run may still reach the server
    // after the second run has taken the slot, and must not cancel that one.
    std::atomic<bool> cancel_sent{false};
    server.reply_with("/audio/transcriptions", [&](const fake_openrouter::Request&) {
        if (!cancel_sent.exchange(true)) state.cancel(id);
        Reply slow = Reply::json(200, fake_openrouter::stt_reply({}));
        // Holding the reply back for a second makes the cancellation arrive while the request is
        // still waiting, so the run cannot finish first.
        slow.head_delay = milliseconds(1000);
        return slow;
    });
    auto cancelled = commands::transcribe_meeting(state, id, quick_options());
    EXPECT_EQ(cancelled, std::unexpected(std::string("Расшифровка отменена")));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(state.job_running(id));
    EXPECT_EQ(audio_files(id), (std::vector<std::string>{"call.mp3"}));
}

TEST_F(LongCommands, SixteenKilohertzMonoImportIsReadInPlace) {
    fs::create_directories(dir / "library");
    testing_support::write_wav(dir / "take.wav", speech().import);
    const std::string id = testing_support::add_meeting(store(), {});
    ASSERT_TRUE(store().attach_audio_file(id, dir / "take.wav", 1000));
    // Looks into the audio folder during the requests, because a copy that was made and then
    // removed would not show afterwards.
    server.reply_with("/audio/transcriptions", [&](const fake_openrouter::Request& request) {
        EXPECT_EQ(audio_files(id), (std::vector<std::string>{"take.wav"}));
        return recognised(request);
    });
    auto result = commands::transcribe_meeting(state, id, quick_options());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(audio_files(id), (std::vector<std::string>{"take.wav"}));
    EXPECT_EQ(result->voices, 2u);
}

TEST_F(LongCommands, CancellingDuringRecognitionOrTheVoiceStepChangesNothing) {
    const std::string id = recorded_meeting();
    earlier_transcription(id);
    // Snapshots of the raw files, so the checks at the end compare bytes and would notice even a
    // changed timestamp.
    const std::string note = read(id, "note.md"), meeting = read(id, "meeting.json"), voices = read(id, "voices.json");

    // Only the first request cancels: the other chunks of this run may still reach the server
    // after the second run has taken the slot, and must not cancel that one.
    std::atomic<bool> cancel_sent{false};
    server.reply_with("/audio/transcriptions", [&](const fake_openrouter::Request&) {
        if (!cancel_sent.exchange(true)) state.cancel(id);
        Reply slow = Reply::json(200, fake_openrouter::stt_reply({}));
        slow.head_delay = milliseconds(1000);
        return slow;
    });
    EXPECT_EQ(commands::transcribe_meeting(state, id, quick_options()),
              std::unexpected(std::string("Расшифровка отменена")));

    server.reply_with("/audio/transcriptions", recognised);
    // Recognition succeeds this time, and the run is cancelled from inside the first event of the
    // voice step. The hook searches the payload as text, so it depends on the JSON being compact.
    state.recording_host().on_emit = [&](const testing_support::Emitted& e) {
        if (e.payload.contains(R"("stage":"voices")")) state.cancel(id);
    };
    EXPECT_EQ(commands::transcribe_meeting(state, id, quick_options()),
              std::unexpected(std::string("Расшифровка отменена")));
    // The events of both runs are in this list; the last one belongs to the second.
    auto progress = progress_of(state.recording_host().events());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().stage, "voices");
    EXPECT_EQ(progress.back().done, 0u);  // cancelled before the first segment

    EXPECT_EQ(read(id, "note.md"), note);
    EXPECT_EQ(read(id, "meeting.json"), meeting);
    EXPECT_EQ(read(id, "voices.json"), voices);
    EXPECT_FALSE(state.job_running(id));
}

TEST_F(LongCommands, FailedChunksBecomePlaceholders) {
    const std::string id = recorded_meeting();
    // Chunks may be requested concurrently, and exactly one of them has to claim the failing slot.
    std::mutex mutex;
    std::string failing;  // the audio of the first chunk asked for fails both times
    server.reply_with("/audio/transcriptions", [&](const fake_openrouter::Request& request) {
        const std::string audio = nlohmann::json::parse(request.body)["input_audio"]["data"];
        {
            std::lock_guard lock(mutex);
            if (failing.empty()) failing = audio;
            // The chunk is recognised by its audio, so its retry gets the same 502 and it fails
            // for good, while the others are answered normally.
            if (audio == failing) return Reply::json(502, R"({"error":{"message":"upstream"}})");
        }
        return recognised(request);
    });
    auto result = commands::transcribe_meeting(state, id, quick_options());
    ASSERT_TRUE(result) << result.error();
    // One lost chunk does not fail the command: the result carries the count and the last error,
    // and the note marks the gap.
    EXPECT_EQ(result->failed, 1u);
    EXPECT_EQ(result->last_error, "OpenRouter ответил 502: upstream");
    EXPECT_TRUE(result->note.contains(transcribe::placeholder_text)) << result->note;
}

TEST_F(LongCommands, NoSpeechGivesTheFixedSentenceAndTheEarlierVoicesGo) {
    fs::create_directories(dir / "library");
    const std::string id = testing_support::add_meeting(store(), {});
    // Five seconds of zero samples on each track.
    testing_support::write_wav(folder(id) / "audio" / "me.wav", std::vector<std::int16_t>(16000 * 5));
    testing_support::write_wav(folder(id) / "audio" / "others.wav", std::vector<std::int16_t>(16000 * 5));
    store().set_recording(id, false, {{"me.wav", Speaker::me(), 0}, {"others.wav", Speaker::others(), 0}});
    earlier_transcription(id);

    auto result = commands::transcribe_meeting(state, id, quick_options());
    ASSERT_TRUE(result) << result.error();
    // Silence is a success and not an error: nothing failed, and the note gets a fixed sentence.
    EXPECT_EQ(strict_json::compact(commands::to_json(*result)),
              R"({"note":"## Расшифровка\n\nРечи в записи не нашлось.\n","failed":0,"last_error":null,"voices":0,"voices_error":null})");
    auto progress = progress_of(state.recording_host().events());
    // Only the opening event arrives, with a total of 0. There are no chunks to report and the
    // voice step does not report at all.
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].stage, "speech");
    EXPECT_EQ(progress[0].total, 0u);
    EXPECT_TRUE(server.requests("/audio/transcriptions").empty());
    // The old voices would bring the old transcript back on regrouping.
    EXPECT_FALSE(fs::exists(folder(id) / "voices.json"));
    EXPECT_FALSE(store().get(id)->voices);
    EXPECT_EQ(commands::regroup_speakers(state, id, std::nullopt), std::unexpected(std::string(commands::no_voices_text)));
}

TEST_F(LongCommands, MissingVoiceModelKeepsTheTrackSpeakers) {
    // A second state over the same library but with a model path that does not exist. Files are
    // still prepared and inspected through the fixture's own store.
    testing_support::LongState no_model(dir / "library", server.base(), dir / "missing.onnx");
    const std::string id = recorded_meeting();
    earlier_transcription(id);
    auto result = commands::transcribe_meeting(no_model, id, quick_options());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->voices, 0u);
    const extractor::Error missing{extractor::Error::Kind::NotFound, (dir / "missing.onnx").string()};
    // The missing model is reported beside a successful result, so the transcript itself is not
    // lost.
    EXPECT_EQ(result->voices_error, missing.text());
    EXPECT_TRUE(result->note.contains(" Собеседники:** ")) << result->note;
    EXPECT_FALSE(result->note.contains("Спикер"));
    // The earlier transcription had left a voices.json. It has to go, or regrouping would rebuild
    // the note from the old text.
    EXPECT_FALSE(fs::exists(folder(id) / "voices.json"));
}

TEST_F(LongCommands, RefusalsBeforeAnyWork) {
    const std::string id = recorded_meeting();
    state.recording_id = id;
    EXPECT_EQ(commands::transcribe_meeting(state, id), std::unexpected(std::string("Сначала останови запись")));
    // Cleared so that the next refusal comes from the running job and not from the recording.
    state.recording_id.clear();

    // Takes the meeting's only job slot and holds it for as long as the guard lives.
    auto job = state.start_job(id);
    ASSERT_TRUE(job);
    EXPECT_EQ(commands::transcribe_meeting(state, id),
              std::unexpected(std::string("Над этой записью уже идёт работа — дождись её или отмени")));
    // Frees the slot, which the last checks of this test rely on.
    job->guard.reset();

    const std::string silent = testing_support::add_meeting(store(), {});
    EXPECT_EQ(commands::transcribe_meeting(state, silent),
              std::unexpected(std::string("В этой встрече нет звука — запиши встречу или добавь аудиофайл")));
    EXPECT_EQ(commands::transcribe_meeting(state, "20990101-000000"),
              std::unexpected(meetings::Error{meetings::Error::NotFound{"20990101-000000"}}.text()));
    // The record names a file that is not in the folder. The wording is left open and only a
    // non-empty message is required.
    store().set_recording(silent, false, {{"gone.mp3", Speaker::unknown(), 0}});
    auto missing = commands::transcribe_meeting(state, silent);
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().empty());
    // Each refusal came before the first request, and those that had taken the job slot gave it
    // back.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(state.job_running(id));
    EXPECT_FALSE(state.job_running(silent));
}

// --- AI note commands

std::vector<std::string> answer_pieces(const std::vector<testing_support::Emitted>& events, std::string_view id) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e.event != "hudlo://answer") continue;
        auto j = nlohmann::ordered_json::parse(e.payload);
        // 15 is the length of {"meeting_id":" and the comparison with the raw payload pins that
        // key to first place, which looking it up in the parsed object would not.
        EXPECT_EQ(e.payload.substr(0, 15), R"({"meeting_id":")");
        EXPECT_EQ(j["meeting_id"], id);
        out.push_back(j["text"]);
    }
    return out;
}

// Turns the pieces into a chat stream and ends it with an empty chunk that carries the finish
// reason "stop". gap is passed on to Reply::events to slow the stream down.
Reply streamed(const std::vector<std::string>& pieces, milliseconds gap = milliseconds(0)) {
    std::vector<std::string> lines;
    for (const auto& p : pieces) lines.push_back(fake_openrouter::chat_chunk(p));
    lines.push_back(fake_openrouter::chat_chunk("", "stop"));
    return Reply::events(lines, gap);
}

class RunCommand : public LongCommands {
protected:
    std::string meeting_with_note(std::string_view note) {
        fs::create_directories(dir / "library");
        std::string id = testing_support::add_meeting(store(), {});
        // EXPECT and not ASSERT, because the helper returns a value.
        EXPECT_TRUE(store().save_note(id, note));
        return id;
    }
};

TEST_F(RunCommand, SummaryStreamsItsPiecesAndReplacesItsSectionInPlace) {
    const std::string id =
        meeting_with_note("## Расшифровка\n\n**00:00:01 Я:** привет\n\n## Конспект\n\nстарое\n\n## Задачи\n\n- [ ] t\n");
    // The pieces break in the middle of a word, open with a top-level heading and leave a code
    // fence unclosed, so both joining and tidying are put to work.
    server.reply("/chat/completions", streamed({"# Итоги\n", "Дого", "ворились.\n```\nкод"}));
    auto result = commands::run_command(state, id, ai::Command::summary());
    ASSERT_TRUE(result) << result.error();
    // The events carry the pieces just as they were received; the tidying shows only in the saved
    // note.
    EXPECT_EQ(answer_pieces(state.recording_host().events(), id),
              (std::vector<std::string>{"# Итоги\n", "Дого", "ворились.\n```\nкод"}));
    // "# Итоги" has become "### Итоги", so it sits below the section's own heading, and the open
    // fence is closed. Otherwise the fence would swallow the tasks section that follows.
    const std::string note =
        "## Расшифровка\n\n**00:00:01 Я:** привет\n\n## Конспект\n\n### Итоги\nДоговорились.\n```\nкод\n```\n\n"
        "## Задачи\n\n- [ ] t\n";
    EXPECT_EQ(strict_json::compact(commands::to_json(*result)),
              R"({"note":)" + nlohmann::json(note).dump() + R"(,"heading":"Конспект"})");
    EXPECT_EQ(read(id, "note.md"), note);

    auto requests = server.requests("/chat/completions");
    ASSERT_EQ(requests.size(), 1u);
    auto body = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(body["model"], "openai/gpt-4o-mini");
    // The expected prompt is prepared from the note without its old summary, so the model is not
    // shown the text it is about to replace.
    auto prepared = ai::prepare(ai::Command::summary(), "## Расшифровка\n\n**00:00:01 Я:** привет\n\n## Задачи\n\n- [ ] t\n");
    EXPECT_EQ(body["messages"][0]["content"], prepared->system);
    EXPECT_EQ(body["messages"][1]["content"], prepared->user);
    EXPECT_FALSE(requests[0].body.contains("старое"));
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-or-v1-test");
}

TEST_F(RunCommand, CancelWhileStreamingLeavesTheNoteAndACancelAfterTheAnswerChangesNothing) {
    const std::string id = meeting_with_note("## Расшифровка\n\nтекст\n");
    const std::string note = read(id, "note.md");
    // The 300 ms between pieces give the cancellation, sent on the first one, time to take effect
    // before the second.
    server.reply("/chat/completions", streamed({"раз", "два", "три"}, milliseconds(300)));
    state.recording_host().on_emit = [&](const testing_support::Emitted& e) {
        if (e.event == "hudlo://answer") state.cancel(id);
    };
    EXPECT_EQ(commands::run_command(state, id, ai::Command::review()), std::unexpected(std::string("Отменено")));
    EXPECT_EQ(answer_pieces(state.recording_host().events(), id), (std::vector<std::string>{"раз"}));
    EXPECT_EQ(read(id, "note.md"), note);
    EXPECT_FALSE(state.job_running(id));

    // The store is taken a second time only once the answer is complete.
    state.recording_host().on_emit = nullptr;
    server.reply("/chat/completions", streamed({"ответ"}));
    const std::size_t before = state.store_calls();
    // Cancels at the command's second access to the store: with 5 calls made before, the hook
    // fires on call 7. By then the answer is complete, so the cancellation comes too late and the
    // note is saved.
    state.on_store = [&](std::size_t call) {
        if (call == before + 2) state.cancel(id);
    };
    auto done = commands::run_command(state, id, ai::Command::review());
    ASSERT_TRUE(done) << done.error();
    // The note had no such section, so it is added at the end and the transcript stays untouched.
    EXPECT_EQ(done->note, "## Расшифровка\n\nтекст\n\n## Ревью\n\nответ\n");
}

TEST_F(RunCommand, RequestsRefusedBeforeAnythingIsSent) {
    const std::string id = meeting_with_note("## Конспект\n\nкратко\n");
    // The heading comes from the first line of the request. Leading spaces and lower case do not
    // stop it from matching the transcript's own heading, which the answer would then replace.
    auto transcript_named = commands::run_command(state, id, ai::Command::custom("  расшифровка\nперепиши"));
    EXPECT_EQ(transcript_named, std::unexpected(std::string("Так называется расшифровка — сформулируй просьбу иначе")));
    EXPECT_EQ(commands::run_command(state, id, ai::Command::custom(" \n ")),
              std::unexpected(std::string("Напиши, что сделать")));
    // The note holds a summary but no transcript, and a summary can only be made from a
    // transcript.
    EXPECT_EQ(commands::run_command(state, id, ai::Command::summary()),
              std::unexpected(std::string("Сначала расшифруй запись")));
    // The meeting is read before the heading is made.
    EXPECT_EQ(commands::run_command(state, "20990101-000000", ai::Command::custom(" ")),
              std::unexpected(meetings::Error{meetings::Error::NotFound{"20990101-000000"}}.text()));
    auto job = state.start_job(id);
    EXPECT_EQ(commands::run_command(state, id, ai::Command::tasks()),
              std::unexpected(std::string("Над этой записью уже идёт работа — дождись её или отмени")));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(read(id, "note.md"), "## Конспект\n\nкратко\n");

    // The tasks work from the summary.
    job->guard.reset();
    // An error reply is enough here: getting it proves that the tasks command accepted a note with
    // only a summary and went on to the service.
    server.reply("/chat/completions", Reply::json(500, R"({"error":{"message":"boom"}})"));
    EXPECT_EQ(commands::run_command(state, id, ai::Command::tasks()),
              std::unexpected(std::string("OpenRouter ответил 500: boom")));
    // Exactly one request, so a 500 is not retried for note commands.
    EXPECT_EQ(server.requests("/chat/completions").size(), 1u);
}

}  // namespace
