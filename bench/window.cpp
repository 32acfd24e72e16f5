// The window's start-up, memory and command round trip, side by side with the platform's
// floor in one run: WebKitGTK's own MiniBrowser opening a small local page. Run by hand:
//
//   build/release/bench/bench_window [--program PATH] [--runs N]
//
// First paint: from spawning the program to the moment a point in the middle of its window
// shows the page's background colour (#f4f4f2), polled on the private X server every 2 ms;
// the MiniBrowser's page has the same background. Memory: summed Pss of the program and its
// descendants (web and network processes) 3 s after the first paint. The program opens a
// library of 100 meetings. The round trip: 2000 calls of a trivial command from the page
// (recorder_status; echo for the window around the fake core), timed inside the page.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/meetings.hpp"
#include "support/keyring_session.hpp"
#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"
#include "support/x_server.hpp"

// Last: Xlib defines macros (Bool, None, Status) that clash with ordinary names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Starts the MiniBrowser and the program in turn on a private X server, and compares the medians
// of paint time and memory. In measure, the clock starts before spawn, wait_for_paint watches one
// pixel, pss_mib sums the process tree after a pause, and end_tree clears it before the next
// start. A start that fails or never paints gives no sample. After these runs, the program is
// opened once more through WebDriver to time commands inside its page.
constexpr unsigned long page_background = 0xf4f4f2;

// Returns the child's pid, or -1 if it could not start. The first argument must be a path, as
// posix_spawn does not search PATH, and the given environment replaces the parent's entirely. The
// pointer arrays borrow from both vectors, which outlive the call.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's output and errors to /dev/null, so they do not mix with the report.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Reads the root window, so it sees whatever is on screen at that point and needs no window
// handle. Gives up with nullopt after 30 s.
std::optional<double> wait_for_paint(Display* display, Clock::time_point started, int x, int y) {
    Window root = DefaultRootWindow(display);
    while (Clock::now() - started < std::chrono::seconds(30)) {
        XImage* image = XGetImage(display, root, x, y, 1, 1, AllPlanes, ZPixmap);
        if (image) {
            // Keeps the 24 colour bits, so that higher bits cannot spoil the comparison.
            unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
            XDestroyImage(image);
            if (pixel == page_background) return std::chrono::duration<double>(Clock::now() - started).count();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
}

// Lists the root and its descendants, parents before children, from one pass over /proc. Processes
// that start later are missing.
std::vector<pid_t> tree(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The name in parentheses may itself hold spaces or brackets, so the last ')' is the one
        // that counts. From "42 (a) b) S 7" the rest is "S 7": state, then parent.
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state;
        pid_t parent;
        rest >> state >> parent;
        children[parent].push_back(std::stoi(name));
    }
    std::vector<pid_t> out = {root};
    // The list grows while it is walked, hence the index instead of iterators.
    for (std::size_t i = 0; i < out.size(); ++i)
        for (pid_t child : children[out[i]]) out.push_back(child);
    return out;
}

// Pss splits shared pages among the processes that map them, so summing does not count them twice.
// A process that has ended adds nothing.
double pss_mib(pid_t root) {
    long kib = 0;
    for (pid_t pid : tree(root)) {
        std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
        std::string line;
        while (std::getline(rollup, line))
            if (line.starts_with("Pss:")) kib += std::stol(line.substr(4));
    }
    return kib / 1024.0;
}

// The tree is listed before any signal, because children of a dead parent get a new one and could
// no longer be found. Signals go to descendants first. Only the root can be waited for, so the
// pause gives the others time to leave.
void end_tree(pid_t root) {
    auto pids = tree(root);
    for (auto it = pids.rbegin(); it != pids.rend(); ++it) ::kill(*it, SIGTERM);
    ::waitpid(root, nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

struct Sample {
    double paint_s = 0;
    double pss = 0;
};

std::optional<Sample> measure(Display* display, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    auto started = Clock::now();
    pid_t pid = spawn(argv, env);
    if (pid < 0) return std::nullopt;
    auto paint = wait_for_paint(display, started, 500, 450);
    if (!paint) {
        end_tree(pid);
        return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Sample sample{*paint, pss_mib(pid)};
    end_tree(pid);
    return sample;
}

// For an even count this is the upper of the two middle values: 1, 2, 3, 4 gives 3. No values give
// 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// With 2000 values and p = 0.99 this picks index 1980; the minimum keeps p = 1 inside the list.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    // Two levels above the executable: build/release for build/release/bench/bench_window.
    fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
    fs::path program = fs::exists(build / "bin" / "tarvel_hudlo") ? build / "bin" / "tarvel_hudlo" : build / "bin" / "fake_core_window";
    int runs = 5;
    // Flags come in pairs; a last one without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--program") program = argv[i + 1];
        else if (flag == "--runs") runs = std::stoi(argv[i + 1]);
    }
    bool fake = program.filename() == "fake_core_window";

    testing_support::XServer x;
    testing_support::KeyringSession keyring;
    testing_support::TempDir home;
    auto env = keyring.environment();
    for (auto& e : env)
        if (e.starts_with("HOME=")) e = "HOME=" + home.path().string();
    env.push_back("DISPLAY=" + x.display());
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env.push_back("NO_AT_BRIDGE=1");

    // A library of 100 meetings in the program's default library folder.
    meetings::Store store(home / "data" / "com.tarvelhudlo.app" / "meetings");
    fs::create_directories(store.root());
    for (int i = 0; i < 100; ++i) {
        auto made = store.create(fmt::format("Встреча {}", i + 1), datetime::now());
        if (made) (void)store.save_note(made->id, "## Конспект\n\nВсё по плану.\n");
    }

    fs::path page = home / "page.html";
    std::ofstream(page) << "<!doctype html><html><body style=\"background:#f4f4f2;margin:0\"><h1>Tarvel Hudlo</h1></body></html>";
    fs::path browser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

    Display* display = XOpenDisplay(x.display().c_str());
    if (!display) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    std::vector<double> own_paint, own_pss, floor_paint, floor_pss;
    // The two programs alternate, so a slow spell of the machine touches both rather than one.
    for (int run = 0; run < runs; ++run) {
        if (auto s = measure(display, {browser.string(), "file://" + page.string()}, env)) {
            floor_paint.push_back(s->paint_s);
            floor_pss.push_back(s->pss);
        }
        if (auto s = measure(display, {program.string()}, env)) {
            own_paint.push_back(s->paint_s);
            own_pss.push_back(s->pss);
        }
    }
    XCloseDisplay(display);
    std::printf("program: %s\n", program.c_str());
    std::printf("first paint  program %.3f s  MiniBrowser %.3f s  ratio %.2f  (medians of %zu/%zu runs)\n", median(own_paint),
                median(floor_paint), median(own_paint) / median(floor_paint), own_paint.size(), floor_paint.size());
    std::printf("summed Pss   program %.0f MiB  MiniBrowser %.0f MiB  ratio %.2f\n", median(own_pss), median(floor_pss),
                median(own_pss) / median(floor_pss));

    testing_support::WebDriver driver(program, {"--automation"}, env);
    driver.wait_for("document.querySelector('#drawer .drawer-top')");
    std::string command = fake ? "echo" : "recorder_status";
    // The first 100 calls warm up and are not timed. The mean is appended as the last element, and
    // an error arrives as a string instead of an array, which leaves the list empty.
    auto times = driver.execute_async(
        "const done = arguments[1]; (async () => { const bridge = await import('./js/bridge.js');"
        "for (let i = 0; i < 100; i++) await bridge.invoke(arguments[0], {});"
        "const t = []; const all = performance.now();"
        "for (let i = 0; i < 2000; i++) { const s = performance.now(); await bridge.invoke(arguments[0], {}); t.push(performance.now() - s); }"
        "t.push((performance.now() - all) / 2000); return t; })().then(done, (e) => done(String(e)));",
        {command});
    std::vector<double> ms;
    if (times.is_array())
        for (auto& t : times) ms.push_back(t.get<double>());
    double mean = ms.empty() ? 0 : ms.back();
    // Takes the mean off again, so that it does not count as a call in the median and p99.
    if (!ms.empty()) ms.pop_back();
    // The page's clock ticks in whole milliseconds here: the mean of the whole run is finer.
    std::printf("round trip of %s: median %.3f ms, p99 %.3f ms, mean %.3f ms (%zu calls)\n", command.c_str(), median(ms),
                percentile(ms, 0.99), mean, ms.size());
    return 0;
}
