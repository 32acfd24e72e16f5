// A private X server (Xvfb) for one test run: it picks its own free display number
// (-displayfd), listens on no TCP port and ends with the object.
#pragma once

#include <string>

#include <sys/types.h>

namespace testing_support {

class XServer {
public:
    // Throws std::runtime_error when Xvfb does not come up.
    XServer();
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // ":N"
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace testing_support
