// The fake cloud service as a program of its own, for end-to-end runs and the benchmark:
// prints its base address on one line, then serves on 127.0.0.1 until SIGTERM or SIGINT, and
// on the way out prints "connections N", the number of connections its requests came on.
//
//   fake_openrouter [--stt-delay-ms N] [--stt-text TEXT] [--chat-text TEXT]
//                   [--keep-alive] [--connection-delay-ms N] [--idle-close-s N]
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "support/fake_openrouter.hpp"

int main(int argc, char** argv) {
    long stt_delay_ms = 0;
    std::string stt_text = "Проверка связи.";
    std::string chat_text = "## Итоги\n\nВстреча прошла по плану.";
    fake_openrouter::Options options;
    const char* usage =
        "usage: fake_openrouter [--stt-delay-ms N] [--stt-text TEXT] [--chat-text TEXT] [--keep-alive]\n"
        "                       [--connection-delay-ms N] [--idle-close-s N]\n";
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--keep-alive") {
            options.keep_alive = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::cerr << usage;
            return 2;
        }
        std::string value = argv[++i];
        if (flag == "--stt-delay-ms") stt_delay_ms = std::stol(value);
        else if (flag == "--stt-text") stt_text = value;
        else if (flag == "--chat-text") chat_text = value;
        else if (flag == "--connection-delay-ms") options.connection_delay = std::chrono::milliseconds(std::stol(value));
        else if (flag == "--idle-close-s") options.idle_close = std::chrono::seconds(std::stol(value));
        else {
            std::cerr << "unknown option " << flag << "\n" << usage;
            return 2;
        }
    }

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // before the server's threads start

    using fake_openrouter::Reply;
    fake_openrouter::Server server(options);
    server.reply("/key", Reply::json(200, fake_openrouter::key_reply("fake key", 0.0, false)));
    Reply stt = Reply::json(200, fake_openrouter::stt_reply({{0.0, 1.0, stt_text}}));
    stt.head_delay = std::chrono::milliseconds(stt_delay_ms);
    server.reply("/audio/transcriptions", stt);
    std::vector<std::string> lines = {": OPENROUTER PROCESSING", ""};
    for (std::size_t at = 0; at < chat_text.size();) {
        auto next = chat_text.find(' ', at + 1);
        if (next == std::string::npos) next = chat_text.size();
        lines.push_back(fake_openrouter::chat_chunk(chat_text.substr(at, next - at)));
        lines.push_back("");
        at = next;
    }
    lines.push_back(fake_openrouter::chat_chunk("", "stop"));
    lines.push_back("");
    lines.push_back("data: [DONE]");
    lines.push_back("");
    server.reply("/chat/completions", Reply::events(lines, std::chrono::milliseconds(10)));

    std::cout << server.base() << std::endl;
    int signal = 0;
    sigwait(&stop_signals, &signal);
    std::cout << "connections " << server.connections() << std::endl;
    return 0;
}
