// The window end to end: the real program (or the window around a fake core, for the
// bridge's own cases) under a private X server, D-Bus session with an unlocked keyring,
// PulseAudio daemon and fake cloud service, driven by WebKitWebDriver. Each test starts the
// program with fresh config and data folders. Screenshots of the states reached are kept in
// Testing/e2e of the build folder, and one more of the failing state when a test fails.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/temp_dir.hpp"
#include "support/window_session.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::TempDir;
using testing_support::WebDriver;
using testing_support::write_file;

using testing_support::WindowTest;
using testing_support::wav_bytes;
using testing_support::binary_dir;
using testing_support::fake_core_program;
using testing_support::have_real_program;
using testing_support::program;
using testing_support::real_program;


// ---- Boot and the shell ----

TEST_F(WindowTest, BootsWithHeaderDrawerAndHome) {
    open(program());
    shot("boot-home");
    // One script collects all these values, so they describe the same moment. The computed style
    // gives colours in rgb() form whatever notation the style sheet uses, hence the text compared
    // below.
    json view = driver->execute(
        "return { title: document.title, crumbs: document.querySelector('#crumbs').textContent,"
        " burger: document.querySelector('summary.hdr-burger').getAttribute('aria-label'),"
        " groups: [...document.querySelectorAll('#drawer nav')].map(n => n.getAttribute('aria-label')),"
        " background: getComputedStyle(document.body).backgroundColor,"
        " font: getComputedStyle(document.body).fontFamily, width: innerWidth, height: innerHeight };");
    EXPECT_EQ(view["title"], "Tarvel Hudlo");
    EXPECT_EQ(view["crumbs"], "Tarvel Hudlo");
    EXPECT_EQ(view["burger"], "Меню");
    // JSON arrays compare by position, so this also fixes the order of the drawer's groups.
    EXPECT_EQ(view["groups"], json({"Меню", "Новая запись", "Записи", "Программа"}));
    EXPECT_EQ(view["background"], "rgb(244, 244, 242)");
    // The computed value is the whole font list with its fallbacks, so the name is searched for
    // within it.
    EXPECT_NE(view["font"].get<std::string>().find("iA Writer Quattro S"), std::string::npos);
    EXPECT_EQ(view["width"], 1100);
    EXPECT_EQ(view["height"], 760);
    // The family above shows what the style asks for. The face itself loads in the background, so
    // it is waited for.
    EXPECT_TRUE(driver->wait_for("document.fonts.check('14px \"iA Writer Quattro S\"')"));

    open_drawer();
    shot("drawer-open");
    // The event does not bubble and its target is the document itself, so a listener on an element
    // inside the page would not receive it.
    driver->execute("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));");
    EXPECT_TRUE(driver->wait_for("!document.querySelector('details.drawer').open")) << "Escape closes the drawer";

    // Changing the hash keeps the same document loaded, so this exercises the page's own routing
    // and not a fresh start.
    driver->execute("location.hash = '#/settings';");
    ASSERT_TRUE(driver->wait_for("document.querySelector('#crumbs').textContent === 'Tarvel Hudlo/Настройки'"));
    EXPECT_EQ(driver->execute("return document.querySelector('#drawer a[href=\"#/settings\"]').getAttribute('aria-current');"),
              "page");
    shot("settings-route");
}

TEST_F(WindowTest, APlainBrowserShowsTheNoCoreText) {
    // The served front end over plain HTTP in WebKitGTK's own MiniBrowser.
    httplib::Server files;
    files.set_mount_point("/", (binary_dir() / "share" / "tarvel-hudlo" / "ui").string());
    // Binding happens before the thread starts, so the port is already known when the address is
    // built below.
    int port = files.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { files.listen_after_bind(); });
    fs::path browser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
    // An exception must not leave the test past the join below: destroying a thread that is still
    // joinable ends the whole test process. It is reported as a failure here and the clean-up
    // still runs.
    try {
        driver = std::make_unique<WebDriver>(browser, std::vector<std::string>{"--automation"}, env());
        driver->navigate("http://127.0.0.1:" + std::to_string(port) + "/index.html");
        EXPECT_TRUE(driver->wait_for("document.querySelector('#app .error')?.textContent === 'Tarvel Hudlo запущен без ядра'"));
        shot("plain-browser");
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    // The order matters: the browser goes first so that nothing is still asking for files, then
    // stop() makes listen_after_bind return, and with that the join can finish.
    driver.reset();
    files.stop();
    serving.join();
}

TEST_F(WindowTest, TheDrawerListsMeetingsWithBadgesSearchesAndCloses) {
    open(fake_core_program(), {"--meetings", "5", "--recording", "20250314-093003"});
    ASSERT_TRUE(driver->wait_for("document.querySelectorAll('[data-drawer-row]').length === 5"));
    EXPECT_TRUE(driver->wait_for("document.querySelector('#hdr-right .hdr-live')?.textContent.startsWith('Запись')"));
    shot("header-recording");
    open_drawer();
    // Each row becomes title, badge class and badge text, with empty strings where there is no
    // badge. A dot has a class but no text, so the second meeting reads as "Встреча 2", "mn-dot",
    // "".
    json rows = driver->execute(
        "return [...document.querySelectorAll('[data-drawer-row]')].map(r => [r.title, r.querySelector('.mn-count, .mn-dot')?.className ?? '', r.querySelector('.mn-count')?.textContent ?? '']);");
    EXPECT_EQ(rows[0], json({"Планёрка команды", "", ""}));
    EXPECT_EQ(rows[1], json({"Встреча 2", "mn-dot", ""})) << "tracks without a transcript";
    EXPECT_EQ(rows[2], json({"Встреча 3", "mn-count is-strong", "запись"}));
    EXPECT_EQ(rows[3], json({"Встреча 4", "", ""}));
    EXPECT_TRUE(driver->wait_for("document.querySelector('#drawer [data-clock]')?.textContent === '00:12:34'"));
    shot("drawer-meetings");

    driver->click("[data-drawer-search]");
    ASSERT_TRUE(driver->wait_for("document.querySelector('[data-drawer-filter]')"));
    // Setting a value from script fires no input event, so one is sent by hand, bubbling so that a
    // listener further up also gets it. The query has outer spaces and capitals: it finds
    // "Планёрка команды" only if the filter trims it and ignores case in Cyrillic too.
    driver->execute(
        "const f = document.querySelector('[data-drawer-filter]'); f.value = '  ПЛАН '; f.dispatchEvent(new Event('input', {bubbles: true}));");
    // Rows that do not match stay in the document and are marked hidden, so counting the elements
    // alone would still give five.
    EXPECT_EQ(driver->execute("return [...document.querySelectorAll('[data-drawer-row]')].filter(r => !r.hidden).map(r => r.title);"),
              json({"Планёрка команды"}));
    shot("drawer-search");
    driver->click("[data-drawer-search]");
    EXPECT_EQ(driver->execute("return [...document.querySelectorAll('[data-drawer-row]')].filter(r => !r.hidden).length;"), 5)
        << "hiding the field clears the filter";

    // Sent to the details element itself, the click has that element as its target, which is how a
    // click outside the drawer's content looks. A click on something inside would arrive with
    // another target.
    driver->execute("document.querySelector('details.drawer').dispatchEvent(new MouseEvent('click', {bubbles: true}));");
    EXPECT_TRUE(driver->wait_for("!document.querySelector('details.drawer').open")) << "a click on the backdrop closes";
    // Every way of closing needs an open drawer to start from, otherwise the wait after it would
    // pass without anything having happened.
    open_drawer();
    driver->click("[data-drawer-close]");
    EXPECT_TRUE(driver->wait_for("!document.querySelector('details.drawer').open")) << "the close button closes";
    open_drawer();
    driver->execute("location.hash = '#/m/20250314-093002';");
    EXPECT_TRUE(driver->wait_for("!document.querySelector('details.drawer').open")) << "a hash change closes";
    EXPECT_TRUE(driver->wait_for(
        "document.querySelector('[data-drawer-row][href=\"#/m/20250314-093002\"]')?.getAttribute('aria-current') === 'page'"));
}

// In the smallest window the drawer's list scrolls; its groups keep their rules between them
// instead of squeezing them onto the first row of the next group.
TEST_F(WindowTest, TheDrawersRulesKeepTheirPlaceWhenItsListScrolls) {
    open(fake_core_program(), {"--meetings", "8"});
    driver->set_window_size(760, 520);
    // The new size reaches the page some time after the request, and measuring earlier would read
    // the old layout.
    ASSERT_TRUE(driver->wait_for("innerWidth === 760 && innerHeight === 520")) << driver->execute("return [innerWidth, innerHeight];");
    ASSERT_TRUE(driver->wait_for("document.querySelectorAll('[data-drawer-row]').length === 8"));
    open_drawer();
    shot("drawer-small-window");
    // getBoundingClientRect leaves margins out, so they are added to get the space a rule really
    // claims. With a top edge at 100 and a margin of 8 the claimed space starts at 92, and the
    // group before it has to end by then.
    json layout = driver->execute(
        "const body = document.querySelector('#drawer');"
        "const rules = [...body.querySelectorAll('hr.mn-rule')].map((hr) => {"
        "  const r = hr.getBoundingClientRect(); const s = getComputedStyle(hr);"
        "  return { top: r.top - parseFloat(s.marginTop), bottom: r.bottom + parseFloat(s.marginBottom),"
        "    before: hr.previousElementSibling.getBoundingClientRect().bottom, after: hr.nextElementSibling.getBoundingClientRect().top,"
        "    next: hr.nextElementSibling.getAttribute('aria-label') }; });"
        "return { scrolls: body.scrollHeight > body.clientHeight, rules };");
    // The case depends on this: if everything fitted, the groups would not be under pressure and
    // the checks below would prove nothing.
    EXPECT_EQ(layout["scrolls"], true) << "eight meetings overflow the drawer at 760 × 520";
    // Four groups have three rules between them. The assertion also stops an empty list from
    // passing the loop unnoticed.
    ASSERT_EQ(layout["rules"].size(), 3u);
    for (const auto& rule : layout["rules"]) {
        // A rule's margin box lies between the groups around it.
        EXPECT_GE(rule["top"].get<double>() + 0.5, rule["before"].get<double>()) << "the rule before " << rule["next"];
        // The half pixel here and above allows for fractional layout positions.
        EXPECT_LE(rule["bottom"].get<double>() - 0.5, rule["after"].get<double>()) << "the rule before " << rule["next"];
    }
}

// ---- The bridge through the real web view (fake core) ----

TEST_F(WindowTest, CommandsCarryTheirDataBothWaysUnchanged) {
    open(fake_core_program());
    // Each piece would do harm if data were pasted into script or HTML source: both quotes, a
    // backtick, a backslash, a closing script tag, a template placeholder, and U+2028, which older
    // JavaScript treats as a line end inside a string although JSON allows it.
    const std::string tricky = "кавычки \" ' ` \\ </script><script>alert(1)</script> ${x} \u2028 конец";
    json echoed = page("return bridge.invoke('echo', { text: args[0], list: [1, null, true], nested: { a: args[0] } });",
                       {tricky});
    // The comparison goes through the whole value, so null, true and the number must keep their
    // types as well as their places.
    EXPECT_EQ(echoed["value"], json({{"text", tricky}, {"list", {1, nullptr, true}}, {"nested", {{"a", tricky}}}}));
    // Error text takes its own way back to the page, so it is tried with the same characters.
    json failed = page("return bridge.invoke('fail', { text: args[0] });", {"встреча «" + tricky + "» не найдена"});
    EXPECT_EQ(failed["error"], "встреча «" + tricky + "» не найдена");
    EXPECT_EQ(page("return bridge.invoke('no_such');")["error"], "нет такой команды: no_such");
    EXPECT_EQ(page("return bridge.invoke('drop_answer');")["error"], "команда осталась без ответа")
        << "a call the core drops is still answered";
    // An empty object has to come back as an object, not as null or an empty list.
    EXPECT_EQ(page("return bridge.invoke(args[0], {});", {"echo"})["value"], json::object());
}

TEST_F(WindowTest, EventsArriveInOrderBeforeTheirReplyAndStopWhenUnsubscribed) {
    open(fake_core_program());
    // The count is taken straight after the reply, so a reply that overtook the last event would
    // give 199 here. After stop() five more events are sent, and the 300 ms leave time for strays:
    // a subscription still alive would bring the total to 205.
    json result = page(
        "const seen = []; const stop = await bridge.on('hudlo://progress', (p) => seen.push(p));"
        "const reply = await bridge.invoke('events', { count: 200, text: args[0] });"
        "const before = seen.length; stop();"
        "await bridge.invoke('events', { count: 5, text: '' });"
        "await new Promise((r) => setTimeout(r, 300));"
        "return { reply, before, after: seen.length, ordered: seen.every((p, i) => p.n === i), text: seen[0].text };",
        {"\"</script>"});
    EXPECT_EQ(result["value"]["reply"], json({{"count", 200}}));
    EXPECT_EQ(result["value"]["before"], 200) << "every event came before its command's reply";
    EXPECT_EQ(result["value"]["after"], 200) << "no event after the unsubscribe";
    EXPECT_EQ(result["value"]["ordered"], true);
    EXPECT_EQ(result["value"]["text"], "\"</script>");
}

TEST_F(WindowTest, DialogsAnswerThroughTheWindowsServices) {
    open(fake_core_program(), {"--dialog-answer", "/tmp/встреча.m4a"});
    // The fake core is given one fixed answer, so both pickers return the same path. Its Cyrillic
    // name also has to survive the way back.
    json picked = page("const api = await import('./js/api.js'); return [await api.files.pickAudio(), await api.files.pickFolder()];");
    EXPECT_EQ(picked["value"], json({"/tmp/встреча.m4a", "/tmp/встреча.m4a"}));
}

TEST_F(WindowTest, TheConfirmationPromptWaitsForTheAnswer) {
    open(fake_core_program());
    // The script returns at once and leaves the outcome in a global, because waiting for the
    // promise inside it would hold up the clicks that are to settle it. The global goes from
    // 'pending' to true or false.
    const std::string ask =
        "window.__answer = 'pending'; import('./js/confirm.js').then(({ confirmAction }) =>"
        " confirmAction('Удалить запись «<b>x</b>»?', { confirm: 'Удалить' }).then((a) => { window.__answer = a; }));";
    driver->execute(ask);
    ASSERT_TRUE(driver->wait_for("document.querySelector('dialog.confirm')?.open"));
    // Had the question been parsed as HTML, the tags would be missing from textContent. Seeing
    // them here shows that the name is put in as plain text.
    EXPECT_EQ(driver->execute("return document.querySelector('.confirm-text').textContent;"), "Удалить запись «<b>x</b>»?");
    // A prompt that settled itself would do so shortly after opening, so it gets a moment before
    // the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(driver->execute("return window.__answer;"), "pending") << "nothing is answered before the user";
    shot("confirm");
    driver->click("[data-confirm-ok]");
    EXPECT_TRUE(driver->wait_for("window.__answer === true"));
    EXPECT_EQ(driver->execute("return document.querySelectorAll('dialog').length;"), 0);
    // Running the script again sets the global back to 'pending', so the true from the first round
    // cannot be mistaken for a new answer.
    driver->execute(ask);
    ASSERT_TRUE(driver->wait_for("document.querySelector('dialog.confirm')?.open"));
    driver->click("[data-confirm-cancel]");
    EXPECT_TRUE(driver->wait_for("window.__answer === false"));
}

// ---- Media through the window's media server ----


TEST_F(WindowTest, AnAllowedFilePlaysAndSeeksAndOthersAreRefused) {
    // Two sibling folders: only the first is passed to 'allow' below, so the second file exists
    // and is valid audio but lies outside what was permitted.
    fs::create_directories(home / "library" / "m" / "audio");
    fs::create_directories(home / "private");
    write_file(home / "library" / "m" / "audio" / "me.wav", wav_bytes(3000));
    write_file(home / "private" / "other.wav", wav_bytes(1000));
    open(fake_core_program());
    // load resolves in both cases and never rejects, so a refused file shows up as ok: false
    // instead of ending the script. The onseeked handler may be set after currentTime, since the
    // event is delivered only once the running script has yielded.
    json result = page(
        "const api = await import('./js/api.js');"
        "await bridge.invoke('allow', { path: args[0] });"
        "const load = (path) => new Promise((resolve) => { const a = new Audio(); a.preload = 'auto';"
        "  a.onloadedmetadata = () => resolve({ ok: true, duration: a.duration, a });"
        "  a.onerror = () => resolve({ ok: false }); a.src = api.files.src(path); });"
        "const mine = await load(args[1]);"
        "mine.a.currentTime = 2; await new Promise((r) => { mine.a.onseeked = r; });"
        "const other = await load(args[2]);"
        "return { ok: mine.ok, duration: mine.duration, at: mine.a.currentTime, other: other.ok };",
        {(home / "library").string(), (home / "library/m/audio/me.wav").string(), (home / "private/other.wav").string()});
    // A script that threw has no "value", and the dump then shows its error.
    ASSERT_TRUE(result.contains("value")) << result.dump();
    EXPECT_EQ(result["value"]["ok"], true);
    // wav_bytes takes milliseconds, so 3000 gives a duration of 3.0 seconds.
    EXPECT_NEAR(result["value"]["duration"].get<double>(), 3.0, 0.05);
    EXPECT_NEAR(result["value"]["at"].get<double>(), 2.0, 0.05);
    EXPECT_EQ(result["value"]["other"], false);
}

// ---- The page stays on its own origin ----

// A local server that counts what reaches it: nothing should.
struct Tripwire {
    httplib::Server server;
    // Atomic because the handler counts on the server's threads while the test reads from its own.
    std::atomic<int> hits{0};
    int port = 0;
    std::thread thread;
    Tripwire() {
        // The pattern takes any path and the answer is a success, so a request that gets through
        // is counted whatever it asked for.
        server.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
            ++hits;
            res.set_content("x", "text/plain");
        });
        // As the port is settled before the thread starts, url() is usable once the constructor
        // returns.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    // stop() has to come first, since the thread stays in listen_after_bind until then and the
    // join would not return.
    ~Tripwire() {
        server.stop();
        thread.join();
    }
    // The path must bring its own leading slash: "/img.png" becomes the local address, the port
    // and then /img.png.
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

TEST_F(WindowTest, RemoteImagesAndScriptsInANoteAreNotLoaded) {
    Tripwire tripwire;
    open(program());
    // The note tries a Markdown image, a raw img tag and a script tag, because the renderer meets
    // each of them differently. The last link is ordinary content.
    std::string note = "# Итоги\n\n![схема](" + tripwire.url("/img.png") + ")\n\n<img src=\"" + tripwire.url("/raw.png") +
                       "\">\n\n<script src=\"" + tripwire.url("/s.js") + "\"></script>\n\n[ссылка](https://example.com/)";
    // Besides the rendered note, the script adds a script element and a fetch of its own. These do
    // not pass through renderMarkdown, so they test the page's policy apart from the sanitizer.
    // The half second gives slow requests time to arrive.
    json result = page(
        "const { renderMarkdown } = await import('./js/markdown.js');"
        "const box = document.createElement('div'); box.className = 'md'; box.innerHTML = renderMarkdown(args[0]);"
        "document.querySelector('#app').append(box);"
        "const s = document.createElement('script'); s.src = args[1]; document.head.append(s);"
        "let fetched = 'blocked'; try { await fetch(args[1]); fetched = 'loaded'; } catch {}"
        "await new Promise((r) => setTimeout(r, 500));"
        "return { images: box.querySelectorAll('img').length, scripts: box.querySelectorAll('script').length, fetched,"
        "  loaded: [...box.querySelectorAll('img')].filter((i) => i.naturalWidth > 0).length };",
        {note, tripwire.url("/injected.js")});
    ASSERT_TRUE(result.contains("value")) << result.dump();
    EXPECT_EQ(result["value"]["scripts"], 0) << "DOMPurify drops scripts";
    EXPECT_EQ(result["value"]["loaded"], 0);
    EXPECT_EQ(result["value"]["fetched"], "blocked");
    // This is the deciding check. The server's "x" is not an image, so naturalWidth would stay 0
    // even if a request had got through, whereas the counter would show it.
    EXPECT_EQ(tripwire.hits.load(), 0) << "the content policy keeps every remote load out";
    shot("note-with-remote-content");
}

TEST_F(WindowTest, ALinkOpensInTheDesktopsBrowserAndThePageStays) {
    // A fake default browser that writes down what it was asked to open.
    const fs::path opened =
        fake_default_handler("fake-browser", {"x-scheme-handler/https", "x-scheme-handler/http", "x-scheme-handler/mailto"});
    open(program());
    std::string before = driver->url();
    driver->execute(
        "const a = document.createElement('a'); a.id = 'out'; a.href = 'https://example.com/key?x=1'; a.textContent = 'Где взять ключ';"
        "document.querySelector('#app').append(a);"
        "const b = document.createElement('a'); b.id = 'blank'; b.href = 'https://example.com/blank'; b.target = '_blank'; b.textContent = 'новое окно';"
        "document.querySelector('#app').append(b);");
    // These are clicks made through the driver, as a user would make them. The script further down
    // navigates without one, and the two must be treated differently.
    driver->click("#out");
    driver->click("#blank");
    // The file is read afresh on each call, and one that does not exist yet reads as an empty
    // string.
    auto read_opened = [&] {
        std::ifstream in(opened);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Waits up to 100 × 50 ms, or 5 seconds, for the second link. The exact comparison after it
    // then requires both addresses, in click order and once each.
    for (int i = 0; i < 100 && read_opened().find("blank") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read_opened(), "https://example.com/key?x=1\nhttps://example.com/blank\n");
    EXPECT_EQ(driver->url(), before) << "the window keeps its page";
    EXPECT_EQ(driver->execute("return window.open('https://example.com/popup') === null;"), true);
    driver->execute("location.href = 'https://example.com/scripted';");
    // A refused navigation gives nothing to wait for, so a fixed pause leaves time for a wrong one
    // to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(driver->url(), before) << "a navigation away that no click asked for is refused";
    EXPECT_EQ(read_opened().find("scripted"), std::string::npos);
    EXPECT_EQ(read_opened().find("popup"), std::string::npos);
}

// ---- The real core behind the window ----

TEST_F(WindowTest, TheCoreAnswersThroughTheWindow) {
    if (!have_real_program()) GTEST_SKIP() << "the program is built once the core's dispatcher exists";
    // The core allows its library folder for playback at start-up.
    fs::path library = home / "data" / "com.tarvelhudlo.app" / "meetings";
    fs::create_directories(library / "x" / "audio");
    write_file(library / "x" / "audio" / "me.wav", wav_bytes(2000));
    write_file(home / "outside.wav", wav_bytes(2000));
    open(real_program());
    // A file that cannot be played resolves to null, which arrives here as a JSON null and is told
    // apart from a duration.
    json played = page(
        "const { files } = await import('./js/api.js');"
        "const load = (path) => new Promise((resolve) => { const a = new Audio();"
        "  a.onloadedmetadata = () => resolve(a.duration); a.onerror = () => resolve(null); a.src = files.src(path); });"
        "return [await load(args[0]), await load(args[1])];",
        {(library / "x/audio/me.wav").string(), (home / "outside.wav").string()});
    ASSERT_TRUE(played.contains("value")) << played.dump();
    EXPECT_NEAR(played["value"][0].get<double>(), 2.0, 0.05);
    EXPECT_EQ(played["value"][1], nullptr);
    // Both expected failures are caught inside the script, so one run returns every result. 'no
    // error' marks a call that wrongly succeeded. The first asks for an unknown meeting, the
    // second leaves out the argument.
    json result = page(
        "const { api } = await import('./js/api.js'); const out = {};"
        "out.meetings = await api.listMeetings(); out.status = await api.recorderStatus();"
        "out.cancel = await api.cancelJob('none');"
        "try { await api.getMeeting('20250101-000000'); out.missing = 'no error'; } catch (e) { out.missing = e.message; }"
        "try { await bridge.invoke('get_meeting', {}); out.bad = 'no error'; } catch (e) { out.bad = e.message; }"
        "const settings = await api.getSettings(); out.capture = settings.capture_supported;"
        "return out;");
    ASSERT_TRUE(result.contains("value")) << result.dump();
    EXPECT_EQ(result["value"]["meetings"], json::array());
    EXPECT_EQ(result["value"]["status"], nullptr);
    EXPECT_EQ(result["value"]["cancel"], nullptr);
    EXPECT_EQ(result["value"]["capture"], true);
    // The message must name the meeting asked for; the rest of its wording is free.
    EXPECT_NE(result["value"]["missing"].get<std::string>().find("20250101-000000"), std::string::npos)
        << result["value"]["missing"];
    EXPECT_NE(result["value"]["bad"], "no error");
}

// ---- Starting the program ----

struct Finished {
    // Stays -1 unless the program exits by itself. Exit codes run from 0 to 255, so it cannot be
    // confused with one.
    int status = -1;
    std::string output;
};

// Runs a program with exactly the given environment and polls until it ends or the seconds run
// out. The first argument must be a path, because posix_spawn does not search PATH. Output goes to
// a file, so a talkative program cannot block on a full pipe while nobody reads.
Finished run_program(const std::vector<std::string>& argv, const std::vector<std::string>& environment, int seconds) {
    TempDir dir;
    fs::path log = dir / "out.txt";
    // These hold pointers into the callers' strings, which therefore have to stay unchanged until
    // the spawn. Both lists must end with a null pointer.
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in this order in the child: standard output is opened on the log first, then
    // standard error is made a copy of it. The other way round, errors would miss the log.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    Finished run;
    // Twenty rounds of 50 ms make a second, so a limit of 20 seconds means 400 rounds.
    for (int i = 0; i < seconds * 20; ++i) {
        int status = 0;
        // With WNOHANG the call returns 0 while the child is still running and its pid once it has
        // ended.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (run.status == -1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // The log has to be read before returning, as it lies in a temporary folder owned by this
    // call.
    run.output = testing_support::read_file(log);
    return run;
}

TEST_F(WindowTest, WithoutADisplayItSaysSoInOneLine) {
    auto environment = env();
    // The equals sign is part of the prefix, so just that variable goes; WAYLAND_DISPLAY, for one,
    // does not start with it.
    std::erase_if(environment, [](const std::string& e) { return e.starts_with("DISPLAY="); });
    Finished run = run_program({program().string()}, environment, 20);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.output.find("нет дисплея"), std::string::npos) << run.output;
    // Both output streams share the log, so a stray warning on either of them would also break the
    // count.
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
}

TEST_F(WindowTest, AFailedStartSaysSoWithItsCause) {
    Finished failed = run_program({fake_core_program().string(), "--fail-setup", "нет папки настроек"}, env(), 30);
    EXPECT_NE(failed.status, 0);
    // The newline belongs to the search, so the cause has to end the line with nothing after it.
    EXPECT_NE(failed.output.find("Tarvel Hudlo не запустился: нет папки настроек\n"), std::string::npos) << failed.output;

    // A program without its front end beside it.
    fs::create_directories(home / "bare" / "bin");
    // Only the executable is copied, so the new place has a bin folder without the share folder
    // that belongs next to it.
    fs::copy_file(fake_core_program(), home / "bare" / "bin" / "fake_core_window");
    Finished bare = run_program({(home / "bare" / "bin" / "fake_core_window").string()}, env(), 30);
    EXPECT_NE(bare.status, 0);
    EXPECT_NE(bare.output.find("Tarvel Hudlo не запустился: нет файлов окна"), std::string::npos) << bare.output;

    Finished usage = run_program({fake_core_program().string(), "--no-such-option"}, env(), 30);
    // Status 2 is reserved here for a wrong command line, while the failed starts above are only
    // required not to return 0.
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.output.find("--no-such-option"), std::string::npos) << usage.output;
}

TEST_F(WindowTest, ASecondStartBringsTheFirstWindowForward) {
    // Two starts in one desktop session: the second hands over to the first and ends.
    auto environment = env();
    std::vector<std::string> argv = {program().string(), "--service-url", testing_support::window_services().service.base()};
    pid_t first = -1;
    {
        // Started by hand because run_program would wait for the end, and this one has to keep
        // running beside the second.
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        ASSERT_EQ(posix_spawn(&first, args[0], &actions, nullptr, args.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    // The first start needs time to take its place in the session. If the second came too early,
    // it could become the first itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Finished second = run_program(argv, environment, 20);
    // A second start that opened its own window would still be running after 20 seconds and give
    // -1 here.
    EXPECT_EQ(second.status, 0) << second.output;
    int status = 0;
    // 0 means the child exists and has not ended. A program that had already quit would return its
    // pid instead.
    EXPECT_EQ(::waitpid(first, &status, WNOHANG), 0) << "the first window is still open";
    ::kill(first, SIGTERM);
    ::waitpid(first, &status, 0);
}

TEST_F(WindowTest, TheInstalledProgramFindsItsFiles) {
    if (!have_real_program()) GTEST_SKIP() << "the program is built once the core's dispatcher exists";
    fs::path prefix = home / "prefix";
    // env looks up cmake on PATH, which run_program does not do itself.
    Finished install = run_program({"/usr/bin/env", "cmake", "--install", binary_dir().string(), "--prefix", prefix.string()},
                                   env(), 120);
    ASSERT_EQ(install.status, 0) << install.output;
    for (const char* file : {"bin/tarvel_hudlo", "share/tarvel-hudlo/ui/index.html", "share/tarvel-hudlo/ui/vendor/marked.js",
                             "share/tarvel-hudlo/ui/vendor/purify.js", "share/tarvel-hudlo/models/voices.onnx",
                             "share/applications/com.tarvelhudlo.app.desktop",
                             "share/icons/hicolor/scalable/apps/com.tarvelhudlo.app.svg"})
        EXPECT_TRUE(fs::exists(prefix / file)) << file;
    // A default-constructed iterator is the end, so the distance is the number of entries. Adding
    // or dropping a font file means changing the 5.
    EXPECT_EQ(std::distance(fs::directory_iterator(prefix / "share/tarvel-hudlo/ui/fonts"), fs::directory_iterator()), 5);
    // Started from the new prefix, the program has to work with the files laid down there by the
    // install.
    open(prefix / "bin" / "tarvel_hudlo");
    // fonts.load resolves to the list of faces it loaded, so a missing font file would not give
    // the single face expected below. Reading the settings shows that the core answers from this
    // place too.
    json loaded = page(
        "const faces = await document.fonts.load('14px \"JetBrains Mono\"');"
        "const { api } = await import('./js/api.js'); const settings = await api.getSettings();"
        "return { mono: faces.length, text: document.fonts.check('14px \"iA Writer Quattro S\"'), settings: typeof settings };");
    EXPECT_EQ(loaded["value"], json({{"mono", 1}, {"text", true}, {"settings", "object"}})) << loaded.dump();
}

}  // namespace
