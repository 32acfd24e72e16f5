// What recording costs beside the sound server's own recorder. On a private PulseAudio daemon
// with a tone playing into the microphone and noise into the speakers, each round runs, for
// the same number of seconds: nobody recording (the server's idle cost), the recorder (a
// child process recording both sources through a session as the recording command starts it;
// one child per build given), and two `parecord --latency-msec=50` (16 kHz mono) on the same
// two sources. For each side: its own CPU time (user + system of all its threads), what it
// adds to the server's CPU time over the idle round, and its context switches per second.
// Each side's server share is taken against the idle stretches just before and after it. A
// last, longer recording samples the first recorder's memory.
//
//   bench_recorder_cost [--rounds N] [--seconds S] [--memory-seconds M] [NAME=PROGRAM ...]
//
// Every PROGRAM is a build of this benchmark (another build of the recorder, for example the
// landed code built elsewhere); without any, this build alone is measured as "recorder".
// `bench_recorder_cost record SECONDS FOLDER` is the child: it records into FOLDER.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "audio/source.hpp"
#include "core/recorder.hpp"
#include "support/pulse_server.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// ---- The child: one recording ------------------------------------------------------------------

int record(double seconds, const std::filesystem::path& folder) {
    auto mic = source::open_microphone();
    if (!mic) {
        std::fprintf(stderr, "%s\n", mic.error().text().c_str());
        return 1;
    }
    auto sound = source::open_system_audio();
    if (!sound) {
        std::fprintf(stderr, "%s\n", sound.error().text().c_str());
        return 1;
    }
    std::vector<recorder::Track> tracks;
    tracks.push_back({transcript::Speaker::me(), folder / "me.wav", std::move(*mic)});
    tracks.push_back({transcript::Speaker::others(), folder / "others.wav", std::move(*sound)});
    // The window's envelope is text made from each event, as the recording command sends it.
    std::atomic<std::size_t> sent{0};
    auto sink = std::make_shared<const std::function<void(recorder::Event)>>([&](recorder::Event event) {
        nlohmann::json envelope = {{"meeting_id", "20260101-000000"}, {"event", recorder::to_json(event)}};
        sent.fetch_add(envelope.dump().size(), std::memory_order_relaxed);
    });
    auto session = recorder::Session::start_with(std::move(tracks), sink, recorder::kSilenceAfter);
    if (!session) {
        std::fprintf(stderr, "%s\n", session.error().c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto written = std::move(*session).stop();
    return written.size() == 2 ? 0 : 1;
}

// ---- Processes ------------------------------------------------------------------------------

pid_t spawn(std::vector<std::string> argv, bool own_group = false) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_group) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

struct Usage {
    double cpu_s = 0;         // user + system, all threads
    double switches = 0;      // voluntary + involuntary
    bool ok = true;
};

Usage reap(pid_t pid) {
    int status = 0;
    rusage ru{};
    while (::wait4(pid, &status, 0, &ru) < 0) {
        if (errno != EINTR) throw std::runtime_error("wait4 failed");
    }
    Usage u;
    u.cpu_s = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    u.switches = static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw);
    u.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return u;
}

// User + system time of a whole process (its ended threads included), from /proc.
double process_cpu_s(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return 0;
}

// ---- Rounds ---------------------------------------------------------------------------------

struct Sample {
    double own = 0;       // % of one core
    double server = 0;    // % of one core the server spent beyond its idle rate
    double switches = 0;  // per second
    long rss_min = 0, rss_max = 0;
    double total() const { return own + server; }
};

struct Side {
    std::string name;
    std::string program;  // empty: the two parecord
    std::vector<Sample> samples;
};

struct Measured {
    double wall_s = 0;
    double server_s = 0;
    Usage usage;
    long rss_min = 0, rss_max = 0;
};

// Runs `body` while watching the server; `body` returns the sides' usage.
Measured measure(pid_t server, const std::function<Usage(std::vector<pid_t>&)>& body) {
    Measured m;
    const double server0 = process_cpu_s(server);
    const auto t0 = Clock::now();
    std::vector<pid_t> watched;
    m.usage = body(watched);
    m.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
    m.server_s = process_cpu_s(server) - server0;
    return m;
}

// Sleeps for `seconds`, sampling the memory of `pid` (when set) every `every`.
void watch(double seconds, pid_t pid, Measured* m, std::chrono::milliseconds every, bool print) {
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const auto start = Clock::now();
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::min<Clock::duration>(every, end - Clock::now()));
        if (pid <= 0 || !m) continue;
        const long rss = rss_kib(pid);
        if (rss <= 0) continue;
        // The first seconds hold the start-up; flat memory is about what follows.
        if (Clock::now() - start >= std::chrono::seconds(5)) {
            m->rss_min = m->rss_min == 0 ? rss : std::min(m->rss_min, rss);
            m->rss_max = std::max(m->rss_max, rss);
        }
        if (print) {
            std::printf("  %4.0f s: RSS %ld KiB\n", std::chrono::duration<double>(Clock::now() - start).count(), rss);
            std::fflush(stdout);
        }
    }
}

Measured run_recorder(pid_t server, const std::string& program, double seconds, bool print_memory = false) {
    testing_support::TempDir folder;
    Measured m;
    Measured timed = measure(server, [&](std::vector<pid_t>&) {
        const pid_t child = spawn({program, "record", std::to_string(seconds), folder.path().string()});
        watch(seconds, child, &m, print_memory ? std::chrono::milliseconds(30'000) : std::chrono::milliseconds(1000),
              print_memory);
        return reap(child);
    });
    timed.rss_min = m.rss_min;
    timed.rss_max = m.rss_max;
    return timed;
}

Measured run_parecord(pid_t server, double seconds) {
    testing_support::TempDir folder;
    return measure(server, [&](std::vector<pid_t>&) {
        std::vector<pid_t> children;
        for (const auto& [device, file] : {std::pair{"mic", "me.wav"}, std::pair{"spk.monitor", "others.wav"}}) {
            children.push_back(spawn({"parecord", "--latency-msec=50", "--rate=16000", "--channels=1",
                                      "--format=s16le", "-d", device, (folder / file).string()}));
        }
        watch(seconds, 0, nullptr, std::chrono::milliseconds(1000), false);
        Usage sum;
        for (pid_t pid : children) {
            ::kill(pid, SIGTERM);
            const Usage u = reap(pid);
            sum.cpu_s += u.cpu_s;
            sum.switches += u.switches;
        }
        return sum;
    });
}

Measured run_idle(pid_t server, double seconds) {
    return measure(server, [&](std::vector<pid_t>&) {
        watch(seconds, 0, nullptr, std::chrono::milliseconds(1000), false);
        return Usage{};
    });
}

// ---- Reporting ------------------------------------------------------------------------------

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string spread(const std::vector<Sample>& samples, double (*pick)(const Sample&), const char* format) {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(pick(s));
    char buf[128];
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    std::string f = std::string(format) + " (" + format + ".." + format + ")";
    std::snprintf(buf, sizeof buf, f.c_str(), median(v), *lo, *hi);
    return buf;
}

void report(const std::vector<Side>& sides) {
    const Side& parecord = sides.back();
    std::vector<double> parecord_total, parecord_own;
    for (const auto& s : parecord.samples) {
        parecord_total.push_back(s.total());
        parecord_own.push_back(s.own);
    }
    const double base_total = median(parecord_total), base_own = median(parecord_own);
    std::printf("\nmedian (range) over %zu rounds; %% of one core\n", parecord.samples.size());
    std::printf("%-16s %-22s %-22s %-22s %-24s %s\n", "side", "own CPU %", "server extra %", "both %",
                "context switches/s", "x parecord (both; own)");
    for (const auto& side : sides) {
        std::vector<double> total, own;
        for (const auto& s : side.samples) {
            total.push_back(s.total());
            own.push_back(s.own);
        }
        std::printf("%-16s %-22s %-22s %-22s %-24s %.2f; %.2f", side.name.c_str(),
                    spread(side.samples, [](const Sample& s) { return s.own; }, "%.2f").c_str(),
                    spread(side.samples, [](const Sample& s) { return s.server; }, "%.2f").c_str(),
                    spread(side.samples, [](const Sample& s) { return s.total(); }, "%.2f").c_str(),
                    spread(side.samples, [](const Sample& s) { return s.switches; }, "%.0f").c_str(),
                    median(total) / base_total, median(own) / base_own);
        if (!side.program.empty()) {
            long lo = 0, hi = 0;
            for (const auto& s : side.samples) {
                lo = lo == 0 ? s.rss_min : std::min(lo, s.rss_min);
                hi = std::max(hi, s.rss_max);
            }
            std::printf("   RSS %ld..%ld KiB", lo, hi);
        }
        std::printf("\n");
    }
}

std::filesystem::path make_sound(const std::filesystem::path& folder, const char* name,
                                 std::vector<std::string> synth) {
    const auto wav = folder / name;
    std::vector<std::string> argv = {"sox", "-q", "-n", "-r", "48000", "-c", "2", "-b", "16", wav.string(),
                                     "synth", "30"};
    argv.insert(argv.end(), synth.begin(), synth.end());
    if (testing_support::run_program(argv) != 0) throw std::runtime_error("sox failed");
    return wav;
}

// Plays a file into a sink over and over, in a process group of its own.
pid_t play_forever(const std::string& sink, const std::filesystem::path& wav) {
    return spawn({"sh", "-c", "while paplay -d " + sink + " '" + wav.string() + "'; do :; done"}, true);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "record") return record(std::stod(argv[2]), argv[3]);

    int rounds = 3;
    double seconds = 60, memory_seconds = 600;
    std::vector<Side> sides;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::stoi(argv[++i]);
        } else if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::stod(argv[++i]);
        } else if (arg == "--memory-seconds" && i + 1 < argc) {
            memory_seconds = std::stod(argv[++i]);
        } else if (auto eq = arg.find('='); eq != std::string::npos) {
            sides.push_back({arg.substr(0, eq), arg.substr(eq + 1), {}});
        } else {
            std::fprintf(stderr, "usage: %s [--rounds N] [--seconds S] [--memory-seconds M] [NAME=PROGRAM ...]\n",
                         argv[0]);
            return 2;
        }
    }
    if (sides.empty()) sides.push_back({"recorder", "/proc/self/exe", {}});
    for (auto& side : sides) {
        if (side.program == "/proc/self/exe") side.program = std::filesystem::read_symlink("/proc/self/exe").string();
    }
    sides.push_back({"2 x parecord", "", {}});

    testing_support::PulseServer server;
    const pid_t daemon = server.daemon_pid();
    testing_support::TempDir sounds;
    const auto tone = make_sound(sounds.path(), "tone.wav", {"sine", "440", "vol", "0.3"});
    const auto noise = make_sound(sounds.path(), "noise.wav", {"pinknoise", "vol", "0.3"});
    const pid_t mic_player = play_forever("micsink", tone);
    const pid_t spk_player = play_forever("spk", noise);
    std::this_thread::sleep_for(std::chrono::seconds(3));

    std::printf("%d rounds of %.0f s: tone into the microphone, noise into the speakers\n", rounds, seconds);
    // The server's own cost drifts with the machine's load, so each side is compared with
    // the mean of the idle stretches just before and just after it.
    for (int round = 1; round <= rounds; ++round) {
        Measured idle = run_idle(daemon, seconds);
        std::printf("round %d: server idle %.2f %%\n", round, 100 * idle.server_s / idle.wall_s);
        for (auto& side : sides) {
            const Measured m = side.program.empty() ? run_parecord(daemon, seconds)
                                                    : run_recorder(daemon, side.program, seconds);
            const Measured idle_after = run_idle(daemon, seconds);
            const double idle_rate = (idle.server_s / idle.wall_s + idle_after.server_s / idle_after.wall_s) / 2;
            idle = idle_after;
            Sample s;
            s.own = 100 * m.usage.cpu_s / m.wall_s;
            s.server = 100 * (m.server_s / m.wall_s - idle_rate);
            s.switches = m.usage.switches / m.wall_s;
            s.rss_min = m.rss_min;
            s.rss_max = m.rss_max;
            side.samples.push_back(s);
            std::printf("  %-16s own %.2f %%, server +%.2f %%, %.0f switches/s; then idle %.2f %%%s\n", side.name.c_str(),
                        s.own, s.server, s.switches, 100 * idle_after.server_s / idle_after.wall_s,
                        m.usage.ok ? "" : "  (FAILED)");
            std::fflush(stdout);
        }
    }
    report(sides);

    if (memory_seconds > 0) {
        std::printf("\n%s recording for %.0f s, memory:\n", sides.front().name.c_str(), memory_seconds);
        const Measured m = run_recorder(daemon, sides.front().program, memory_seconds, true);
        std::printf("  RSS %ld..%ld KiB after the first 5 s%s\n", m.rss_min, m.rss_max, m.usage.ok ? "" : " (FAILED)");
    }

    for (pid_t player : {mic_player, spk_player}) {
        ::kill(-player, SIGKILL);
        int status = 0;
        ::waitpid(player, &status, 0);
    }
    return 0;
}
