// The fixture of the window's end-to-end tests: the services every test of a run shares (a
// private X server, a D-Bus session with an unlocked keyring, a PulseAudio daemon and the fake
// cloud service, started once per test program) and, per test, fresh config and data folders,
// the program under WebKitWebDriver, screenshots and a way to run page code through the bridge.
// Test-only.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_openrouter.hpp"
#include "support/keyring_session.hpp"
#include "support/pulse_server.hpp"
#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"
#include "support/x_server.hpp"

namespace testing_support {

struct WindowServices {
    XServer x;
    KeyringSession keyring;
    PulseServer pulse;
    fake_openrouter::Server service;
};

// Started before the first test of the program and ended after the last.
WindowServices& window_services();

std::filesystem::path binary_dir();
std::filesystem::path fake_core_program();  // the window around a fake core
std::filesystem::path real_program();
bool have_real_program();
// The program the boot and policy cases run: the real one once it is built.
std::filesystem::path program();

// A 16 kHz mono 16-bit WAV file of `ms` milliseconds of a quiet saw tone.
std::string wav_bytes(int ms);

class WindowTest : public ::testing::Test {
protected:
    TempDir home;
    std::unique_ptr<WebDriver> driver;

    // The program's environment: the shared services, and HOME and the XDG folders in `home`.
    std::vector<std::string> env() const;
    // Starts the program with --automation and the fake service's address, and waits for the
    // page to boot.
    void open(const std::filesystem::path& app, std::vector<std::string> extra = {});
    // Makes a fake desktop program, named `name`, the default handler of `mime_types` in this
    // test's folders; it appends every location it is asked to open, one a line, to the file
    // whose path it returns.
    std::filesystem::path fake_default_handler(const std::string& name, const std::vector<std::string>& mime_types);
    // Opens the drawer and waits out its slide-in, so that its buttons stand still for clicks.
    void open_drawer();
    // Saves a screenshot in Testing/e2e of the build folder, after the page's last paint.
    void shot(const std::string& name);
    // Runs an async script whose body awaits `code` (with `bridge` imported) and returns
    // {"value": …}, or {"error": text} for a rejection.
    nlohmann::json page(const std::string& code, nlohmann::json args = nlohmann::json::array());

    void TearDown() override;
};

}  // namespace testing_support
