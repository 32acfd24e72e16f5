// Records one track from a generated live-paced signal into FOLDER/me.wav until it is killed,
// printing "ms N" for every level event, so a test can kill it mid-recording.
#include <cstdio>
#include <variant>

#include <unistd.h>

#include "core/recorder.hpp"
#include "support/fake_capture.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: record_until_killed FOLDER\n");
        return 2;
    }
    std::vector<recorder::Track> tracks;
    tracks.push_back(recorder::Track{transcript::Speaker::me(), std::filesystem::path(argv[1]) / "me.wav",
                                     std::make_unique<testing_support::SignalCapture>(
                                         testing_support::SignalCapture::Pace::Live)});
    auto sink = std::make_shared<const std::function<void(recorder::Event)>>([](recorder::Event event) {
        if (auto* level = std::get_if<recorder::Level>(&event)) {
            std::printf("ms %llu\n", static_cast<unsigned long long>(level->ms));
            std::fflush(stdout);
        }
    });
    auto session = recorder::Session::start_with(std::move(tracks), sink, recorder::kSilenceAfter);
    if (!session) {
        std::fprintf(stderr, "%s\n", session.error().c_str());
        return 1;
    }
    for (;;) ::pause();
}
