// The fake cloud service as a program of its own, for end-to-end runs and the benchmark:
// prints its base address on one line, then serves on 127.0.0.1 until SIGTERM or SIGINT.
//
//   fake_openrouter [--stt-delay-ms N] [--stt-text TEXT] [--chat-text TEXT]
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
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--stt-delay-ms") stt_delay_ms = std::stol(argv[i + 1]);
        else if (flag == "--stt-text") stt_text = argv[i + 1];
        else if (flag == "--chat-text") chat_text = argv[i + 1];
        else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
    }
    if (argc % 2 == 0) {
        std::cerr << "usage: fake_openrouter [--stt-delay-ms N] [--stt-text TEXT] [--chat-text TEXT]\n";
        return 2;
    }

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // before the server's threads start

    using fake_openrouter::Reply;
    fake_openrouter::Server server;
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
    return 0;
}
