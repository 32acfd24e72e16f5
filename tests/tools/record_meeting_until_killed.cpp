// Starts a recording the way the recording command does (a new meeting in the library at
// ROOT, marked as recording with both tracks at duration 0, one writer thread per track) from
// generated live-paced signals, and records until it is killed. Prints "id ID" once, then
// "ms N" for every level event of the microphone track.
#include <cstdio>
#include <variant>

#include <unistd.h>

#include "core/meetings.hpp"
#include "core/recorder.hpp"
#include "support/fake_capture.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: record_meeting_until_killed ROOT\n");
        return 2;
    }
    meetings::Store store{argv[1]};
    auto meeting = store.create("Встреча", datetime::now());
    if (!meeting) {
        std::fprintf(stderr, "%s\n", meeting.error().text().c_str());
        return 1;
    }
    std::vector<meetings::AudioTrack> stored;
    std::vector<recorder::Track> tracks;
    for (const transcript::Speaker& speaker : {transcript::Speaker::me(), transcript::Speaker::others()}) {
        const std::string file(recorder::track_file(speaker));
        auto path = store.audio_path(meeting->id, file);
        if (!path) return 1;
        stored.push_back(meetings::AudioTrack{file, speaker, 0});
        tracks.push_back(recorder::Track{speaker, *path,
                                         std::make_unique<testing_support::SignalCapture>(
                                             testing_support::SignalCapture::Pace::Live)});
    }
    auto sink = std::make_shared<const std::function<void(recorder::Event)>>([](recorder::Event event) {
        if (auto* level = std::get_if<recorder::Level>(&event); level && level->speaker == transcript::Speaker::me()) {
            std::printf("ms %llu\n", static_cast<unsigned long long>(level->ms));
            std::fflush(stdout);
        }
    });
    auto session = recorder::Session::start_with(std::move(tracks), sink, recorder::kSilenceAfter);
    if (!session) {
        std::fprintf(stderr, "%s\n", session.error().c_str());
        return 1;
    }
    if (auto marked = store.set_recording(meeting->id, true, stored); !marked) {
        std::fprintf(stderr, "%s\n", marked.error().text().c_str());
        return 1;
    }
    std::printf("id %s\n", meeting->id.c_str());
    std::fflush(stdout);
    for (;;) ::pause();
}
