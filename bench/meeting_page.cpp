// The meeting page of a three-hour meeting: 2000 transcript paragraphs and 50 markers. Run by
// hand:
//
//   build/release/bench/bench_meeting_page [--program PATH] [--runs N]
//
// Opening: from the route change (the hash set in the page) to the moment the transcript's
// rows are in the page and laid out, side by side in the same run with the same page for a
// meeting of 20 paragraphs, the floor of everything that is not the transcript (the bridge's
// two calls, the tabs, the player's creation). Highlight: the cost of one playback time update
// on the row highlight, timed over 2000 updates at positions spread over the meeting, against
// the 16.7 ms of one frame at 60 Hz.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/keyring_session.hpp"
#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"
#include "support/x_server.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

std::string clock(long ms) {
    long s = ms / 1000;
    return fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

void seed(const fs::path& library, const std::string& id, int paragraphs, int markers, long duration_ms) {
    std::string note = "## Расшифровка\n\n";
    for (int i = 0; i < paragraphs; ++i) {
        long ms = duration_ms * i / paragraphs;
        std::string who = i % 3 == 0 ? "Я" : fmt::format("Спикер {}", i % 4 + 1);
        note += fmt::format("**{} {}:** Реплика номер {}: обсуждаем сроки, бюджет и кто за что отвечает на этой неделе.\n\n",
                            clock(ms), who, i + 1);
    }
    note += "## Конспект\n\nВсё по плану.\n";
    json marks = json::array();
    for (int i = 0; i < markers; ++i) marks.push_back({{"ms", duration_ms * i / markers + 500}, {"text", fmt::format("отметка {}", i + 1)}});
    json meeting = {{"id", id},
                    {"title", fmt::format("Встреча на {} реплик", paragraphs)},
                    {"created_at", "2025-03-14T09:30:02+03:00"},
                    {"updated_at", "2025-03-14T12:40:00+03:00"},
                    {"audio", json::array()},
                    {"recording", false},
                    {"transcribed_at", "2025-03-14T12:41:00+03:00"},
                    {"markers", marks}};
    // Without tracks the page shows the no-audio body, so the meeting gets a track record whose
    // file is missing: the page then shows the tabs and its player creation fails quietly.
    meeting["audio"].push_back({{"file", "me.wav"}, {"speaker", {{"kind", "me"}}}, {"duration_ms", duration_ms}});
    write(library / id / "meeting.json", meeting.dump(2));
    write(library / id / "note.md", note);
    fs::create_directories(library / id / "audio");
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    fs::path program = fs::path(argv[0]).parent_path().parent_path() / "bin" / "tarvel_hudlo";
    int runs = 7;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--program") program = argv[i + 1];
        else if (flag == "--runs") runs = std::stoi(argv[i + 1]);
    }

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

    const long three_hours = 3L * 3600 * 1000;
    fs::path library = home / "data" / "com.tarvelhudlo.app" / "meetings";
    seed(library, "20250314-093002", 2000, 50, three_hours);
    seed(library, "20250314-093001", 20, 50, three_hours);

    testing_support::WebDriver driver(program, {"--automation"}, env);
    driver.wait_for("document.querySelector('#drawer .drawer-top')");

    // Route change to laid-out rows: the hash is set, then the page is polled every frame until
    // the rows are there, and their layout is forced.
    const std::string open =
        "const done = arguments[arguments.length - 1]; const [id, rows] = [arguments[0], arguments[1]];"
        "location.hash = '#/'; setTimeout(() => { const t0 = performance.now(); location.hash = '#/m/' + id;"
        "  const poll = () => { const n = document.querySelectorAll('.tr .tr-row').length;"
        "    if (n >= rows) { document.querySelector('.tr').getBoundingClientRect(); done(performance.now() - t0); }"
        "    else requestAnimationFrame(poll); }; poll(); }, 200);";
    std::vector<double> big, small;
    for (int run = 0; run < runs; ++run) {
        small.push_back(driver.execute_async(open, {"20250314-093001", 20 + 50}).get<double>());
        big.push_back(driver.execute_async(open, {"20250314-093002", 2000 + 50}).get<double>());
    }

    // One time update's highlight, through the page's own highlighter over the rendered rows.
    json highlight = driver.execute_async(
        "const done = arguments[arguments.length - 1]; (async () => {"
        "const { createHighlighter } = await import('./js/screens/transcript_view.js');"
        "const h = createHighlighter(); h.attach(document.querySelector('.tr'));"
        "const n = 2000, span = arguments[0]; const t0 = performance.now();"
        "for (let i = 0; i < n; i++) h.update(((i * 7919) % n) / n * span);"
        "const spread = (performance.now() - t0) / n;"
        "const t1 = performance.now(); for (let i = 0; i < n; i++) h.update(span * 0.999 + (i % 2));"
        "const last = (performance.now() - t1) / n;"
        "return { spread, last, playing: document.querySelectorAll('.tr-row.is-playing').length }; })().then(done);",
        {three_hours});

    std::printf("program: %s\n", program.c_str());
    std::printf("route change to rendered transcript  2000 paragraphs %.1f ms  20 paragraphs %.1f ms  ratio %.2f  (medians of %d runs)\n",
                median(big), median(small), median(big) / median(small), runs);
    const double frame = 1000.0 / 60;
    double spread = highlight["spread"].get<double>(), last = highlight["last"].get<double>();
    std::printf("one time update's highlight  positions spread %.4f ms  near the end %.4f ms  (of a 16.7 ms frame: %.4f and %.4f)\n",
                spread, last, spread / frame, last / frame);
    return 0;
}
