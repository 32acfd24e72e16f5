// Runs one key-store operation in a process of its own, for the tests that need an
// environment the test process cannot switch to (no session bus, a locked keyring).
// Prints "none", "found", "ok" or "error<TAB>text"; never the key itself. With --ahead first,
// the connection is opened ahead (Keyring::connect_ahead) and the operation follows at once;
// with --ahead-settled, the main loop runs for a while in between, so that it has opened.
#include <chrono>
#include <cstdio>
#include <string>

#include <glib.h>

#include "core/settings.hpp"

int main(int argc, char** argv) {
    std::string ahead = argc > 1 && std::string(argv[1]).starts_with("--ahead") ? argv[1] : "";
    if (!ahead.empty()) {
        --argc;
        ++argv;
    }
    if (argc < 3) {
        std::fputs("usage: keyring_probe [--ahead|--ahead-settled] get|set|delete NAME [VALUE]\n", stderr);
        return 2;
    }
    std::string op = argv[1];
    std::string name = argv[2];
    settings::Keyring keyring;
    if (!ahead.empty()) keyring.connect_ahead();
    if (ahead == "--ahead-settled") {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (std::chrono::steady_clock::now() < until) {
            if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
        }
    }
    std::string line;
    if (op == "get") {
        auto r = keyring.get(name);
        line = !r ? "error\t" + r.error().text() : (*r ? "found" : "none");
    } else if (op == "set" && argc == 4) {
        auto r = keyring.set(name, argv[3]);
        line = r ? "ok" : "error\t" + r.error().text();
    } else if (op == "delete") {
        auto r = keyring.remove(name);
        line = r ? "ok" : "error\t" + r.error().text();
    } else {
        std::fputs("unknown operation\n", stderr);
        return 2;
    }
    std::printf("%s\n", line.c_str());
    return 0;
}
