/*
 * Starts the shared services once through a GoogleTest environment and runs the program for each
 * test in that test's own folders. The services pointer is set before the first test and cleared
 * after the last, and env() and open() read it, so they work only while tests run. open() hands
 * env() to a new WebDriver, which open_drawer() and page() then need. TearDown() takes a picture
 * of a failed test before it closes the window.
 */
#include "support/window_session.hpp"

#include <chrono>
#include <cstdlib>
#include <cstdint>

namespace testing_support {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Null outside the span from SetUp to TearDown, so window_services() must not be called from
// static initialisers or before RUN_ALL_TESTS.
WindowServices* services = nullptr;

class Environment : public ::testing::Environment {
public:
    void SetUp() override { services = new WindowServices(); }
    void TearDown() override {
        delete services;
        services = nullptr;
    }
};
// The variable exists for its initialiser, which registers the environment before main runs.
// GoogleTest owns the object and deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

WindowServices& window_services() { return *services; }

fs::path binary_dir() {
    const char* dir = std::getenv("HUDLO_BINARY_DIR");
    return dir ? fs::path(dir) : fs::current_path();
}
fs::path fake_core_program() { return binary_dir() / "bin" / "fake_core_window"; }
fs::path real_program() { return binary_dir() / "bin" / "tarvel_hudlo"; }
bool have_real_program() { return fs::exists(real_program()); }
fs::path program() { return have_real_program() ? real_program() : fake_core_program(); }

// For 1000 ms this makes 16000 samples, so 32000 bytes of data, a RIFF size of 32036 and a file of
// 32044 bytes.
std::string wav_bytes(int ms) {
    const int samples = ms * 16;
    std::string data(static_cast<std::size_t>(samples) * 2, '\0');
    // Only the low byte of each sample is set. Its value runs from 0 to 117 and so fits without a
    // sign; the tooth repeats every 40 samples, which is 400 Hz.
    for (int i = 0; i < samples; ++i) data[static_cast<std::size_t>(2 * i)] = static_cast<char>((i % 40) * 3);
    // Shifting the bytes out one by one gives the little-endian order WAV needs, whatever the
    // host's own order is.
    auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    return "RIFF" + u32(36 + static_cast<std::uint32_t>(data.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(16000) +
           u32(32000) + u16(2) + u16(16) + "data" + u32(static_cast<std::uint32_t>(data.size())) + data;
}

// Writes a script, a desktop entry that runs it and the list that makes it the default. The last
// two lie in the folders that env() names as XDG_DATA_HOME and XDG_CONFIG_HOME, which is how the
// program finds them.
fs::path WindowTest::fake_default_handler(const std::string& name, const std::vector<std::string>& mime_types) {
    const fs::path opened = home / (name + "-opened.txt");
    const fs::path script = home / (name + ".sh");
    // The script's first run creates the returned file, so until something is opened the file does
    // not exist.
    write_file(script, "#!/bin/sh\necho \"$1\" >> '" + opened.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    std::string types, defaults;
    // For the name "x" and the type "text/html" this adds "text/html;" to the entry and
    // "text/html=x.desktop" to the defaults.
    for (const std::string& type : mime_types) {
        types += type + ";";
        defaults += type + "=" + name + ".desktop\n";
    }
    fs::create_directories(home / "data" / "applications");
    write_file(home / "data" / "applications" / (name + ".desktop"),
               "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + script.string() + " %u\nMimeType=" + types + "\n");
    fs::create_directories(home / "config");
    write_file(home / "config" / "mimeapps.list", "[Default Applications]\n" + defaults);
    return opened;
}

std::vector<std::string> WindowTest::env() const {
    auto list = services->keyring.environment();
    // HOME is replaced in place, because with a second entry appended a look-up would still find
    // the first one.
    for (auto& entry : list)
        if (entry.starts_with("HOME=")) entry = "HOME=" + home.path().string();
    list.push_back("DISPLAY=" + services->x.display());
    list.push_back("PULSE_SERVER=" + services->pulse.address());
    list.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    list.push_back("XDG_DATA_HOME=" + (home / "data").string());
    // These two keep GTK from looking for an accessibility bus.
    list.push_back("GTK_A11Y=none");
    list.push_back("NO_AT_BRIDGE=1");
    return list;
}

// A failed ASSERT returns from this function only; the calling test runs on unless it checks for a
// fatal failure.
void WindowTest::open(const fs::path& app, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--automation", "--service-url", services->service.base()};
    args.insert(args.end(), extra.begin(), extra.end());
    // The new session is made before the old one is dropped, so a test that reopens the program
    // without resetting driver first has two running for a moment.
    driver = std::make_unique<WebDriver>(app, args, env());
    ASSERT_TRUE(driver->wait_for("document.querySelector('#drawer .drawer-top') && document.querySelector('#app > :not(.home-static)')"))
        << "the page did not boot";
}

void WindowTest::open_drawer() {
    driver->click("summary.hdr-burger");
    ASSERT_TRUE(driver->wait_for("document.querySelector('details.drawer').open"));
    // Clicks land where an element is drawn: wait until the drawer has slid in, which a busy
    // machine can take far longer than the animation's quarter second to draw.
    ASSERT_TRUE(driver->wait_for(
        "document.querySelector('details.drawer').getAnimations({ subtree: true }).every((a) => a.playState === 'finished')"));
}

// Errors are swallowed, so that a failed picture does not hide the result of the test itself.
void WindowTest::shot(const std::string& name) {
    if (!driver) return;
    fs::path folder = binary_dir() / "Testing" / "e2e";
    fs::create_directories(folder);
    try {
        // Two animation frames, so that the picture shows what the page last changed. The window
        // draws on the CPU, and WebKit takes a screenshot only after its next paint: a page with
        // nothing left to paint would keep the screenshot waiting until WebDriver gives up. So a
        // pixel that nobody can see changes while the screenshot waits.
        driver->execute_async(
            "const done = arguments[0]; const dot = document.createElement('div'); dot.id = '__shot_dot';"
            "dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;"
            "z-index:2147483647;background:rgb(0,0,0);opacity:0.01';"
            "document.documentElement.append(dot);"
            "window.__shotTick = setInterval(() => { dot.style.opacity = dot.style.opacity === '0.01' ? '0.02' : '0.01'; }, 30);"
            "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
        // Caught separately so that the timer and the dot are removed from the page even when the
        // screenshot fails.
        try {
            driver->screenshot(folder / (name + ".png"));
        } catch (...) {
        }
        driver->execute("clearInterval(window.__shotTick); document.getElementById('__shot_dot')?.remove();");
    } catch (...) {
    }
}

void WindowTest::TearDown() {
    if (HasFailure()) {
        auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        shot(std::string(info->name()) + "-failed");
    }
    // Closes the window while the home folder and the shared services it uses still exist.
    driver.reset();
}

// The code has to return its value: "return args[0] + 1;" with [2] gives {"value": 3}. The driver
// appends its callback to the arguments, so args.length is one more than the caller passed. An
// undefined result becomes null, because JSON would otherwise drop the member.
json WindowTest::page(const std::string& code, json args) {
    std::string script =
        "const done = arguments[arguments.length - 1]; const args = arguments;"
        "(async () => { const bridge = await import('./js/bridge.js'); " + code + " })()"
        ".then((v) => done({ value: v === undefined ? null : v }), (e) => done({ error: e && e.message !== undefined ? e.message : String(e) }));";
    return driver->execute_async(script, std::move(args));
}

}  // namespace testing_support
