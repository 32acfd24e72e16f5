// The three long commands that turn a meeting's audio into its note: `transcribe_meeting`
// (speech through the cloud service, speakers by voice, the transcript section),
// `regroup_speakers` (the other participants clustered again, without the service) and
// `run_command` (a summary, task list, review or free request streamed from a chat model into
// a note section); with their results and the payloads of "hudlo://progress" and
// "hudlo://answer".
//
// The bodies are synchronous: the dispatcher runs them on a worker thread, and they run their
// blocking steps (opening and converting tracks, the voice step, labelling) on that thread.
// What they need of the application state is the small interface `LongState`.
//
// Cancellation is seen only while chunks are recognised, before each segment of the voice step
// and while an answer streams; everything else runs to its end once begun.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/pcm.hpp"
#include "core/ai/ai.hpp"
#include "core/commands/host.hpp"
#include "core/meetings.hpp"
#include "core/settings.hpp"
#include "core/speakers.hpp"
#include "core/transcribe.hpp"

namespace commands {

// A taken job slot: the job's cancellation token and the guard that frees the slot when the
// last copy of it is dropped.
struct JobSlot {
    std::stop_token token;
    std::shared_ptr<void> guard;
};

// What the long commands take from the application state. Every method may be called from a
// worker thread.
class LongState {
public:
    virtual ~LongState() = default;
    virtual bool is_recording(std::string_view id) const = 0;
    // The service key, or the sentence why there is none.
    virtual std::expected<std::string, std::string> key() const = 0;
    virtual std::expected<settings::Settings, std::string> settings() const = 0;
    // The meeting's job slot, or the busy sentence.
    virtual std::expected<JobSlot, std::string> start_job(std::string_view id) = 0;
    // The current library; a running command keeps the one it took.
    virtual std::shared_ptr<meetings::Store> store() const = 0;
    virtual std::filesystem::path voices_model() const = 0;
    // The root address of the cloud service's API.
    virtual std::string service_url() const = 0;
    virtual Host& host() = 0;
};

inline constexpr std::string_view progress_event = "hudlo://progress";
inline constexpr std::string_view answer_event = "hudlo://answer";

struct Progress {
    std::string meeting_id;
    std::string stage;  // "speech" or "voices"
    std::size_t done = 0;
    std::size_t total = 0;
    std::vector<std::string> lines;  // live lines released by this event (stage "speech")
};

struct AnswerPiece {
    std::string meeting_id;
    std::string heading;
    std::string text;
};

struct TranscribeResult {
    std::string note;
    std::size_t failed = 0;
    std::optional<std::string> last_error;
    std::size_t voices = 0;
    std::optional<std::string> voices_error;
};

struct RegroupResult {
    std::string note;
    std::size_t voices = 0;
};

struct CommandResult {
    std::string note;
    std::string heading;
};

nlohmann::ordered_json to_json(const Progress& progress);
nlohmann::ordered_json to_json(const AnswerPiece& piece);
nlohmann::ordered_json to_json(const TranscribeResult& result);
nlohmann::ordered_json to_json(const RegroupResult& result);
nlohmann::ordered_json to_json(const CommandResult& result);

// --- Transcription

// The temporary converted copies of one command run; dropping the guard removes them all, in
// order, ignoring errors.
class RemoveOnDrop {
public:
    RemoveOnDrop() = default;
    explicit RemoveOnDrop(std::vector<std::filesystem::path> paths) : paths_(std::move(paths)) {}
    RemoveOnDrop(const RemoveOnDrop&) = delete;
    RemoveOnDrop& operator=(const RemoveOnDrop&) = delete;
    ~RemoveOnDrop();

    void add(std::filesystem::path path) { paths_.push_back(std::move(path)); }

private:
    std::vector<std::filesystem::path> paths_;
};

// The track's path with its last extension replaced by "transcribe.wav" (appended when it has
// none): call.mp3 -> call.transcribe.wav.
std::filesystem::path converted_copy_path(const std::filesystem::path& track);

struct OpenedTrack {
    pcm::WavFile file;
    std::optional<std::filesystem::path> copy;  // the converted copy, when one was written
};

// A 16 kHz mono 16-bit WAV track as it is; anything else decoded into its converted copy.
// A copy left by a failed step is removed before the failure is returned.
std::expected<OpenedTrack, std::string> open_track(const std::filesystem::path& path);

// A segment of at least this length is embedded, from at most its middle `voice_window_ms`.
inline constexpr std::uint64_t min_voice_ms = 500;
inline constexpr std::uint64_t voice_window_ms = 12000;

// The inference threads of the voice step: the hardware's, 4 when it cannot say.
std::size_t voice_threads();

// Embeds the other participants' speech of the transcript (sending "voices" progress) and
// returns every segment as a voices.json record; "Расшифровка отменена" when cancelled.
std::expected<speakers::Voices, std::string> voice_step(const std::vector<transcript::Segment>& segments,
                                                        const std::vector<transcribe::Track>& tracks,
                                                        const std::filesystem::path& model, std::stop_token cancel,
                                                        Host& host, std::string_view id);

std::expected<TranscribeResult, std::string> transcribe_meeting(LongState& state, std::string_view id,
                                                                const transcribe::Options& options =
                                                                    transcribe::Options::standard());

// --- Regrouping

inline constexpr std::string_view no_voices_text = "Для этой записи нет данных о голосах — расшифруй её заново";

// count: the wanted number of speakers; none or 0 chooses automatically.
std::expected<RegroupResult, std::string> regroup_speakers(LongState& state, std::string_view id,
                                                           std::optional<std::uint64_t> count);

// --- AI note commands

inline constexpr std::string_view cancelled_command_text = "Отменено";

std::expected<CommandResult, std::string> run_command(LongState& state, std::string_view id,
                                                      const ai::Command& command);

}  // namespace commands
