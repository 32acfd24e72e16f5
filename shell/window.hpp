// The desktop shell: one GTK window "main" with a WebKitGTK view showing the front end from
// the program's URI scheme, wired to the core through the command bridge. It is the core's
// host (events to the page, playback folders, the desktop's opener, the main thread), owns
// the loopback media server, the file dialogs and file drops, keeps the page on its own
// origin (outside links open in the desktop's browser), and keeps to one instance per user
// session through GtkApplication.
//
// Not the core: which commands exist, what they do and what they answer is the dispatcher's
// business; the window only carries calls and answers.
//
// Threads: everything GTK and WebKit runs on the main thread; other threads reach it only
// through the host's emit and post_to_main and a command's Respond, which share one queue.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands/host.hpp"
#include "shell/bridge.hpp"

namespace window {

// Names the config and data folders and the single instance on the session bus.
inline constexpr std::string_view application_id = "com.tarvelhudlo.app";

struct Options {
    std::filesystem::path front_end;  // the folder holding index.html
    bool automation = false;          // WebKitWebDriver may drive the window; no single instance
    std::optional<std::string> service_url;
    // Test-only (with automation): the file and folder dialogs answer this path at once, the
    // empty text answering "cancelled".
    std::optional<std::string> dialog_answer;
    // Test-only (with automation): how long a source is quiet before the recorder calls it
    // silent, instead of a minute.
    std::optional<int> silence_after_ms;
};

// Called once, on the main thread, after the window exists and before any command is served.
// Its failure is shown as the cause of the failed start.
using Setup = std::function<std::expected<bridge::Dispatch, std::string>(commands::Host& host)>;

// "mp3" -> "*.[mM][pP]3": GTK matches file patterns case-sensitively.
std::string any_case_pattern(std::string_view extension);

// Parses the program's own options (--automation, --service-url URL, --dialog-answer PATH,
// --silence-after MS):
// the failure is the text of the usage error.
std::expected<Options, std::string> parse_options(const std::vector<std::string>& args);

// Builds and runs the application; returns the process's exit status. Prints
// "Tarvel Hudlo не запустился: CAUSE" on standard error when it cannot start.
int run(Options options, Setup setup);

}  // namespace window
