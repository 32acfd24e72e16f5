// The long commands end to end through hudlo_driver (the real dispatcher and application
// state) against the fake service on 127.0.0.1, with espeak-ng speech.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/datetime.hpp"
#include "core/meetings.hpp"
#include "support/driver_process.hpp"
#include "support/fake_openrouter.hpp"
#include "support/long_state.hpp"
#include "support/temp_dir.hpp"

// Runs the driver program as a child process and checks the JSON lines it writes, the files it
// leaves in a meeting folder and the chat requests it makes. Driver owns the pipes and cuts the
// output into lines. The fixture points the child at a fake server and temporary folders, and
// opens its own store on the same meetings folder to prepare and inspect data. A test sets the
// server's replies, starts a driver, stores a key, then sends numbered commands and reads up to
// the matching reply. Speech replies are computed from the sound the driver uploads, so
// transcripts follow the real audio.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using fake_openrouter::Reply;
using json = nlohmann::ordered_json;
using std::chrono::milliseconds;
using testing_support::TempDir;
using transcript::Speaker;

// --- The driver as a child process: requests in, replies and events out, one JSON per line,
// each reply also kept as written (for byte-for-byte checks) and parsed with its key order.

class Driver {
public:
    explicit Driver(const std::vector<std::string>& args) {
        int in[2], out[2];
        // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited
        // in[1], it would hold its own standard input open and never see the end of it. The dup2
        // copies on 0 and 1 do not carry the flag, so they survive.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::string program = testing_support::driver_program().string();
        // These pointers borrow from program and args, which both have to live until posix_spawn
        // returns.
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // posix_spawn returns an error number and may leave the pid unspecified, so -1 is put back
        // to keep the destructor from waiting on it.
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The child's ends must be closed here: with out[1] still open in the parent, read would
        // never report end of file after the child exits.
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Driver() {
        // This close comes before the wait because it is what tells the driver to end; the other
        // way round waitpid would block forever. The reading end stays open until the child is
        // gone, so its last lines do not hit a broken pipe.
        if (to_ >= 0) close(to_);
        if (pid_ > 0) {
            // Standard input closed: the driver waits for its calls, then ends.
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (from_ >= 0) close(from_);
    }

    void send(const json& request) {
        const std::string line = request.dump() + "\n";
        // A short write counts as a failure. ASSERT_EQ returns from send alone, so the caller
        // still goes on after it.
        ASSERT_EQ(write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    // The next line, or null after 60 s.
    json next() {
        for (;;) {
            // One read can bring several lines or part of one, so a complete line already in the
            // buffer is served before the pipe is touched again.
            const auto lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                const std::string line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                // The raw text is kept in step with the parsed result, so until_reply can take
                // lines_.back() as the line it has just been given.
                lines_.push_back(line);
                return json::parse(line);
            }
            pollfd p{from_, POLLIN, 0};
            // The limit applies to each wait for bytes and starts again after every chunk.
            if (poll(&p, 1, 60000) <= 0) return nullptr;
            char chunk[65536];
            const ssize_t n = read(from_, chunk, sizeof chunk);
            // Zero means the child closed its output; that and a read error both end as null, like
            // the timeout.
            if (n <= 0) return nullptr;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Lines up to the reply to `id`: the events before it, and the reply's line as written.
    struct Exchange {
        std::vector<json> events;
        json reply;
        std::string reply_line;
    };
    Exchange until_reply(int id, const std::function<void(const json&)>& on_event = {}) {
        Exchange out;
        for (json line = next(); !line.is_null(); line = next()) {
            if (line.contains("event")) {
                // The callback runs before the event is stored and may send another request, which
                // is how a command gets cancelled while it is streaming.
                if (on_event) on_event(line);
                out.events.push_back(line);
                continue;
            }
            // A reply to a different id is dropped, not kept for later. Waiting for 3 can thus
            // swallow the reply to 4, and a later wait for 4 would time out.
            if (line["id"] == id) {
                out.reply = line;
                out.reply_line = lines_.back();
                return out;
            }
        }
        // The returned reply stays null, so a caller's check of reply["ok"] fails too instead of
        // throwing.
        ADD_FAILURE() << "no reply to " << id;
        return out;
    }

    Exchange call(int id, std::string_view cmd, json args) {
        // This blocks until the reply is in. A test that must act while a command runs uses send
        // and until_reply separately.
        send({{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
        return until_reply(id);
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    // Bytes read beyond the last line handed out, possibly an unfinished line.
    std::string buffer_;
    std::vector<std::string> lines_;
};

// --- The fake speech service: one segment per stretch of sound in the chunk.

std::vector<std::tuple<double, double, std::string>> stretches(const fake_openrouter::Request& request) {
    // Measures loudness in frames of 160 samples, which is 10 ms at 16 kHz, so a frame number
    // divided by 100 is a time in seconds.
    auto body = json::parse(request.body);
    auto wav = base64::decode(body["input_audio"]["data"].get<std::string>());
    std::vector<std::tuple<double, double, std::string>> out;
    // 44 bytes is the size of a plain PCM WAV header. Undecodable or shorter input gives no
    // segments rather than an error.
    if (!wav || wav->size() < 44) return out;
    std::vector<std::int16_t> samples((wav->size() - 44) / 2);
    std::memcpy(samples.data(), wav->data() + 44, samples.size() * 2);
    std::optional<std::size_t> start;
    std::size_t last = 0;
    auto close_stretch = [&] {
        // Both end frames belong to the stretch, hence the + 1, and anything under 20 frames (0.2
        // s) is dropped. With start 100 and last 219 the length is 120 frames: the segment runs
        // from 1.0 to 2.2 and reads "фраза 12".
        if (start && last + 1 - *start >= 20)
            out.emplace_back(*start / 100.0, (last + 1) / 100.0, fmt::format("фраза {}", (last + 1 - *start) / 10));
        start.reset();
    };
    for (std::size_t f = 0; f < samples.size() / 160; ++f) {
        double energy = 0;
        for (std::size_t i = 0; i < 160; ++i) energy += std::pow(samples[f * 160 + i], 2);
        // A root mean square below 200 counts as silence. Such a frame leaves last alone, so f -
        // last measures the pause.
        if (std::sqrt(energy / 160) < 200) continue;
        // Short pauses inside a phrase are bridged: after sound in frame 100, sound in frame 140
        // continues the stretch and sound in frame 141 starts a new one. The check has to come
        // before last is moved.
        if (start && f - last > 40) close_stretch();
        if (!start) start = f;
        last = f;
    }
    // The final stretch has no later sound to close it.
    close_stretch();
    return out;
}

void place(std::vector<std::int16_t>& track, std::size_t at, const std::vector<std::int16_t>& speech) {
    // The resize fills the gap with zeros, which is silence. The copy then overwrites whatever was
    // at that position; it does not mix.
    if (track.size() < at + speech.size()) track.resize(at + speech.size());
    std::copy(speech.begin(), speech.end(), track.begin() + static_cast<std::ptrdiff_t>(at));
}

class DriverLongCommands : public testing::Test {
protected:
    DriverLongCommands() {
        fs::create_directories(dir / "resources" / "models");
        fs::copy_file(testing_support::source_dir() / "models" / "voices.onnx", dir / "resources" / "models" / "voices.onnx");
        fs::create_directories(dir / "data" / "meetings");
        server.reply("/key", Reply::json(200, fake_openrouter::key_reply("test", 0.0, false)));
        // The default for speech requests; a test may install another handler for the same path
        // later.
        server.reply_with("/audio/transcriptions", [](const fake_openrouter::Request& request) {
            return Reply::json(200, fake_openrouter::stt_reply(stretches(request)));
        });
    }

    Driver start() {
        // Driver is returned as a temporary, so no copy is made; a copy would close the same
        // descriptors and wait for the same child twice.
        return Driver({"--config-dir", (dir / "config").string(), "--data-dir", (dir / "data").string(),
                       "--resource-dir", (dir / "resources").string(), "--service-url", server.base(),
                       "--memory-secrets"});
    }

    // A meeting recorded by the program: the user on me.wav, two voices taking turns on others.wav.
    std::string recorded_meeting() {
        std::vector<std::int16_t> me, others;
        const std::vector<std::string> lines = {
            "Could you send me the report and the numbers by tomorrow morning?",
            "We talked about the budget yesterday, but the contract is still open.",
            "Honestly, the schedule worries me more than the release.",
            "Let us move the design review to next week and finish testing first.",
        };
        // The other voices begin at 4 s, which leaves the start of the timeline to the greeting on
        // me.wav.
        std::size_t at = 4 * 16000;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            auto voice = testing_support::speak(dir.path(), i % 2 == 0 ? "en+m3" : "en+f4", lines[i]);
            place(others, at, voice);
            // 1200 ms of silence, 16 samples each, is 120 frames: well past the 40 that stretches
            // bridges, so neighbouring lines do not merge.
            at += voice.size() + 1200 * 16;
        }
        place(me, 0, testing_support::speak(dir.path(), "en+m1", "Good morning everyone, shall we start?"));
        // One second of silence closes the track, and others is then brought to the same length.
        me.resize(at + 16000);
        others.resize(me.size());
        std::string id = testing_support::add_meeting(store, {});
        testing_support::write_wav(*store.dir(id) / "audio" / "me.wav", me);
        testing_support::write_wav(*store.dir(id) / "audio" / "others.wav", others);
        (void)store.set_recording(id, false, {{"me.wav", Speaker::me(), 0}, {"others.wav", Speaker::others(), 0}});
        return id;
    }

    // Declared first because store builds its path from it; it is also destroyed last, after the
    // server and the store.
    TempDir dir;
    fake_openrouter::Server server;
    meetings::Store store{dir / "data" / "meetings"};
};

std::vector<json> payloads(const std::vector<json>& events, std::string_view name) {
    std::vector<json> out;
    for (const auto& e : events)
        if (e["event"] == name) out.push_back(e["payload"]);
    return out;
}

TEST_F(DriverLongCommands, TranscribeRegroupAndSummariseARecordedMeeting) {
    const std::string id = recorded_meeting();
    // The answer is cut in the middle of a word, so the note can end in "Договорились." only if
    // the pieces are joined with nothing between them.
    server.reply("/chat/completions",
                 fake_openrouter::Reply::events({fake_openrouter::chat_chunk("Договори"), fake_openrouter::chat_chunk("лись."),
                                                 fake_openrouter::chat_chunk("", "stop")}));
    Driver driver = start();
    ASSERT_EQ(driver.call(1, "set_openrouter_key", {{"key", "sk-or-v1-test"}}).reply["ok"], true);

    auto transcribed = driver.call(2, "transcribe_meeting", {{"id", id}});
    ASSERT_EQ(transcribed.reply["ok"], true) << transcribed.reply_line;
    const std::string note = testing_support::read_file(*store.dir(id) / "note.md");
    // Compared as text, not as parsed JSON, so key order and spacing are checked too.
    EXPECT_EQ(transcribed.reply_line, R"({"id":2,"ok":true,"result":{"note":)" + json(note).dump() +
                                          R"(,"failed":0,"last_error":null,"voices":2,"voices_error":null}})");
    EXPECT_TRUE(note.starts_with("## Расшифровка\n\n**00:00:00 Я:** фраза")) << note;
    EXPECT_TRUE(note.contains(" Спикер 1:** ") && note.contains(" Спикер 2:** ")) << note;
    EXPECT_TRUE(fs::exists(*store.dir(id) / "voices.json"));

    auto progress = payloads(transcribed.events, "hudlo://progress");
    ASSERT_FALSE(progress.empty());
    std::vector<std::string> stages;
    std::size_t lines = 0;
    for (const auto& p : progress) {
        // ordered_json keeps the keys as they came, so begin() is the first key on the wire.
        EXPECT_EQ(p.begin().key(), "meeting_id");
        EXPECT_EQ(p["meeting_id"], id);
        // Repeats in a row collapse into one entry, while a return to an earlier stage would add a
        // third and fail the comparison below.
        if (stages.empty() || stages.back() != p["stage"]) stages.push_back(p["stage"]);
        lines += p["lines"].size();
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"speech", "voices"}));
    // One greeting plus four lines makes five; a long pause inside a line may split it and add
    // more.
    EXPECT_GE(lines, 5u);
    EXPECT_EQ(progress.back()["done"], progress.back()["total"]);

    // A null count leaves the number of voices to the program, which must arrive at the very same
    // note as the transcription did.
    auto again = driver.call(3, "regroup_speakers", {{"id", id}, {"count", nullptr}});
    EXPECT_EQ(again.reply_line, R"({"id":3,"ok":true,"result":{"note":)" + json(note).dump() + R"(,"voices":2}})");
    auto one = driver.call(4, "regroup_speakers", {{"id", id}, {"count", 1}});
    ASSERT_EQ(one.reply["ok"], true);
    EXPECT_EQ(one.reply["result"]["voices"], 1);
    EXPECT_FALSE(one.reply["result"]["note"].get<std::string>().contains("Спикер 2"));

    auto summary = driver.call(5, "run_command", {{"id", id}, {"command", {{"kind", "summary"}}}});
    ASSERT_EQ(summary.reply["ok"], true) << summary.reply_line;
    std::vector<std::string> pieces;
    for (const auto& p : payloads(summary.events, "hudlo://answer")) {
        // The text is taken from the payload itself, so this line checks the other fields and the
        // key order; the texts are compared after the loop.
        EXPECT_EQ(p.dump(), json({{"meeting_id", id}, {"heading", "Конспект"}, {"text", p["text"]}}).dump());
        pieces.push_back(p["text"]);
    }
    EXPECT_EQ(pieces, (std::vector<std::string>{"Договори", "лись."}));
    EXPECT_EQ(summary.reply["result"]["heading"], "Конспект");
    EXPECT_TRUE(summary.reply["result"]["note"].get<std::string>().ends_with("\n\n## Конспект\n\nДоговорились.\n"));

    // The custom request travels as a two-item array, not as an object with "kind". It is refused
    // although the note's heading has a capital letter, so case does not matter.
    auto refused = driver.call(6, "run_command", {{"id", id}, {"command", {"custom", "расшифровка"}}});
    EXPECT_EQ(refused.reply_line, R"({"id":6,"ok":false,"error":"Так называется расшифровка — сформулируй просьбу иначе"})");
    // Still the one request of the summary: the refusal came without asking the service.
    EXPECT_EQ(server.requests("/chat/completions").size(), 1u);
}

TEST_F(DriverLongCommands, ImportedMp3AndCancellations) {
    std::vector<std::int16_t> speech;
    place(speech, 0, testing_support::speak(dir.path(), "en+m3", "We talked about the budget yesterday."));
    // A second of silence between the two voices keeps them in separate stretches.
    place(speech, speech.size() + 16000, testing_support::speak(dir.path(), "en+f4", "The contract is still open."));
    testing_support::write_wav(dir / "call.wav", speech);
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -i '" + (dir / "call.wav").string() + "' '" +
                           (dir / "call.mp3").string() + "'").c_str()), 0);
    Driver driver = start();
    ASSERT_EQ(driver.call(1, "set_openrouter_key", {{"key", "sk-or-v1-test"}}).reply["ok"], true);
    auto added = driver.call(2, "add_audio", {{"path", (dir / "call.mp3").string()}});
    ASSERT_EQ(added.reply["ok"], true) << added.reply_line;
    const std::string id = added.reply["result"]["id"];
    const fs::path copy = *store.dir(id) / "audio" / "call.transcribe.wav";

    // Cancelled while recognising: the copy goes, the note stays.
    std::atomic<bool> copy_seen = false;
    // The handler refers to local variables of this test and runs while the test is waiting. It is
    // replaced below before the next transcription.
    server.reply_with("/audio/transcriptions", [&](const fake_openrouter::Request&) {
        copy_seen = fs::exists(copy);
        Reply slow = Reply::json(200, fake_openrouter::stt_reply({}));
        // The delay holds the request open far longer than the cancellation needs.
        slow.head_delay = milliseconds(20000);
        return slow;
    });
    driver.send({{"id", 3}, {"cmd", "transcribe_meeting"}, {"args", {{"id", id}}}});
    // Without this wait the cancellation could arrive before recognition has begun, and the copy
    // would not have been looked for.
    ASSERT_TRUE(server.wait_in_flight(1));
    driver.send({{"id", 4}, {"cmd", "cancel_job"}, {"args", {{"id", id}}}});
    auto cancelled = driver.until_reply(3);
    EXPECT_EQ(cancelled.reply_line, R"({"id":3,"ok":false,"error":"Расшифровка отменена"})");
    // Shows that the copy did exist during the request, so its absence below means it was removed.
    EXPECT_TRUE(copy_seen);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(fs::exists(*store.dir(id) / "voices.json"));

    // Recognised: the other voices of the file are numbered speakers.
    server.reply_with("/audio/transcriptions", [](const fake_openrouter::Request& request) {
        return Reply::json(200, fake_openrouter::stt_reply(stretches(request)));
    });
    // The same meeting again: a cancelled job must not block the next one.
    auto done = driver.call(5, "transcribe_meeting", {{"id", id}});
    ASSERT_EQ(done.reply["ok"], true) << done.reply_line;
    EXPECT_TRUE(done.reply["result"]["note"].get<std::string>().contains(" Спикер 1:** ")) << done.reply_line;
    EXPECT_FALSE(fs::exists(copy));

    // A summary cancelled while it streams leaves the note as it was.
    const std::string note = testing_support::read_file(*store.dir(id) / "note.md");
    Reply stream = Reply::events({fake_openrouter::chat_chunk("первый")});
    // The stream stays open after its first piece, so cancelling is what ends the command.
    stream.hang = true;
    server.reply("/chat/completions", stream);
    driver.send({{"id", 6}, {"cmd", "run_command"}, {"args", {{"id", id}, {"command", {{"kind", "tasks"}}}}}});
    // The cancellation goes out from the callback, so it cannot overtake the first piece of the
    // answer.
    auto stopped = driver.until_reply(6, [&](const json& event) {
        if (event["event"] == "hudlo://answer") driver.send({{"id", 7}, {"cmd", "cancel_job"}, {"args", {{"id", id}}}});
    });
    EXPECT_EQ(stopped.reply_line, R"({"id":6,"ok":false,"error":"Отменено"})");
    EXPECT_EQ(payloads(stopped.events, "hudlo://answer").size(), 1u);
    EXPECT_EQ(testing_support::read_file(*store.dir(id) / "note.md"), note);
}

}  // namespace
