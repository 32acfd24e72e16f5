// The meeting page of a three-hour meeting: 2000 transcript paragraphs and 50 markers. Run by
// hand:
//
//   build/release/bench/bench_meeting_page [--program PATH] [--runs N] [--max-wait-s S] [--stretches]
//
// Opening: from the route change (the hash set in the page) to the moment the transcript's
// rows are in the page and laid out, side by side in the same run with the same page for a
// meeting of 20 paragraphs, the floor of everything that is not the transcript (the bridge's
// two calls, the tabs, the player's creation). Highlight: the cost of one playback time update
// on the row highlight, timed over 2000 updates at positions spread over the meeting, against
// the 16.7 ms of one frame at 60 Hz.
//
// Transcribing again: the same three-hour meeting with a real track (2000 tone bursts of 3 s,
// one every 5.4 s) is transcribed anew through the real core against the fake service, which
// answers at once with one segment per burst, once the player has loaded the track. In the page a zero-delay timer beats from the
// confirmation on; the longest gap between two beats that began before the run ended (the core
// has written the new `transcribed_at`) is the page's longest busy stretch during the run; the
// time from that end to the first beat that finds the new transcript laid out is the time to
// show it. Beside them: the events the page was handed during the run and the time its own
// handlers took for them (the rest of a stretch is the window's delivery of the events), and,
// with --stretches, every stretch over 30 ms with the events handed in by its end.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/fake_openrouter.hpp"
#include "support/keyring_session.hpp"
#include "support/speech_bursts.hpp"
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

// A WAV track of `bursts` tone bursts of 3 s, one every 5.4 s from 1 s on: with the speech
// chunker's pause rule, two bursts to a chunk; each burst a paragraph of its own.
void write_track(const fs::path& path, int bursts) {
    std::vector<std::uint64_t> starts;
    for (int i = 0; i < bursts; ++i) starts.push_back(1000 + 5400 * static_cast<std::uint64_t>(i));
    std::vector<int> ids(starts.size(), 0);
    auto samples = testing_support::speech_bursts(starts, ids, 3000, 1000 + 5400 * static_cast<std::uint64_t>(bursts));
    auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::string header = "RIFF" + u32(36 + bytes) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(16000) + u32(32000) + u16(2) +
                         u16(16) + "data" + u32(bytes);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(header.data(), 1, header.size(), f);
    std::fwrite(samples.data(), 2, samples.size(), f);
    std::fclose(f);
}

long long wall_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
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
    int max_wait_s = 1800;  // the page of an earlier build may take many minutes
    bool stretches = false;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--stretches") stretches = true;
        else if (i + 1 < argc && flag == "--program") program = argv[++i];
        else if (i + 1 < argc && flag == "--runs") runs = std::stoi(argv[++i]);
        else if (i + 1 < argc && flag == "--max-wait-s") max_wait_s = std::stoi(argv[++i]);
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
    const std::string again = "20250314-093003";
    seed(library, again, 2000, 50, three_hours);
    write_track(library / again / "audio" / "me.wav", 2000);

    fake_openrouter::Server service;
    service.reply("/key", fake_openrouter::Reply::json(200, fake_openrouter::key_reply("bench", 0.0, false)));
    // Each chunk holds two bursts: two segments, far enough apart to stay two paragraphs.
    service.reply("/audio/transcriptions",
                  fake_openrouter::Reply::json(200, fake_openrouter::stt_reply({{0.3, 3.3, "Новая реплика, распознанная заново."},
                                                                               {5.7, 8.7, "Новая реплика, распознанная заново."}})));

    testing_support::WebDriver driver(program, {"--automation", "--service-url", service.base()}, env);
    driver.wait_for("document.querySelector('#drawer .drawer-top')");
    driver.execute_async("const done = arguments[0]; import('./js/api.js').then(({ api }) => api.setOpenrouterKey('sk-or-v1-bench')).then(() => done(true), (e) => done(String(e)));");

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

    // Transcribing again. The core's end: the meeting file gets its new transcribed_at.
    driver.execute("location.hash = '#/m/' + arguments[0];", {again});
    driver.wait_for("document.querySelectorAll('.tr .tr-row').length >= 2050 && !!document.querySelector('[data-retranscribe]')",
                    std::chrono::milliseconds(60000));
    // The player preloads the 345 MB track; the web view's media pipeline keeps the page busy for
    // stretches of a second while it does, so the run starts once the track is loaded.
    const bool loaded = driver.wait_for(
        "document.querySelectorAll('.player audio').length > 0 &&"
        " [...document.querySelectorAll('.player audio')].every(a => a.readyState >= 3 && a.networkState === HTMLMediaElement.NETWORK_IDLE)",
        std::chrono::milliseconds(120000));
    if (!loaded) std::printf("the player's track did not finish loading; the run starts anyway\n");
    std::atomic<long long> run_end{0};
    std::atomic<bool> watching{true};
    const fs::path meeting_file = library / again / "meeting.json";
    std::thread watcher([&] {
        while (watching && run_end == 0) {
            std::FILE* f = std::fopen(meeting_file.c_str(), "rb");
            std::string text;
            if (f) {
                char buffer[4096];
                for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
                std::fclose(f);
            }
            if (text.find("\"transcribed_at\": \"2025-03-14T12:41:00+03:00\"") == std::string::npos && text.find("transcribed_at") != std::string::npos)
                run_end = wall_ms();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    driver.execute(
        "const b = window.__bench = { beats: [], shownAt: null, handlers: 0, events: 0 }; const deliver = window.hudloDeliver;"
        "window.hudloDeliver = (name, payload) => { const t = performance.now(); deliver(name, payload); b.handlers += performance.now() - t; b.events++; };"
        "let last = performance.now(), lastWall = Date.now();"
        "const shown = () => { const t = document.querySelector('.tr .tr-text'), time = document.querySelector('.tr .tr-time');"
        "  return !!t && t.textContent.startsWith('Новая') && !time.disabled && document.querySelectorAll('.tr .tr-row').length >= 2050; };"
        "const beat = () => { const now = performance.now(); if (now - last > 8) b.beats.push([lastWall, now - last, b.events]);"
        "  last = now; lastWall = Date.now();"
        "  if (shown()) { document.querySelector('.tr').getBoundingClientRect(); b.shownAt = Date.now(); return; }"
        "  setTimeout(beat, 0); };"
        "document.querySelector('[data-retranscribe]').click();"
        "const confirm = () => { const ok = document.querySelector('[data-confirm-ok]');"
        "  if (!ok) { setTimeout(confirm, 5); return; } last = performance.now(); lastWall = Date.now(); ok.click(); setTimeout(beat, 0); };"
        "confirm();");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(max_wait_s);
    json beats;
    long long shown_at = 0;
    while (std::chrono::steady_clock::now() < until) {
        try {
            json state = driver.execute("return window.__bench.shownAt;");
            if (!state.is_null()) {
                shown_at = state.get<long long>();
                beats = driver.execute("return window.__bench;");
                break;
            }
        } catch (...) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    watching = false;
    watcher.join();

    std::printf("program: %s\n", program.c_str());
    std::printf("route change to rendered transcript  2000 paragraphs %.1f ms  20 paragraphs %.1f ms  ratio %.2f  (medians of %d runs)\n",
                median(big), median(small), median(big) / median(small), runs);
    const double frame = 1000.0 / 60;
    double spread = highlight["spread"].get<double>(), last = highlight["last"].get<double>();
    std::printf("one time update's highlight  positions spread %.4f ms  near the end %.4f ms  (of a 16.7 ms frame: %.4f and %.4f)\n",
                spread, last, spread / frame, last / frame);
    if (shown_at == 0 || run_end == 0) {
        std::printf("transcribing again  did not finish within %d s (core done: %s)\n", max_wait_s, run_end ? "yes" : "no");
        return 1;
    }
    // A beat gap [start, start + length] that began before the run's end is a stretch during the run.
    double longest = 0;
    int long_ones = 0;
    for (const auto& b : beats["beats"]) {
        double start = b[0].get<double>(), length = b[1].get<double>();
        if (start < static_cast<double>(run_end)) longest = std::max(longest, length);
        if (length > 100) ++long_ones;
        if (stretches && length > 30)
            std::printf("  stretch from %+lld ms of the run's end: %.0f ms, %d events handed in by its end\n",
                        static_cast<long long>(start) - run_end.load(), length, b[2].get<int>());
    }
    std::printf("transcribing again (2000 paragraphs)  longest busy stretch during the run %.0f ms  stretches over 100 ms %d  "
                "run's end to new transcript shown %lld ms  (events handed to the page %d, its handlers %.0f ms)\n",
                longest, long_ones, shown_at - run_end.load(), beats["events"].get<int>(), beats["handlers"].get<double>());
    return 0;
}
