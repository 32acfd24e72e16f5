// Import and playback with files made by ffmpeg and by the WAV encoder.
#include <optional>
#include <thread>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "audio/decode.hpp"
#include "audio/pcm.hpp"
#include "base/strict_json.hpp"
#include "base/text.hpp"
#include "core/commands/media.hpp"
#include "support/fake_capture.hpp"
#include "support/fake_host.hpp"
#include "support/pulse_server.hpp"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing_support::App;
using testing_support::TempDir;
using testing_support::write_file;

// Drives the import, library-move and playback commands through App, which runs a command by name
// with JSON arguments and returns an ok flag and JSON text. Tests make source files in a TempDir
// with ffmpeg or write_wav, then compare the reply with the library on disk and with what other
// commands report. Where a named command cannot do the job, commands::add_audio is called directly
// on app.state: for a name that is not UTF-8, from a second thread, and from inside a host
// callback. A failed command's reply is itself a JSON string, so expected error texts go through
// json_string.
std::string json_string(std::string_view text) { return strict_json::compact(nlohmann::ordered_json(text)); }
std::string path_args(const fs::path& path) {
    // JSON text must be UTF-8, so the raw path bytes are converted lossily. An ordinary name
    // survives unchanged, while one with bytes such as \xff turns into a different path.
    return strict_json::compact(nlohmann::ordered_json{{"path", text::lossy_utf8(path.native())}});
}
// The id is pasted in unescaped, so it must hold no quote or backslash. The doubled braces are
// fmt's escape for literal ones.
std::string id_args(std::string_view id) { return fmt::format(R"({{"id":"{}"}})", id); }

void ffmpeg(const std::string& source, const fs::path& out) {
    // A fatal assertion leaves only this helper, not the calling test, which goes on to its next
    // line.
    ASSERT_EQ(testing_support::run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source,
                                            out.string()}),
              0)
        << out;
}

void write_wav(const fs::path& path, std::size_t samples) {
    std::vector<std::int16_t> pcm(samples);
    // A sawtooth that repeats every 64 samples and runs from -9600 to 63 * 300 - 9600 = 9300, so
    // the cast to 16 bits loses nothing.
    for (std::size_t i = 0; i < samples; ++i) pcm[i] = static_cast<std::int16_t>((i % 64) * 300 - 9600);
    auto bytes = pcm::encode_wav(pcm);
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

std::size_t meetings_on_disk(const App& app) {
    std::error_code ec;
    // directory_iterator throws on a missing folder, so a library that was not created yet is
    // answered here as 0.
    if (!fs::exists(app.library(), ec)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(app.library()), fs::directory_iterator()));
}

// ---- add_audio ---------------------------------------------------------------------------------

TEST(Import, AFileBecomesAMeetingTitledByItsStemWithTheCopiedFile) {
    App app;
    TempDir files;
    // The source rate is 44100, while lengths below count 16 samples per millisecond, so the
    // decoder has to resample.
    ffmpeg("sine=frequency=440:duration=1.5:sample_rate=44100", files / "call.mp3");
    auto imported = app("add_audio", path_args(files / "call.mp3"));
    ASSERT_TRUE(imported.ok) << imported.json;
    auto meeting = nlohmann::json::parse(imported.json);
    EXPECT_EQ(meeting["title"], "call");
    // The expected length comes from the decoder, because MP3 coding can pad the sound and 1500 ms
    // need not come out exactly. The 60 ms tolerance below keeps the decoder's own answer honest.
    const auto decoded = decode::decode_file(files / "call.mp3").value().size() / 16;
    EXPECT_EQ(meeting["audio"], nlohmann::json::parse(fmt::format(
                                    R"([{{"file":"call.mp3","speaker":{{"kind":"unknown"}},"duration_ms":{}}}])", decoded)));
    EXPECT_NEAR(static_cast<double>(decoded), 1500.0, 60.0);
    // Equal bytes show that the import copies the file rather than encoding it again.
    EXPECT_EQ(testing_support::read_file(app.library() / meeting["id"].get<std::string>() / "audio" / "call.mp3"),
              testing_support::read_file(files / "call.mp3"));
    EXPECT_EQ(meeting, nlohmann::json::parse(app("list_meetings").json)[0]);
}

TEST(Import, TitlesAndLengthsOfTheEdgeCases) {
    App app;
    TempDir files;
    write_wav(files / "47.wav", 47);
    auto short_one = app("add_audio", path_args(files / "47.wav"));
    ASSERT_TRUE(short_one.ok) << short_one.json;
    // 47 / 16 is about 2.9: integer division gives 2, where rounding to the nearest would give 3.
    EXPECT_EQ(nlohmann::json::parse(short_one.json)["audio"][0]["duration_ms"], 2) << "47 samples round down";

    // The bytes 0xff and 0xfe never occur in UTF-8, so this stem has no readable text and the
    // title falls back to a fixed word.
    write_wav(files / "\xff\xfe.wav", 1600);
    auto foreign = app("add_audio", path_args(files / "\xff\xfe.wav"));
    // The page cannot name a file that is not UTF-8 through JSON; the command's own reader can.
    auto direct = commands::add_audio(*app.state, (files / "\xff\xfe.wav").string());
    ASSERT_TRUE(direct.has_value()) << direct.error();
    EXPECT_EQ((*direct)["title"], "Аудио");
    EXPECT_FALSE(foreign.ok) << "the lossy name names no file";
    EXPECT_EQ(commands::import_title("/x/.wav"), ".wav") << "a dot file is its own stem";
    EXPECT_EQ(commands::import_title("/x/"), "Аудио");

    // Two imports have succeeded by now, so the refusal is checked against this count and not
    // against zero.
    const auto before = meetings_on_disk(app);
    // A stem of three spaces gets no fallback title: it is refused as empty, and no meeting folder
    // may stay behind.
    write_wav(files / "   .wav", 1600);
    EXPECT_EQ(app("add_audio", path_args(files / "   .wav")).json, json_string("название не может быть пустым"));
    EXPECT_EQ(meetings_on_disk(app), before);
}

TEST(Import, AFileTheDecoderRefusesCreatesNothing) {
    App app;
    TempDir files;
    // The extension promises sound but the content is text, so the refusal has to come from
    // decoding.
    write_file(files / "notes.mp3", "это не звук, а текст");
    auto refused = app("add_audio", path_args(files / "notes.mp3"));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json, json_string(decode::decode_file(files / "notes.mp3").error().text()));
    auto missing = app("add_audio", path_args(files / "nothing.mp3"));
    EXPECT_FALSE(missing.ok);
    // Stricter than an empty list: after two failed imports not even the library folder exists.
    EXPECT_FALSE(fs::exists(app.library()));
}

// ---- an import and a library move --------------------------------------------------------------

// The import reads a FIFO: it stays in its first step until the test lets the file end.
TEST(ImportAndMove, AMoveIsRefusedWhileAnImportRuns) {
    App app;
    TempDir files, target;
    ASSERT_EQ(::mkfifo((files / "call.wav").c_str(), 0600), 0);
    // Written by the import thread and read here only after join(), which orders the two accesses.
    std::optional<commands::Result> imported;
    std::thread import([&] { imported = commands::add_audio(*app.state, (files / "call.wav").string()); });
    // Opening the writing end waits until the import has opened the file.
    const int writer = ::open((files / "call.wav").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // The writer is open but has sent nothing, so the import is still waiting for data and the
    // move surely overlaps it. Closing the writer gives the import its end of file.
    auto refused = app("set_storage_dir", path_args(target / "lib"));
    ::close(writer);
    import.join();
    EXPECT_EQ(refused.json, json_string(commands::kImportRunningText));
    // The refusal comes before the target folder is created.
    EXPECT_FALSE(fs::exists(target / "lib"));
    EXPECT_EQ(app.state->store()->root(), app.library());
    ASSERT_TRUE(imported.has_value());
    EXPECT_FALSE(imported->has_value()) << "an empty stream is no sound";

    EXPECT_TRUE(app("set_storage_dir", path_args(target / "lib")).ok) << "free again once the import ended";
}

TEST(ImportAndMove, AnImportIsRefusedWhileTheLibraryMoves) {
    App app;
    TempDir files, target;
    write_wav(files / "call.wav", 16000);
    std::optional<commands::Result> during;
    // The move's last step, with the new store already in place.
    app.host.on_allow([&](const fs::path&) { during = commands::add_audio(*app.state, (files / "call.wav").string()); });
    ASSERT_TRUE(app("set_storage_dir", path_args(target / "lib")).ok);
    // Proves that the callback ran at all; the dereference below needs a value.
    ASSERT_TRUE(during.has_value());
    EXPECT_EQ(*during, std::unexpected(std::string(commands::kMovingText)));
    EXPECT_TRUE(nlohmann::json::parse(app("list_meetings").json).empty());
    EXPECT_FALSE(fs::exists(app.library())) << "no meeting left in the old folder either";
    EXPECT_TRUE(app("add_audio", path_args(files / "call.wav")).ok) << "allowed again once the move is over";
}

// ---- playback ----------------------------------------------------------------------------------

TEST(Playback, OffersOnlyTheTracksOnDiskWithTheStoredLengthAndReusesThePeaks) {
    App app;
    auto store = app.state->store();
    auto id = store->create("Встреча", datetime::now()).value().id;
    write_wav(store->audio_path(id, "me.wav").value(), 16 * 1200);
    write_wav(store->audio_path(id, "others.wav").value(), 16 * 2500);
    ASSERT_TRUE(store->set_recording(id, false, {{"me.wav", transcript::Speaker::me(), 1200},
                                                 {"others.wav", transcript::Speaker::others(), 2500}}));
    // Removed after its length was stored: the track drops out of the reply, but duration_ms stays
    // at the stored 2500 instead of falling to the 1200 of me.wav.
    fs::remove(store->audio_path(id, "others.wav").value());

    auto played = app("playback", id_args(id));
    ASSERT_TRUE(played.ok) << played.json;
    const auto me = (app.library() / id / "audio" / "me.wav").string();
    // Compared as raw text because parsing would lose the key order. The closing bracket right
    // after the first track also shows that it is the only one.
    EXPECT_THAT(played.json, testing::StartsWith(fmt::format(
                                 R"({{"tracks":[{{"path":"{}","speaker":{{"kind":"me"}}}}],"duration_ms":2500,"peaks":[)", me)));
    auto view = nlohmann::json::parse(played.json);
    EXPECT_EQ(view["peaks"].size(), 1600u);
    EXPECT_TRUE(me.starts_with(app.library().string())) << "below the root that start-up allowed";
    EXPECT_EQ(app.host.allowed(), std::vector<fs::path>{app.library()});

    // The peaks come from peaks.json from now on: a changed track file is not read again.
    const auto cache = app.library() / id / "peaks.json";
    ASSERT_TRUE(fs::exists(cache));
    // One millisecond of sound replaces 1200, so peaks computed afresh would change the reply.
    write_wav(me, 16);
    EXPECT_EQ(app("playback", id_args(id)).json, played.json);
    // Values in peaks.json's own short form.
    EXPECT_THAT(played.json, HasSubstr(strict_json::compact(nlohmann::ordered_json(view["peaks"][0].get<double>()))));

    fs::remove(me);
    // Cached peaks do not help once no track is left on disk.
    EXPECT_EQ(app("playback", id_args(id)).json, json_string(commands::kNoAudioFilesText));
    EXPECT_EQ(app("playback", id_args("20990101-000000")).json, json_string("встреча «20990101-000000» не найдена"));
}

TEST(Playback, RefusedOnlyForTheMeetingBeingRecorded) {
    App app;
    auto store = app.state->store();
    auto recording = store->create("Идёт", datetime::now()).value().id;
    auto other = store->create("Прошлая", datetime::now()).value().id;
    write_wav(store->audio_path(other, "me.wav").value(), 16 * 100);
    // An interrupted recording: its track is stored with length 0.
    ASSERT_TRUE(store->set_recording(other, false, {{"me.wav", transcript::Speaker::me(), 0}}));

    {
        // app.state is shared with the commands, so the recording is put in place under its lock.
        std::lock_guard lock(app.state->recording_lock);
        app.state->recording = testing_support::pretend_recording(recording);
    }
    EXPECT_EQ(app("playback", id_args(recording)).json, json_string(commands::kStillRecordingText));
    auto played = app("playback", id_args(other));
    ASSERT_TRUE(played.ok) << played.json;
    // The stored 0 is reported as it is, although the file holds 1600 samples, or 100 ms.
    EXPECT_EQ(nlohmann::json::parse(played.json)["duration_ms"], 0);
    // The session is stopped as an rvalue, which uses it up; reset() then clears the rest before
    // App is destroyed.
    std::move(app.state->recording->session).stop();
    app.state->recording.reset();
}

}  // namespace
