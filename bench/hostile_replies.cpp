// What replies that no real service sends cost the client: a huge "/key" body, a huge event
// stream without a line feed, and one of many short lines, from the fake service in this
// process. Reports per case the wall time, the peak resident memory added during the call
// and how the call ended. Then the line splitter alone on one long line, against the earlier
// splitter that searched the whole buffered tail again on every piece.
//
//   bench_hostile_replies [--mib N] [--replies-only]
//
// N is the size of each hostile reply, 256 MiB by default.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <type_traits>

#include "core/openrouter.hpp"
#include "support/fake_openrouter.hpp"

namespace {

using fake_openrouter::Piece;
using fake_openrouter::Reply;
using std::chrono::milliseconds;
constexpr std::size_t MiB = std::size_t{1} << 20;

std::size_t status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::stoull(line.substr(std::string(field).size()));
    return 0;
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class Call>
void measure(const char* name, Call&& call) {
    std::ofstream("/proc/self/clear_refs") << "5";
    std::size_t before = status_kib("VmRSS:");
    auto start = std::chrono::steady_clock::now();
    std::string outcome = call();
    double wall = since(start);
    std::size_t peak = status_kib("VmHWM:");
    std::printf("%-38s %8.3f s  %8.1f MiB added  %s\n", name, wall,
                static_cast<double>(peak > before ? peak - before : 0) / 1024.0, outcome.c_str());
}

Reply repeated(std::string content_type, const std::string& unit, std::size_t total, bool chunked) {
    Reply r;
    r.content_type = std::move(content_type);
    r.chunked = chunked;
    r.body = {{milliseconds(0), unit, total / unit.size()}};
    return r;
}

// The earlier splitter: on every piece, the whole buffered tail was searched again.
std::size_t split_like_before(std::string& buffer, std::string_view bytes) {
    buffer.append(bytes);
    std::size_t from = 0, lines = 0;
    while (true) {
        auto lf = buffer.find('\n', from);
        if (lf == std::string::npos) break;
        ++lines;
        from = lf + 1;
    }
    buffer.erase(0, from);
    return lines;
}

// A splitter without a line limit, also where the splitter has no limit to set (the earlier
// client, which bench/before_after.sh builds this program against).
template <class Splitter = openrouter::LineSplitter>
Splitter unlimited_splitter() {
    if constexpr (std::is_constructible_v<Splitter, std::size_t>) return Splitter(SIZE_MAX);
    else return Splitter();
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mib = 256;
    bool replies_only = false;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--mib" && i + 1 < argc) mib = std::stoul(argv[++i]);
        else if (flag == "--replies-only") replies_only = true;
    }

    fake_openrouter::Server server;
    openrouter::Client client("k", server.base());
    auto text = [](const auto& result) {
        return result ? std::string("success") : result.error().text();
    };

    std::printf("hostile replies of %zu MiB each\n", mib);
    server.reply("/key", repeated("application/json", std::string(65536, ' '), mib * MiB, false));
    measure("\"/key\" body", [&] { return text(client.key_info()); });

    server.reply("/chat/completions",
                 repeated("text/event-stream", "data: " + std::string(65536 - 6, 'a'), mib * MiB, true));
    measure("event stream without a line feed", [&] {
        return text(client.complete("m", "s", "u", [](std::string_view) {}));
    });

    std::string comments;
    for (int i = 0; i < 5000; ++i) comments += ": keep-alive\n";
    server.reply("/chat/completions", repeated("text/event-stream", comments, mib * MiB, true));
    measure("event stream of short lines", [&] {
        return text(client.complete("m", "s", "u", [](std::string_view) {}));
    });

    if (replies_only) return 0;
    std::printf("\none line fed in 16 KiB pieces (no limit)\n");
    std::printf("%-10s %12s %12s %8s\n", "line", "before s", "after s", "ratio");
    const std::string piece(16 * 1024, 'a');
    for (std::size_t line_mib : {std::size_t{8}, std::size_t{32}, std::size_t{64}}) {
        const std::size_t pieces = line_mib * MiB / piece.size();
        std::string buffer;
        auto start = std::chrono::steady_clock::now();
        std::size_t lines = 0;
        for (std::size_t i = 0; i < pieces; ++i) lines += split_like_before(buffer, piece);
        lines += split_like_before(buffer, "\n");
        double before = since(start);

        auto splitter = unlimited_splitter();
        start = std::chrono::steady_clock::now();
        auto count = [&](const std::string&) {
            ++lines;
            return true;
        };
        for (std::size_t i = 0; i < pieces; ++i) splitter.feed(piece, count);
        splitter.feed("\n", count);
        double after = since(start);
        std::printf("%4zu MiB   %12.4f %12.4f %8.1f   (%zu lines)\n", line_mib, before, after, before / after, lines);
    }
    return 0;
}
