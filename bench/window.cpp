// The window's start-up, memory and command round trip, side by side with the platform's
// floor in one run: WebKitGTK's own MiniBrowser opening a small local page. Run by hand:
//
//   build/release/bench/bench_window [--program PATH] [--baseline PATH] [--runs N] [--keep DIR]
//                                    [--env NAME=VALUE]...
//
// First paint: from spawning the program to the moment a point in the middle of its window
// shows the page's background colour (#f4f4f2), polled on the private X server every 2 ms;
// the MiniBrowser's page has the same background.
// Text: from spawning to the first capture of the display (ImageMagick's `import -window root`,
// one launched every 40 ms, several at once as each takes longer than that) whose content area
// (below the program's header and the MiniBrowser's toolbar) shows drawn text: at least
// `text_levels` distinct grey levels, which only anti-aliased glyphs give. The time of a capture
// is its launch, so both programs are measured with the same resolution of about 40 ms plus
// the capture's own latency. The MiniBrowser shows a small local page with a heading and a
// paragraph in that area. --keep DIR keeps each round's first capture with text and the
// program's trace.
// Breakdown: the program runs with its start-up trace on (TARVEL_HUDLO_TRACE_STARTUP) and its
// marks (process, window, page requests, command replies, the page's own marks) are placed on
// the clock of the spawn; medians over the rounds. --baseline PATH adds another build of the
// program to every round, for a before-and-after in one run. --env adds a variable to the
// environment of every program started.
// Memory: summed Pss of the program and its descendants (web and network processes) 3 s after
// the first paint. The program opens a library of 100 meetings. The round trip: 2000 calls of a trivial command from the page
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
#include <nlohmann/json.hpp>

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

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const fs::path& errors = "/dev/null") {
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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

// The content area searched for text: below the program's 64 px header and the MiniBrowser's
// toolbar, where the home screen's hero and the small page's heading stand.
constexpr int area_x = 0, area_y = 80, area_w = 700, area_h = 320;
constexpr int text_levels = 24;

// Distinct grey levels (pixels whose channels differ by little) in a binary PPM, or -1.
int grey_levels(const fs::path& ppm) {
    std::ifstream in(ppm, std::ios::binary);
    std::string magic;
    int width = 0, height = 0, max = 0;
    in >> magic >> width >> height >> max;
    in.get();
    if (magic != "P6" || width <= 0 || height <= 0 || max != 255) return -1;
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
    if (!in.read(reinterpret_cast<char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()))) return -1;
    bool seen[256] = {};
    for (std::size_t i = 0; i < pixels.size(); i += 3) {
        int r = pixels[i], g = pixels[i + 1], b = pixels[i + 2];
        if (std::max({r, g, b}) - std::min({r, g, b}) <= 12) seen[(r + g + b) / 3] = true;
    }
    return static_cast<int>(std::count(std::begin(seen), std::end(seen), true));
}

struct Capture {
    pid_t pid;
    double launched_s;
    fs::path file;
    bool done = false;
    bool text = false;
};

// The launch time of the first capture, in launch order, that shows text.
std::optional<double> wait_for_text(const std::string& display, Clock::time_point started, const fs::path& folder,
                                    const fs::path& keep) {
    std::vector<Capture> captures;
    std::vector<std::string> env = {"DISPLAY=" + display, "PATH=/usr/bin:/bin", "MAGICK_THREAD_LIMIT=1"};
    auto running = [&] { return std::count_if(captures.begin(), captures.end(), [](auto& c) { return !c.done; }); };
    auto next_launch = started;
    std::optional<double> found;
    while (Clock::now() - started < std::chrono::seconds(30)) {
        for (auto& c : captures) {
            if (c.done) continue;
            int status = 0;
            if (::waitpid(c.pid, &status, WNOHANG) != c.pid) continue;
            c.done = true;
            c.text = grey_levels(c.file) >= text_levels;
        }
        // The first capture with text counts once every capture launched before it has ended.
        auto first = std::find_if(captures.begin(), captures.end(), [](auto& c) { return !c.done || c.text; });
        if (first != captures.end() && first->done) {
            found = first->launched_s;
            if (!keep.empty()) fs::copy_file(first->file, keep, fs::copy_options::overwrite_existing);
            break;
        }
        if (Clock::now() >= next_launch && running() < 8) {
            Capture c{-1, std::chrono::duration<double>(Clock::now() - started).count(),
                      folder / fmt::format("capture-{}.ppm", captures.size())};
            c.pid = spawn({"/usr/bin/import", "-silent", "-window", "root", "-crop",
                           fmt::format("{}x{}+{}+{}", area_w, area_h, area_x, area_y), "+repage", "-depth", "8", "ppm:" + c.file.string()},
                          env);
            if (c.pid > 0) captures.push_back(c);
            next_launch += std::chrono::milliseconds(40);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (auto& c : captures) {
        if (c.done) continue;
        ::kill(c.pid, SIGKILL);
        ::waitpid(c.pid, nullptr, 0);
    }
    for (auto& c : captures) fs::remove(c.file);
    return found;
}

// The program's start-up trace: the moment of each mark after the spawn, in seconds; the
// page's own marks and resource timings are placed through the trace line that carried them.
using Marks = std::map<std::string, double>;

Marks read_trace(const fs::path& file, Clock::time_point started) {
    double origin = std::chrono::duration<double, std::milli>(started.time_since_epoch()).count();
    Marks marks;
    auto put = [&](const std::string& name, double ms) {
        double s = (ms - origin) / 1000;
        if (!marks.contains(name)) marks[name] = s;
    };
    auto put_last = [&](const std::string& name, double ms) { marks[name] = std::max(marks[name], (ms - origin) / 1000); };
    std::vector<std::pair<double, std::string>> requests;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("startup ")) continue;
        std::istringstream fields(line.substr(8));
        double ms = 0;
        fields >> ms;
        fields.get();
        std::string what;
        std::getline(fields, what);
        if (what.starts_with("request ")) {
            put("first request", ms);
            if (what.ends_with("/index.html") || what.ends_with("hudlo://app/")) put("index.html", ms);
            requests.emplace_back(ms, what);
            continue;
        }
        if (what.starts_with("page ")) {
            auto page = nlohmann::json::parse(what.substr(5), nullptr, false);
            if (page.is_discarded()) continue;
            double now = page.value("now", 0.0);
            for (auto& m : page["marks"])
                if (m[1].is_number()) put("page " + m[0].get<std::string>(), ms - (now - m[1].get<double>()));
            continue;
        }
        put(what, ms);
    }
    // What the home screen's first frame needed: the other screens load after it.
    double frame = marks.contains("page home-frame") ? marks["page home-frame"] * 1000 + origin : 1e300;
    for (auto& [ms, what] : requests) {
        if (ms > frame) continue;
        if (what.ends_with(".js")) put_last("last module", ms);
        if (what.ends_with(".woff2")) put_last("last font", ms);
        marks["request count"] += 1;  // a count, not a moment
    }
    return marks;
}

struct Sample {
    double paint_s = 0;
    double text_s = 0;
    double pss = 0;
    Marks marks;
};

std::optional<Sample> measure(Display* display, const std::string& display_name, const std::vector<std::string>& argv,
                              const std::vector<std::string>& env, const fs::path& folder, const fs::path& keep,
                              bool traced) {
    fs::path trace = folder / "trace.txt";
    auto run_env = env;
    if (traced) run_env.push_back("TARVEL_HUDLO_TRACE_STARTUP=1");
    auto started = Clock::now();
    pid_t pid = spawn(argv, run_env, traced ? trace : fs::path("/dev/null"));
    if (pid < 0) return std::nullopt;
    std::optional<double> text;
    std::thread capturing([&] { text = wait_for_text(display_name, started, folder, keep); });
    auto paint = wait_for_paint(display, started, 500, 450);
    capturing.join();
    if (!paint || !text) {
        end_tree(pid);
        return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Sample sample{*paint, *text, pss_mib(pid), {}};
    end_tree(pid);
    if (traced) sample.marks = read_trace(trace, started);
    if (traced && !keep.empty()) fs::copy_file(trace, fs::path(keep).replace_extension(".trace"), fs::copy_options::overwrite_existing);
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
    fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
    fs::path program = fs::exists(build / "bin" / "tarvel_hudlo") ? build / "bin" / "tarvel_hudlo" : build / "bin" / "fake_core_window";
    int runs = 5;
    fs::path keep;
    std::vector<std::string> extra_env;
    fs::path baseline;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--program") program = argv[i + 1];
        else if (flag == "--runs") runs = std::stoi(argv[i + 1]);
        else if (flag == "--keep") keep = argv[i + 1];
        else if (flag == "--baseline") baseline = argv[i + 1];
        else if (flag == "--env") extra_env.push_back(argv[i + 1]);
    }
    if (!keep.empty()) fs::create_directories(keep);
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
    env.insert(env.end(), extra_env.begin(), extra_env.end());

    // A library of 100 meetings in the program's default library folder.
    meetings::Store store(home / "data" / "com.tarvelhudlo.app" / "meetings");
    fs::create_directories(store.root());
    for (int i = 0; i < 100; ++i) {
        auto made = store.create(fmt::format("Встреча {}", i + 1), datetime::now());
        if (made) (void)store.save_note(made->id, "## Конспект\n\nВсё по плану.\n");
    }

    fs::path page = home / "page.html";
    std::ofstream(page) << "<!doctype html><html><head><meta charset=\"utf-8\"></head>"
                           "<body style=\"background:#f4f4f2;margin:0;padding:60px 24px\"><h1>Tarvel Hudlo</h1>"
                           "<p>Запиши встречу: запишутся собеседники и ты, потом — расшифровка и конспект.</p></body></html>";
    fs::path browser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

    Display* display = XOpenDisplay(x.display().c_str());
    if (!display) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    // Each round runs every contestant once, in this order: MiniBrowser, the program, and the
    // baseline (another build of the program, --baseline) when given.
    struct Contestant {
        std::string name;
        std::vector<std::string> argv;
        bool traced;
        std::vector<double> paint, text, pss;
        std::map<std::string, std::vector<double>> breakdown;
    };
    std::vector<Contestant> contestants = {{"MiniBrowser", {browser.string(), "file://" + page.string()}, false},
                                           {"program", {program.string()}, true}};
    if (!baseline.empty()) contestants.push_back({"baseline", {baseline.string()}, true});
    fs::path scratch = home / "captures";
    fs::create_directories(scratch);
    for (int run = 0; run < runs; ++run) {
        for (auto& c : contestants) {
            fs::path kept = keep.empty() ? fs::path() : keep / fmt::format("{}-{}.ppm", c.name, run);
            auto s = measure(display, x.display(), c.argv, env, scratch, kept, c.traced);
            if (!s) continue;
            c.paint.push_back(s->paint_s);
            c.text.push_back(s->text_s);
            c.pss.push_back(s->pss);
            for (auto& [name, at] : s->marks) c.breakdown[name].push_back(at);
            if (c.traced) c.breakdown["text on screen"].push_back(s->text_s);
        }
    }
    XCloseDisplay(display);
    std::printf("program: %s\n", program.c_str());
    if (!baseline.empty()) std::printf("baseline: %s\n", baseline.c_str());
    auto list = [](const std::vector<double>& v) {
        std::string out;
        for (double d : v) out += fmt::format(" {:.2f}", d);
        return out;
    };
    const Contestant& floor = contestants[0];
    for (std::size_t i = 1; i < contestants.size(); ++i) {
        const Contestant& c = contestants[i];
        std::printf("%s against MiniBrowser (medians of %zu/%zu runs):\n", c.name.c_str(), c.text.size(), floor.text.size());
        std::printf("  first paint  %.3f s  against %.3f s  ratio %.2f\n", median(c.paint), median(floor.paint),
                    median(c.paint) / median(floor.paint));
        std::printf("  text shown   %.3f s  against %.3f s  ratio %.2f\n", median(c.text), median(floor.text),
                    median(c.text) / median(floor.text));
        std::printf("  summed Pss   %.0f MiB  against %.0f MiB  ratio %.2f\n", median(c.pss), median(floor.pss),
                    median(c.pss) / median(floor.pss));
    }
    for (const auto& c : contestants) std::printf("text shown, each round, %s:%s\n", c.name.c_str(), list(c.text).c_str());
    for (std::size_t i = 1; i < contestants.size(); ++i) {
        auto breakdown = contestants[i].breakdown;
        std::vector<std::pair<double, std::string>> order;
        for (auto& [name, at] : breakdown)
            if (name != "request count") order.emplace_back(median(at), name);
        std::sort(order.begin(), order.end());
        std::printf("%s's start-up, medians after the spawn (%zu requests through the page's scheme before home's frame):\n",
                    contestants[i].name.c_str(), static_cast<std::size_t>(median(breakdown["request count"])));
        for (auto& [at, name] : order) std::printf("  %7.3f s  %s\n", at, name.c_str());
    }

    testing_support::WebDriver driver(program, {"--automation"}, env);
    driver.wait_for("document.querySelector('#drawer .drawer-top')");
    std::string command = fake ? "echo" : "recorder_status";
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
    if (!ms.empty()) ms.pop_back();
    // The page's clock ticks in whole milliseconds here: the mean of the whole run is finer.
    std::printf("round trip of %s: median %.3f ms, p99 %.3f ms, mean %.3f ms (%zu calls)\n", command.c_str(), median(ms),
                percentile(ms, 0.99), mean, ms.size());
    return 0;
}
