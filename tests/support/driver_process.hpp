// hudlo_driver as a child process for the end-to-end test and the benchmark: requests are
// written to its input, its reply and event lines are read back. Test-only.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

namespace testing_support {

// The driver built beside the running test or benchmark (build/tests/hudlo_driver).
std::filesystem::path driver_program();

class DriverProcess {
public:
    // Starts the program with the arguments, this process's environment and `environment`
    // ("NAME=value") over it; throws std::runtime_error when it cannot.
    DriverProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& environment = {});
    ~DriverProcess();
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    // Writes one line (a newline is added).
    void send(std::string_view line);
    // Sends {"id":N,"cmd":...,"args":...} with a fresh id and waits for its reply; events that
    // come first are kept.
    nlohmann::json call(std::string_view cmd, std::string_view args_json = "{}");
    // The next line of output, parsed, waiting at most `limit`; nothing at the end of output.
    std::optional<nlohmann::json> next(std::chrono::milliseconds limit = std::chrono::seconds(60));
    // The reply to `id`, keeping what comes before it.
    nlohmann::json reply_to(long id, std::chrono::milliseconds limit = std::chrono::seconds(60));

    // Every event line read so far, and every reply line that was not waited for.
    std::vector<nlohmann::json> events;
    std::vector<nlohmann::json> other_replies;

    // Closes the input and waits for the exit status (-1 if killed); the remaining lines are
    // read into events and other_replies.
    int finish(std::chrono::seconds limit = std::chrono::seconds(60));
    long last_id() const { return next_id_ - 1; }
    long fresh_id() { return next_id_++; }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
    long next_id_ = 1;
};

}  // namespace testing_support
