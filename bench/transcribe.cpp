// Transcription of a long synthetic track against the fake service (its own process) that
// answers every speech-to-text request after a fixed delay L. Reports the wall time against
// the ideal ceil(chunks / 4) x L of four requests in flight, the number of connections the
// service saw, and the CPU time this process spends per chunk (reading, encoding, the request
// and its reply), which excludes the wait. The service keeps connections open, and may charge
// a fixed cost C for each new one (before it answers the first request on it), standing in for
// the handshakes of the real service.
//
//   bench_transcribe [--chunks N] [--delay-ms L] [--connection-delay-ms C] [--fake PATH]
//
// bench/before_after.sh runs it for an earlier client and the current one.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "core/transcribe.hpp"
#include "support/speech_bursts.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The fake service as a child process; its first line of output is its base address, its
// last (on SIGTERM) the number of connections it saw.
struct FakeService {
    pid_t pid = -1;
    int out = -1;
    std::string base;

    FakeService(const std::string& program, long delay_ms, long connection_delay_ms) {
        int pipe_ends[2];
        if (pipe(pipe_ends) != 0) return;
        out = pipe_ends[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
        std::string delay = std::to_string(delay_ms), connection_delay = std::to_string(connection_delay_ms);
        const char* args[] = {program.c_str(), "--stt-delay-ms", delay.c_str(), "--keep-alive",
                              "--connection-delay-ms", connection_delay.c_str(), nullptr};
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char**>(args), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(pipe_ends[1]);
        char c;
        while (pid > 0 && read(out, &c, 1) == 1 && c != '\n') base += c;
    }

    // Stops the service and returns the connections it counted (-1 when unknown).
    long stop() {
        if (pid <= 0) return -1;
        kill(pid, SIGTERM);
        std::string rest;
        char buffer[256];
        ssize_t n;
        while ((n = read(out, buffer, sizeof buffer)) > 0) rest.append(buffer, static_cast<std::size_t>(n));
        waitpid(pid, nullptr, 0);
        pid = -1;
        auto at = rest.find("connections ");
        return at == std::string::npos ? -1 : std::stol(rest.substr(at + 12));
    }

    ~FakeService() {
        stop();
        if (out >= 0) close(out);
    }
};

}  // namespace

int main(int argc, char** argv) {
    int chunks = 210;
    long delay_ms = 200;
    long connection_delay_ms = 0;
    std::filesystem::path fake =
        std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "tests" / "fake_openrouter";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--chunks") chunks = std::stoi(argv[i + 1]);
        else if (flag == "--delay-ms") delay_ms = std::stol(argv[i + 1]);
        else if (flag == "--connection-delay-ms") connection_delay_ms = std::stol(argv[i + 1]);
        else if (flag == "--fake") fake = argv[i + 1];
    }

    testing_support::TempDir dir;
    {
        std::vector<std::uint64_t> starts;
        for (int i = 0; i < chunks; ++i) starts.push_back(1000 + 10000 * static_cast<std::uint64_t>(i));
        auto samples = testing_support::speech_bursts(starts, std::vector<int>(chunks, 0), 7000,
                                                      10000 * static_cast<std::uint64_t>(chunks) + 2000);
        auto writer = pcm::WavWriter::create(dir / "track.wav");
        if (!writer || !writer->write(samples) || !writer->flush()) {
            std::fprintf(stderr, "cannot write the track\n");
            return 1;
        }
    }
    auto file = pcm::WavFile::open(dir / "track.wav");
    if (!file) return 1;
    auto track = std::make_shared<transcribe::WavSamples>(std::move(*file));
    auto options = transcribe::Options::standard();

    // Chunking alone, to tell it apart from the per-chunk work.
    double cpu0 = cpu_seconds();
    auto wall0 = std::chrono::steady_clock::now();
    auto spans = transcribe::spans_of(*track, options.chunker);
    double chunk_wall = since(wall0), chunk_cpu = cpu_seconds() - cpu0;
    if (!spans) return 1;

    FakeService service(fake.string(), delay_ms, connection_delay_ms);
    if (service.base.empty()) {
        std::fprintf(stderr, "the fake service did not start: %s\n", fake.c_str());
        return 1;
    }
    auto stt = std::make_shared<transcribe::OpenRouterStt>(openrouter::Client("sk-bench", service.base), "m", "");

    double cpu1 = cpu_seconds();
    auto wall1 = std::chrono::steady_clock::now();
    auto result = transcribe::run({{transcript::Speaker::me(), track}}, stt, options, {},
                                  [](std::size_t, std::size_t, std::span<const transcript::Segment>) {});
    double wall = since(wall1), cpu = cpu_seconds() - cpu1;
    stt.reset();  // the client closes its connections before the service stops
    long connections = service.stop();
    if (!result) {
        std::fprintf(stderr, "run failed: %s\n", result.error().text().c_str());
        return 1;
    }

    const std::size_t n = spans->size();
    const double ideal = static_cast<double>((n + 3) / 4) * static_cast<double>(delay_ms) / 1000.0;
    std::printf("chunks                    %zu (failed %zu)\n", n, result->failed);
    std::printf("delay L                   %ld ms\n", delay_ms);
    std::printf("connection cost C         %ld ms\n", connection_delay_ms);
    std::printf("connections opened        %ld\n", connections);
    std::printf("wall time                 %.3f s\n", wall);
    std::printf("ideal ceil(chunks/4) x L  %.3f s\n", ideal);
    std::printf("ratio                     %.4f\n", wall / ideal);
    std::printf("chunking (inside the run) %.3f s wall, %.3f s CPU\n", chunk_wall, chunk_cpu);
    std::printf("CPU per chunk             %.3f ms (the run's CPU less chunking, over the chunks)\n",
                (cpu - chunk_cpu) / static_cast<double>(n) * 1000.0);
    return 0;
}
