// A one-hour two-track meeting through `transcribe_meeting`: the user on me.wav, four
// espeak-ng voices taking turns on others.wav, against the fake service (a child process, so
// that its log of requests does not count in this one's memory) that
// answers every speech-to-text request after a fixed delay L with one segment per stretch of
// sound. Reports the recognition's wall time against the ideal ceil(chunks / 4) x L, the voice
// step's time against the length of the audio it embeds, the whole command's time, and the
// peak memory of the command (the process's high-water mark, reset after the tracks are made).
//
//   bench_transcribe_meeting [--minutes M] [--delay-ms L]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

#include "base/base64.hpp"
#include "support/fake_openrouter.hpp"
#include "support/long_state.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using transcript::Speaker;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The process's peak resident memory in KiB since the last reset.
long peak_kib() {
    std::ifstream status("/proc/self/status");
    // The number follows the label after some blanks and before a unit; stol skips the blanks and
    // stops at the unit. -1 means the line was not found.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

// Writing 5 to clear_refs makes the kernel set the high-water mark back to the current resident
// size. The temporary stream is destroyed at the end of the statement, so the write has reached
// the kernel before the function returns.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One segment per stretch of sound (10 ms frames above a level, gaps under 400 ms joined).
std::string recognise(const fake_openrouter::Request& request) {
    auto body = nlohmann::json::parse(request.body);
    auto wav = base64::decode(body["input_audio"]["data"].get<std::string>());
    std::vector<std::tuple<double, double, std::string>> segments;
    // Audio that does not decode, or is shorter than the 44 bytes taken as the WAV header, gets a
    // valid reply with no segments.
    if (!wav || wav->size() < 44) return fake_openrouter::stt_reply(segments);
    const std::size_t n = (wav->size() - 44) / 2;
    // Copies the two bytes out with memcpy, since the decoded buffer gives no promise of alignment
    // for 16-bit reads.
    auto sample = [&](std::size_t i) {
        std::int16_t s;
        std::memcpy(&s, wav->data() + 44 + 2 * i, 2);
        return static_cast<double>(s);
    };
    // Frame where the open stretch began, empty while there is none; `last` is the latest loud
    // frame and means something only while `start` is set.
    std::optional<std::size_t> start;
    std::size_t last = 0;
    // Ends the open stretch and drops it when it spans under 20 frames (200 ms). Frames 100 to 119
    // make 20 and give a segment from 1.00 s to 1.20 s; 100 to 118 make 19 and give none. Harmless
    // when nothing is open.
    auto close = [&] {
        if (start && last + 1 - *start >= 20) segments.emplace_back(*start / 100.0, (last + 1) / 100.0, "фраза");
        start.reset();
    };
    // 160 samples are 10 ms at 16 kHz; a partial frame at the end is ignored.
    for (std::size_t f = 0; f < n / 160; ++f) {
        double energy = 0;
        for (std::size_t i = 0; i < 160; ++i) energy += sample(f * 160 + i) * sample(f * 160 + i);
        if (std::sqrt(energy / 160) < 200) continue;
        // With the last loud frame at 100, sound at frame 140 (39 quiet frames) continues the
        // stretch, while sound at 141 (40 quiet frames, 400 ms) closes it and starts another.
        if (start && f - last > 40) close();
        if (!start) start = f;
        last = f;
    }
    // Sound that lasts until the end of the audio has no later loud frame to close it.
    close();
    return fake_openrouter::stt_reply(segments);
}

const std::vector<std::string> sentences = {
    "Could you send me the report and the numbers by tomorrow morning?",
    "We talked about the budget yesterday, but the contract is still open.",
    "Honestly, the schedule worries me more than the release.",
    "Let us move the design review to next week and finish testing first.",
    "The invoice looks fine to me, although the server needs another look.",
    "Nobody expected the travel plans to take longer than the report.",
};

// Both tracks, written utterance by utterance so that no whole track is held in memory.
void make_tracks(const std::filesystem::path& work, const std::filesystem::path& audio, double minutes) {
    // Each voice speaks each sentence once here; the tracks then reuse these clips, so the number
    // of synthesis runs does not grow with the minutes asked for.
    const std::vector<std::string> others_voices = {"en+m3", "en+f4", "en+m7", "en+f2"};
    std::vector<std::vector<std::vector<std::int16_t>>> others(others_voices.size());
    for (std::size_t v = 0; v < others_voices.size(); ++v)
        for (const auto& s : sentences) others[v].push_back(testing_support::speak(work, others_voices[v], s));
    std::vector<std::vector<std::int16_t>> me;
    for (const auto& s : sentences) me.push_back(testing_support::speak(work, "en+m1", s));

    auto me_writer = pcm::WavWriter::create(audio / "me.wav");
    auto others_writer = pcm::WavWriter::create(audio / "others.wav");
    if (!me_writer || !others_writer) throw std::runtime_error("cannot create the tracks");
    // Samples per track at 16 kHz: 60 minutes make 57,600,000.
    const std::size_t total = static_cast<std::size_t>(minutes * 60 * 16000);
    const std::vector<std::int16_t> gap(1000 * 16, 0);
    // The fixed seed gives the same order of speakers and sentences on every run, so runs of equal
    // length can be compared.
    std::mt19937 rng(7);
    std::size_t written = 0;
    // Adds one utterance to one track and as much silence to the other, then a second of silence
    // to both. Both tracks must grow by the same number of samples, or their times would drift
    // apart.
    auto put = [&](const std::vector<std::int16_t>& speech, bool mine) {
        const std::vector<std::int16_t> quiet(speech.size(), 0);
        (void)(mine ? me_writer : others_writer)->write(speech);
        (void)(mine ? others_writer : me_writer)->write(quiet);
        (void)me_writer->write(gap);
        (void)others_writer->write(gap);
        written += speech.size() + gap.size();
    };
    // The length is checked only between utterances, so the tracks can run past the total by part
    // of the last one and its gap.
    while (written < total) {
        if (rng() % 3 == 0) {
            put(me[rng() % me.size()], true);
        } else {
            const std::size_t voice = rng() % others.size();
            put(others[voice][rng() % sentences.size()], false);
        }
    }
    (void)me_writer->flush();
    (void)others_writer->flush();
}

// The fake service in a child process forked before any thread starts; its base address comes
// back over a pipe.
struct FakeService {
    pid_t pid = -1;
    std::string base;

    explicit FakeService(long delay_ms) {
        int out[2];
        if (pipe(out) != 0) return;
        pid = fork();
        if (pid == 0) {
            // The child only writes; the parent keeps the reading end.
            close(out[0]);
            sigset_t stop;
            sigemptyset(&stop);
            sigaddset(&stop, SIGTERM);
            // Blocked before the server is made, because threads inherit the mask of the thread
            // that starts them. SIGTERM then stays pending for sigwait below instead of killing
            // the process.
            pthread_sigmask(SIG_BLOCK, &stop, nullptr);
            {
                // The inner scope destroys the server before _exit, which runs no destructors.
                fake_openrouter::Server server;
                server.reply_with("/audio/transcriptions", [&](const fake_openrouter::Request& request) {
                    auto reply = fake_openrouter::Reply::json(200, recognise(request));
                    reply.head_delay = std::chrono::milliseconds(delay_ms);
                    return reply;
                });
                const std::string line = server.base() + "\n";
                (void)!write(out[1], line.data(), line.size());
                close(out[1]);
                int signal = 0;
                sigwait(&stop, &signal);
            }
            // Leaves without the exit handlers and stdio buffers copied from the parent, and never
            // returns into the parent's code.
            _exit(0);
        }
        // Must be closed before reading: while the parent holds a writing end, a child that died
        // before sending its address would leave the read waiting forever instead of seeing end of
        // file.
        close(out[1]);
        char c;
        while (pid > 0 && read(out[0], &c, 1) == 1 && c != '\n') base += c;
        close(out[0]);
    }
    ~FakeService() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    double minutes = 60;
    long delay_ms = 300;
    // Arguments are taken in pairs; an unknown flag is skipped with its value, and a lone last
    // argument is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--minutes") minutes = std::stod(argv[i + 1]);
        else if (flag == "--delay-ms") delay_ms = std::stol(argv[i + 1]);
    }

    // Declared before the state, so it is destroyed after it and the service outlives whatever
    // uses its address.
    FakeService service(delay_ms);
    if (service.base.empty()) {
        std::fprintf(stderr, "the fake service did not start\n");
        return 1;
    }
    testing_support::TempDir dir;
    // Goes up from the program's file to the directory three levels above its own: /r/a/b/c/bench
    // gives /r/models/voices.onnx.
    const auto model = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().parent_path().parent_path() /
                       "models" / "voices.onnx";
    testing_support::LongState state(dir / "library", service.base, model);
    std::filesystem::create_directories(dir / "library");
    const std::string id = testing_support::add_meeting(*state.store(), {});
    const auto audio = *state.store()->dir(id) / "audio";
    make_tracks(dir.path(), audio, minutes);
    (void)state.store()->set_recording(id, false, {{"me.wav", Speaker::me(), 0}, {"others.wav", Speaker::others(), 0}});

    std::mutex mutex;
    std::size_t chunks = 0;
    Clock::time_point last_speech, first_voices, last_voices;
    state.recording_host().on_emit = [&](const testing_support::Emitted& e) {
        auto j = nlohmann::json::parse(e.payload);
        std::lock_guard lock(mutex);
        // Each speech event overwrites the time, so the last one marks the end of recognition.
        // Events of any other stage count towards the voice step.
        if (j["stage"] == "speech") {
            chunks = j["total"];
            last_speech = Clock::now();
        } else {
            // The voice step's clock starts at the event reporting nothing done yet; later ones
            // only move its end.
            if (j["done"] == 0) first_voices = Clock::now();
            last_voices = Clock::now();
        }
    };

    reset_peak();
    // Read straight after the reset, this is the resident size the command starts from, the
    // baseline printed beside the peak.
    const long peak_before = peak_kib();
    const auto start = Clock::now();
    auto result = commands::transcribe_meeting(state, id);
    const auto end = Clock::now();
    // Taken before the voices are loaded below, so that the reporting adds nothing to the
    // command's peak.
    const long peak = peak_kib();
    if (!result) {
        std::fprintf(stderr, "transcription failed: %s\n", result.error().c_str());
        return 1;
    }

    auto voices = state.store()->load_voices(id);
    double embedded_s = 0;
    std::size_t embedded = 0;
    for (const auto& s : voices->segments) {
        if (s.voice.empty()) continue;
        ++embedded;
        // A segment counts for at most 12 s: one of 20 s adds 12.0, one of 3.5 s adds 3.5.
        embedded_s += static_cast<double>(std::min<std::uint64_t>(s.end_ms - s.start_ms, 12000)) / 1000.0;
    }
    // Adding 3 before the integer division rounds up: 10 chunks need 3 rounds of four, which at
    // 300 ms is 0.9 s.
    const double ideal = static_cast<double>((chunks + 3) / 4) * static_cast<double>(delay_ms) / 1000.0;
    // Measured from the start of the command, so work done before the first request counts as
    // recognition too.
    const double recognition = seconds(last_speech - start);
    const double voice_step = seconds(last_voices - first_voices);
    std::printf("audio                        %.0f min on two tracks\n", minutes);
    std::printf("chunks                       %zu (failed %zu)\n", chunks, result->failed);
    std::printf("delay L                      %ld ms\n", delay_ms);
    std::printf("recognition wall time        %.3f s\n", recognition);
    std::printf("ideal ceil(chunks/4) x L     %.3f s\n", ideal);
    std::printf("recognition ratio            %.4f\n", recognition / ideal);
    std::printf("voice step                   %.3f s for %zu segments, %.1f s of audio: %.1f x realtime\n",
                voice_step, embedded, embedded_s, embedded_s / voice_step);
    std::printf("speakers found               %zu\n", result->voices);
    std::printf("whole command                %.3f s\n", seconds(end - start));
    std::printf("peak memory                  %.1f MiB (%.1f MiB before the command)\n", peak / 1024.0,
                peak_before / 1024.0);
    return 0;
}
