// Runs one key-store operation in a process of its own, for the tests that need an
// environment the test process cannot switch to (no session bus, a locked keyring).
// Prints "none", "found", "ok" or "error<TAB>text"; never the key itself.
#include <cstdio>
#include <string>

#include "core/settings.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: keyring_probe get|set|delete NAME [VALUE]\n", stderr);
        return 2;
    }
    std::string op = argv[1];
    std::string name = argv[2];
    settings::Keyring keyring;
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
