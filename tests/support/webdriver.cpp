/*
 * Talks to a WebKitWebDriver process over HTTP with JSON bodies. The constructor spawns that
 * process and opens one session; the page commands then build a path under the session's id and go
 * through call(), which unwraps the reply's value or throws std::runtime_error. The constructor
 * and click() decide whether to try again by searching the text of those exceptions, so the
 * wording thrown by call() is part of the control flow. The destructor closes the session first
 * and the process second, since the process has to be alive to answer the request.
 */
#include "support/webdriver.hpp"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include "base/base64.hpp"

namespace testing_support {

namespace {

using nlohmann::json;

// Binds to port 0, for which the kernel picks an unused port, and reads the choice back with
// getsockname. The socket is closed before returning so that the driver can bind the port itself.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    int port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// The result points into the given strings, so the vector must outlive it and stay unchanged. The
// closing null is how posix_spawnp finds the end of both argv and the environment.
std::vector<char*> c_array(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

// If this throws, the destructor does not run, so the failure path below has to end and reap the
// child itself.
WebDriver::WebDriver(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& environment) {
    port_ = free_port();
    std::vector<std::string> argv = {"WebKitWebDriver", "--port=" + std::to_string(port_), "--host=127.0.0.1"};
    auto a = c_array(argv);
    // This is the child's whole environment: nothing is added from the test process, so the caller
    // must list all that the driver and the program need.
    auto e = c_array(environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int rc = ::posix_spawnp(&driver_, "WebKitWebDriver", &actions, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start WebKitWebDriver");

    json capabilities = {{"capabilities",
                          {{"alwaysMatch",
                            {{"webkitgtk:browserOptions", {{"binary", program.string()}, {"args", args}}}}}}}};
    std::string last_error = "WebKitWebDriver did not answer";
    // Allows about 10 s (100 tries, 100 ms apart) for the driver to start listening.
    for (int attempt = 0; attempt < 100; ++attempt) {
        try {
            json reply = call("POST", "/session", capabilities);
            session_ = reply.at("sessionId").get<std::string>();
            return;
        } catch (const std::exception& error) {
            last_error = error.what();
            // Only a missing answer is worth another try. Any other error means that the driver is
            // up and has refused the session, and its message goes into the exception.
            if (last_error.find("not reachable") == std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ::kill(driver_, SIGTERM);
    ::waitpid(driver_, nullptr, 0);
    driver_ = -1;
    throw std::runtime_error("no WebDriver session: " + last_error);
}

WebDriver::~WebDriver() {
    // Nothing may escape a destructor, so a session that cannot be closed is ignored and the
    // process is ended all the same.
    if (!session_.empty()) {
        try {
            call("DELETE", "/session/" + session_, nullptr);
        } catch (...) {
        }
    }
    // The guard matters because kill() with -1 would signal every process this user may signal.
    if (driver_ > 0) {
        ::kill(driver_, SIGTERM);
        // A signal can interrupt the wait; repeating it makes sure the child is reaped and does
        // not stay a zombie.
        while (::waitpid(driver_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

// The body is sent with POST only; GET and DELETE ignore it, so their callers pass nullptr.
json WebDriver::call(const std::string& method, const std::string& path, const json& body) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    httplib::Result result = method == "GET"      ? client.Get(path.c_str())
                             : method == "DELETE" ? client.Delete(path.c_str())
                                                  : client.Post(path.c_str(), body.dump(), "application/json");
    if (!result) throw std::runtime_error("WebKitWebDriver not reachable");
    // With exceptions turned off, parse marks bad input as discarded, which lets the error below
    // quote the raw reply.
    json reply = json::parse(result->body, nullptr, false);
    if (reply.is_discarded()) throw std::runtime_error("WebDriver reply is not JSON: " + result->body);
    json value = reply.value("value", json());
    // The error code goes into the text: a refused click reads "POST /session/…/click: stale
    // element reference: …", and click() looks for that code.
    if (result->status >= 400) {
        std::string message = value.is_object() ? value.value("error", "") + ": " + value.value("message", "") : value.dump();
        throw std::runtime_error(method + " " + path + ": " + message);
    }
    return value;
}

json WebDriver::execute(const std::string& script, json args) {
    return call("POST", "/session/" + session_ + "/execute/sync", {{"script", script}, {"args", args}});
}

json WebDriver::execute_async(const std::string& script, json args) {
    return call("POST", "/session/" + session_ + "/execute/async", {{"script", script}, {"args", args}});
}

// An exception counts as "not yet", since the page may still be loading. The deadline is checked
// between polls only, so a slow script can overrun it, and a zero timeout returns false without
// looking at the page.
bool WebDriver::wait_for(const std::string& condition, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        try {
            json value = execute("return !!(" + condition + ");");
            if (value.is_boolean() && value.get<bool>()) return true;
        } catch (...) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void WebDriver::click(const std::string& css) {
    // The page redraws its buttons when its state changes; one redrawn between the look-up and the
    // click is found again, as a person would click the button now on screen.
    for (int attempt = 1;; ++attempt) {
        try {
            json found = call("POST", "/session/" + session_ + "/element", {{"using", "css selector"}, {"value", css}});
            // The element reference is an object whose one key is a fixed identifier from the
            // WebDriver standard, so the first member's value is the id.
            std::string id = found.begin().value().get<std::string>();
            call("POST", "/session/" + session_ + "/element/" + id + "/click", json::object());
            return;
        } catch (const std::runtime_error& error) {
            // Only a stale element is looked up again. The fifth failure, or any other error such
            // as a selector that matches nothing, goes on to the caller.
            if (attempt == 5 || std::string_view(error.what()).find("stale element reference") == std::string_view::npos) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

// Each key is released before the next goes down: "a", "b" becomes down a, up a, down b, up b. A
// modifier is therefore not held for the key after it.
void WebDriver::keys(const std::vector<std::string>& keys) {
    json actions = json::array();
    for (const auto& key : keys) {
        actions.push_back({{"type", "keyDown"}, {"value", key}});
        actions.push_back({{"type", "keyUp"}, {"value", key}});
    }
    call("POST", "/session/" + session_ + "/actions",
         {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}});
}

std::string WebDriver::url() { return call("GET", "/session/" + session_ + "/url", nullptr).get<std::string>(); }

void WebDriver::navigate(const std::string& url) {
    call("POST", "/session/" + session_ + "/url", {{"url", url}});
}

void WebDriver::set_window_size(int width, int height) {
    call("POST", "/session/" + session_ + "/window/rect", {{"width", width}, {"height", height}});
}

void WebDriver::screenshot(const std::filesystem::path& png) {
    std::string encoded = call("GET", "/session/" + session_ + "/screenshot", nullptr).get<std::string>();
    auto bytes = base64::decode(encoded);
    // A picture that does not decode leaves no file behind.
    if (!bytes) return;
    std::ofstream out(png, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
}

}  // namespace testing_support
