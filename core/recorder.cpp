/*
 * Records several audio tracks at once, one thread per track, and reports their progress as
 * events. Session::start_with opens the output files and starts the threads; in each, run_track
 * reads blocks, writes them to disk and measures loudness until the stop flag is set or the track
 * ends by itself. The threads share the Flags object and the event sink, while each has its own
 * result slot and Ending. Session::stop joins the threads and collects what was written, whereas
 * dropping a Session only signals them and lets them go.
 */
#include "core/recorder.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace recorder {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kHeaderEvery = std::chrono::seconds(5);
constexpr auto kLevelEvery = std::chrono::milliseconds(200);
constexpr float kSilenceFloor = -90.0f;
constexpr float kSoundAbove = -60.0f;

// Raises the value to at least the given number and never lowers it, even with several tracks
// calling at once. A failed exchange reloads `seen`, so the loop ends as soon as another thread
// has stored something as large: with 4200 stored, a track arriving with 4000 changes nothing.
void raise_to(std::atomic<std::uint64_t>& value, std::uint64_t at_least) {
    std::uint64_t seen = value.load(std::memory_order_relaxed);
    while (seen < at_least && !value.compare_exchange_weak(seen, at_least, std::memory_order_relaxed)) {
    }
}

// The level of what arrived since the last report, gathered block by block: the same value
// as pcm::level_dbfs over all those samples (each square is exact in a double, and so is
// their sum for far more samples than 200 ms hold), without keeping the samples.
class LevelMeter {
public:
    void add(std::span<const std::int16_t> samples) {
        for (std::int16_t s : samples) sum_ += static_cast<double>(s) * static_cast<double>(s);
        count_ += samples.size();
    }
    float dbfs() const {
        if (count_ == 0) return kSilenceFloor;
        const double rms = std::sqrt(sum_ / static_cast<double>(count_));
        // Keeps the logarithm away from zero. An rms of 3276.7 gives -20 dBFS, while an rms of 1
        // would give about -90.3, which the clamp below lifts to the same floor.
        if (rms < 1.0) return kSilenceFloor;
        return std::max(kSilenceFloor, static_cast<float>(20.0 * std::log10(rms / 32767.0)));
    }
    void clear() {
        sum_ = 0.0;
        count_ = 0;
    }

private:
    double sum_ = 0.0;
    std::uint64_t count_ = 0;
};

nlohmann::json speaker_json(const transcript::Speaker& speaker) { return nlohmann::json(transcript::to_json(speaker)); }

}  // namespace

nlohmann::json to_json(const Event& event) {
    nlohmann::json out = nlohmann::json::object();
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            nlohmann::json data = nlohmann::json::object();
            data["speaker"] = speaker_json(e.speaker);
            if constexpr (std::is_same_v<T, Level>) {
                out["kind"] = "level";
                data["dbfs"] = static_cast<double>(e.dbfs);
                data["ms"] = e.ms;
            } else if constexpr (std::is_same_v<T, TrackFailed>) {
                out["kind"] = "track_failed";
                data["error"] = e.error;
            } else if constexpr (std::is_same_v<T, Silent>) {
                out["kind"] = "silent";
                data["seconds"] = e.seconds;
            } else {
                // Every alternative without a branch of its own lands here, so a new event type
                // needs its own branch above or it is reported as "heard".
                out["kind"] = "heard";
            }
            out["data"] = std::move(data);
        },
        event);
    return out;
}

// Unknown and Voice share one name, so two such tracks in the same folder would collide if their
// paths were built from it.
std::string_view track_file(const transcript::Speaker& speaker) {
    switch (speaker.kind) {
        case transcript::Speaker::Kind::Me: return "me.wav";
        case transcript::Speaker::Kind::Others: return "others.wav";
        case transcript::Speaker::Kind::Unknown:
        case transcript::Speaker::Kind::Voice: return "audio.wav";
    }
    return "audio.wav";
}

// Runs on the track's own thread and owns both capture and writer. Without a writer the track is
// only metered: its events carry 0 ms and the result is empty.
std::optional<Written> run_track(Track track, std::optional<pcm::WavWriter> writer, Flags& flags,
                                 const EventSink& emit, Clock::duration silence_after) {
    const auto speaker = track.speaker;
    auto level_timer = Clock::now();
    auto header_timer = level_timer;
    auto silence_timer = level_timer;
    bool silence_alert = false;
    LevelMeter level;
    auto written_ms = [&]() -> std::uint64_t { return writer ? writer->samples() / pcm::kSamplesPerMs : 0; };

    while (!flags.stop.load(std::memory_order_relaxed)) {
        auto block = track.capture->read();
        if (!block) {
            // A source that simply ran out raises no event here; the thread body in start_with
            // records that ending instead.
            if (block.error().kind != source::CaptureError::Kind::Ended) {
                (*emit)(TrackFailed{speaker, block.error().text()});
            }
            break;
        }
        // The check comes after the read, so capture keeps being drained during a pause and the
        // old sound is dropped rather than recorded on resuming. Restarting the silence timer
        // keeps paused time from counting as silence.
        if (flags.paused.load(std::memory_order_relaxed)) {
            silence_timer = Clock::now();
            continue;
        }
        if (!block->empty()) {
            if (writer) {
                if (!writer->write(*block)) {
                    (*emit)(TrackFailed{speaker, "не удалось записать на диск"});
                    break;
                }
                if (Clock::now() - header_timer >= kHeaderEvery) {
                    (void)writer->flush();
                    header_timer = Clock::now();
                }
            }
            level.add(*block);
        }
        const auto now = Clock::now();
        // Runs for empty blocks too, so a source that delivers nothing still gets level reports
        // and, in time, the silence alert.
        if (now - level_timer >= kLevelEvery) {
            const float dbfs = level.dbfs();
            const auto ms = written_ms();
            raise_to(flags.recorded_ms, ms);
            (*emit)(Level{speaker, dbfs, ms});
            if (dbfs > kSoundAbove) {
                silence_timer = now;
                if (silence_alert) (*emit)(Heard{speaker});
                // One alert per quiet stretch: Silent goes out once, and Heard follows only if a
                // Silent came before it. With a limit of 10 s, 30 s of quiet gives a single Silent
                // with about 10 seconds in it.
                silence_alert = false;
            } else if (!silence_alert && now - silence_timer >= silence_after) {
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - silence_timer).count();
                (*emit)(Silent{speaker, static_cast<std::uint64_t>(seconds)});
                silence_alert = true;
            }
            level.clear();
            level_timer = now;
        }
    }

    (*emit)(Level{speaker, kSilenceFloor, written_ms()});
    std::optional<Written> result;
    if (writer) {
        (void)writer->flush();
        result = Written{speaker, writer->samples() / pcm::kSamplesPerMs};
        writer.reset();
    }
    track.capture.reset();
    return result;
}

std::expected<Session, std::string> Session::start_with(std::vector<Track> tracks, EventSink emit,
                                                        Clock::duration silence_after) {
    auto flags = std::make_shared<Flags>();
    std::vector<Handle> handles;
    // Undoes a partial start: the tracks already running are stopped and joined, so no thread
    // outlives a failed call.
    auto fail = [&](std::string error) -> std::expected<Session, std::string> {
        flags->stop.store(true, std::memory_order_relaxed);
        for (auto& handle : handles) handle.thread.join();
        return std::unexpected(std::move(error));
    };
    for (auto& track : tracks) {
        std::optional<pcm::WavWriter> writer;
        if (track.path) {
            auto created = pcm::WavWriter::create(*track.path);
            if (!created) return fail(fmt::format("{}: {}", track.path->string(), created.error().message));
            writer.emplace(std::move(*created));
        }
        auto result = std::make_shared<std::optional<Written>>();
        auto ending = std::make_shared<Ending>();
        // Copied now because the track is moved into the thread below, while the handle still
        // needs the speaker.
        const auto speaker = track.speaker;
        const std::string name = "hudlo-track-" + std::string(track_file(speaker));
        // The track's failure is kept before its event goes out.
        EventSink track_emit = std::make_shared<const std::function<void(Event)>>([emit, ending](Event event) {
            if (const auto* failed = std::get_if<TrackFailed>(&event)) ending->set_once(failed->error);
            (*emit)(std::move(event));
        });
        try {
            std::thread thread([track = std::move(track), writer = std::move(writer), flags, track_emit, silence_after,
                                result, ending]() mutable {
                // An exception leaving a thread's function would terminate the whole program.
                try {
                    *result = run_track(std::move(track), std::move(writer), *flags, track_emit, silence_after);
                } catch (...) {
                    // An abnormal end loses only this track's result.
                }
                // A track that ended before the stop without a failure of its own: its source ran out.
                if (!flags->stop.load(std::memory_order_relaxed)) ending->set_once(source::CaptureError::ended().text());
            });
            source::name_thread(thread, name);
            handles.push_back(Handle{std::move(thread), std::move(result), speaker, std::move(ending)});
        } catch (const std::system_error& e) {
            return fail(e.code().message());
        }
    }
    return Session(std::move(flags), std::move(handles));
}

Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        abandon();
        flags_ = std::move(other.flags_);
        handles_ = std::move(other.handles_);
    }
    return *this;
}

Session::~Session() { abandon(); }

// Detaches instead of joining, so destruction never waits for a blocked read. The threads may
// outlive the Session because they hold shared ownership of the flags, the sink, the result and
// the ending. A thread left joinable would terminate the program when destroyed.
void Session::abandon() {
    if (flags_) flags_->stop.store(true, std::memory_order_relaxed);
    for (auto& handle : handles_) {
        if (handle.thread.joinable()) handle.thread.detach();
    }
    handles_.clear();
}

// The first reason wins: a disk failure stored by the event sink is not replaced by the "ended"
// text set when the thread finishes.
void Session::Ending::set_once(std::string text) {
    std::lock_guard guard(lock);
    if (!error) error = std::move(text);
}

std::optional<std::string> Session::Ending::get() const {
    std::lock_guard guard(lock);
    return error;
}

// May be called while the tracks run, since each Ending has its own lock. A track without an error
// has not ended by itself so far.
std::vector<TrackState> Session::tracks() const {
    std::vector<TrackState> out;
    for (const auto& handle : handles_) out.push_back({handle.speaker, handle.ending->get()});
    return out;
}

std::vector<Written> Session::stop() && {
    std::vector<Written> written;
    // The flags are null once the Session has been moved from.
    if (!flags_) return written;
    flags_->stop.store(true, std::memory_order_relaxed);
    for (auto& handle : handles_) {
        // The join must come before the result is read: it is what makes the thread's unlocked
        // write visible here. Tracks without a file, or ended by an exception, leave an empty
        // result and are skipped.
        if (handle.thread.joinable()) handle.thread.join();
        if (*handle.result) written.push_back(**handle.result);
    }
    handles_.clear();
    return written;
}

}  // namespace recorder
