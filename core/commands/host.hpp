// What the core needs of the program around it. Two programs host the core: the window
// (shell/) and the JSON-lines test driver (tests/tools/hudlo_driver). The core includes no GTK
// or WebKit header; everything it needs of a window goes through this interface, and policy
// (what to allow, what to open, which texts to show) stays in the core.
//
// Threads: `emit` and `post_to_main` may be called from any thread; `allow_playback` and
// `open_location` only from the host's main thread (main-thread commands and set-up call them).
//
// Ordering: the host carries events and command answers to the page through one ordered queue.
// An event emitted on a thread reaches the page before any answer given later on that thread,
// so a command's last event always arrives before its reply.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace commands {

class Host {
public:
    virtual ~Host() = default;

    // Delivers one event ("hudlo://recorder", "hudlo://progress", "hudlo://answer") with its
    // payload, already compact JSON, to every window.
    virtual void emit(std::string_view event, std::string payload_json) = 0;

    // Lets the page load any file below `folder` from now on (recursively). Folders are only
    // ever added. Failures are the host's own business: the page then cannot play there.
    virtual void allow_playback(const std::filesystem::path& folder) = 0;

    // Opens a location with the desktop's default handler: a local folder as a file:// URI, or
    // an http, https or mailto address. Waits for the opener's report; its failure is the
    // opener's own text.
    virtual std::expected<void, std::string> open_location(const std::string& uri) = 0;

    // Runs `work` on the host's main thread, after what was posted before it.
    virtual void post_to_main(std::function<void()> work) = 0;
};

}  // namespace commands
