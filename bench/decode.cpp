// Decoding one hour of mp3, AAC and flac to 16 kHz mono: wall time and peak memory of a child
// process running decode::decode_file, against the ffmpeg command line doing the same
// conversion to /dev/null in the same run.
//
//   bench_decode [fixture folder]   (default /tmp/hudlo-bench-decode; fixtures are kept)
//   bench_decode --child FILE       (internal: decode one file and exit)
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/decode.hpp"

namespace fs = std::filesystem;

namespace {

struct Run {
    double seconds = 0;
    long max_rss_kb = 0;
    int status = 0;
};

// Runs the program in a child process and measures it alone (wait4 gives the child's peak
// resident memory).
Run measure(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        FILE* null = std::fopen("/dev/null", "w");
        if (null) {
            dup2(fileno(null), STDOUT_FILENO);
            dup2(fileno(null), STDERR_FILENO);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    Run run;
    struct rusage usage {};
    wait4(pid, &run.status, 0, &usage);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.max_rss_kb = usage.ru_maxrss;
    return run;
}

bool sh(const std::string& command) {
    std::printf("  %s\n", command.c_str());
    std::fflush(stdout);
    return std::system(command.c_str()) == 0;
}

// One hour of speech: an espeak-ng passage repeated, 44.1 kHz stereo.
bool make_fixtures(const fs::path& dir) {
    fs::create_directories(dir);
    const auto voice = dir / "voice.wav";
    const auto hour = dir / "hour.wav";
    if (!fs::exists(hour)) {
        if (!sh("espeak-ng -w '" + voice.string() +
                "' 'The quarterly review starts with the budget. Then we look at the hiring plan, the open "
                "questions from last week and the dates for the next release. Please keep your notes short.'"))
            return false;
        // The passage lasts about 10 s; enough repeats for an hour, then cut to exactly 3600 s.
        if (!sh("sox '" + voice.string() + "' -r 44100 -c 2 -b 16 '" + hour.string() + "' pad 0 0.5 repeat 400 trim 0 3600")) return false;
    }
    struct Target {
        const char* name;
        const char* args;
    };
    for (Target t : {Target{"hour.mp3", "-c:a libmp3lame -b:a 128k -f mp3"}, Target{"hour.m4a", "-c:a aac -b:a 128k -f mp4"},
                     Target{"hour.flac", "-c:a flac -f flac"}}) {
        const auto out = dir / t.name;
        if (fs::exists(out)) continue;
        const std::string part = out.string() + ".part";
        if (!sh("ffmpeg -nostdin -v error -y -i '" + hour.string() + "' " + t.args + " '" + part + "' && mv '" + part + "' '" + out.string() + "'"))
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--child") {
        auto samples = decode::decode_file(argv[2]);
        if (!samples) {
            std::fprintf(stderr, "%s\n", samples.error().text().c_str());
            return 1;
        }
        return samples->size() > 16000u * 3500 ? 0 : 2;
    }
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/hudlo-bench-decode");
    std::printf("fixtures in %s\n", dir.c_str());
    if (!make_fixtures(dir)) {
        std::fprintf(stderr, "could not make the fixtures\n");
        return 1;
    }
    const std::string self = fs::canonical("/proc/self/exe").string();
    std::printf("\n%-10s %10s %10s %8s %12s %12s %8s\n", "file", "ours s", "ffmpeg s", "time x", "ours MB", "ffmpeg MB", "mem x");
    for (const char* name : {"hour.mp3", "hour.m4a", "hour.flac"}) {
        const std::string file = (dir / name).string();
        // Best of three for time (least disturbed by other load); memory is the same each run.
        Run ours{1e9, 0, 0}, theirs{1e9, 0, 0};
        for (int i = 0; i < 3; ++i) {
            Run a = measure({"taskset", "-c", "0", self, "--child", file});
            Run b = measure({"taskset", "-c", "0", "ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", file, "-ac", "1", "-ar", "16000", "-f", "s16le", "-"});
            if (a.status != 0 || b.status != 0) {
                std::fprintf(stderr, "%s: a run failed (%d, %d)\n", name, a.status, b.status);
                return 1;
            }
            if (a.seconds < ours.seconds) ours = a;
            if (b.seconds < theirs.seconds) theirs = b;
        }
        std::printf("%-10s %10.2f %10.2f %8.2f %12.1f %12.1f %8.2f\n", name, ours.seconds, theirs.seconds, ours.seconds / theirs.seconds,
                    ours.max_rss_kb / 1024.0, theirs.max_rss_kb / 1024.0, static_cast<double>(ours.max_rss_kb) / static_cast<double>(theirs.max_rss_kb));
    }
    std::printf("\nBoth run on one core (taskset -c 0). Our decoder keeps the whole result in memory (115 MB per hour).\n");
    return 0;
}
