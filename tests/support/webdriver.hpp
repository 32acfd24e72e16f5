// A W3C WebDriver client for the end-to-end tests of the window: it starts WebKitWebDriver on a
// free port with the given environment, opens one session on the given program (which must
// take --automation), and offers the few commands the tests use. Test-only.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

namespace testing_support {

class WebDriver {
public:
    // Throws std::runtime_error (with the driver's reply) when no session can be made.
    WebDriver(const std::filesystem::path& program, const std::vector<std::string>& args,
              const std::vector<std::string>& environment);
    ~WebDriver();
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    // The script's return value. A script error throws std::runtime_error with its message.
    nlohmann::json execute(const std::string& script, nlohmann::json args = nlohmann::json::array());
    // The script gets a callback as its last argument and settles by calling it.
    nlohmann::json execute_async(const std::string& script, nlohmann::json args = nlohmann::json::array());
    // Waits until `condition` (a script expression) is truthy; false on time-out.
    bool wait_for(const std::string& condition, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    void click(const std::string& css);
    // Presses and releases each key in turn on the focused element, as the keyboard would:
    // a character, or one of WebDriver's key codes ("\uE007" Enter, "\uE014" ArrowRight, …).
    void keys(const std::vector<std::string>& keys);
    std::string url();
    void navigate(const std::string& url);
    // Writes the window's screenshot as PNG.
    void screenshot(const std::filesystem::path& png);
    // Resizes the window, as its user would by dragging its edge.
    void set_window_size(int width, int height);

private:
    pid_t driver_ = -1;
    int port_ = 0;
    std::string session_;
    nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body);
};

}  // namespace testing_support
