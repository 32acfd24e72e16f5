// Turns a meeting's tracks into one time-ordered transcript: every track is cut into speech
// chunks, the chunks are recognised a few at a time (a failed one is repeated once), and the
// finished chunks are handed to the caller strictly in time order while later ones are still
// being recognised. A chunk that cannot be recognised becomes a placeholder line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "audio/chunker.hpp"
#include "audio/pcm.hpp"
#include "base/files.hpp"
#include "core/openrouter.hpp"
#include "core/transcript.hpp"

namespace transcribe {

// Random access to one track's 16 kHz mono samples; called from several threads at once.
class Samples {
public:
    virtual ~Samples() = default;
    virtual std::uint64_t len() const = 0;
    // At most `count` samples from `offset`; fewer at the end of the track, none past it.
    virtual std::expected<std::vector<std::int16_t>, files::Error> read(std::uint64_t offset,
                                                                        std::uint64_t count) const = 0;
    bool is_empty() const { return len() == 0; }
};

// A track file as Samples (every read opens the file anew, so reads may overlap).
class WavSamples : public Samples {
public:
    explicit WavSamples(pcm::WavFile file) : file_(std::move(file)) {}
    std::uint64_t len() const override { return file_.samples(); }
    std::expected<std::vector<std::int16_t>, files::Error> read(std::uint64_t offset,
                                                                std::uint64_t count) const override {
        return file_.read(offset, count);
    }

private:
    pcm::WavFile file_;
};

// The recognised pieces of one chunk, or the error's text.
using SttResult = std::expected<std::vector<openrouter::SttSegment>, std::string>;

// A speech-to-text service, shared by all chunk requests of a run (called from several threads
// at once). A call blocks its thread until the answer; when `cancel` is requested it returns
// at once and its result is discarded.
class Stt {
public:
    virtual ~Stt() = default;
    // wav: a whole WAV file of 16 kHz mono 16-bit samples.
    virtual SttResult transcribe(std::vector<std::uint8_t> wav, std::stop_token cancel) = 0;
};

// The service client as the pipeline's Stt.
class OpenRouterStt : public Stt {
public:
    // language_setting is trimmed; nothing left means no language is sent.
    OpenRouterStt(openrouter::Client client, std::string model, std::string_view language_setting);
    SttResult transcribe(std::vector<std::uint8_t> wav, std::stop_token cancel) override;

    const std::string& model() const { return model_; }
    const std::optional<std::string>& language() const { return language_; }

private:
    openrouter::Client client_;
    std::string model_;
    std::optional<std::string> language_;
};

// One speech chunk of a track, by position only: its audio is read again when it is sent.
struct Span {
    std::uint64_t start_ms = 0;
    std::size_t samples = 0;

    friend bool operator==(const Span&, const Span&) = default;
};

struct Options {
    chunker::Config chunker;
    std::size_t concurrency = 4;  // requests in flight at most; 0 counts as 1
    std::chrono::milliseconds retry_delay{3000};

    // The values of a meeting's transcription.
    static Options standard();
};

struct Error {
    enum class Kind {
        Cancelled,
        Io,
        // An internal task failed without a cancellation (a broken invariant); the text says which.
        Broken,
    };
    Kind kind = Kind::Cancelled;
    std::string detail;  // Io: the I/O error's text; Broken: the fixed message

    // "Расшифровка отменена", "Не читается звук: {}", or the message of a broken invariant.
    std::string text() const;

    friend bool operator==(const Error&, const Error&) = default;
};

inline constexpr std::string_view placeholder_text = "*(этот кусок не распознался — нажми «Расшифровать» ещё раз)*";

// The speech chunks of one track, in track order, read in blocks of 10 s.
std::expected<std::vector<Span>, files::Error> spans_of(const Samples& samples, const chunker::Config& config);

// The segments of one recognised chunk on the track's time line, sorted by start.
std::vector<transcript::Segment> place(const std::vector<openrouter::SttSegment>& pieces, const Span& span,
                                       const transcript::Speaker& speaker);

struct Track {
    transcript::Speaker speaker;
    std::shared_ptr<const Samples> samples;
};

struct Result {
    std::vector<transcript::Segment> segments;  // all tracks, sorted by start
    std::size_t failed = 0;                     // placeholders among them
    std::optional<std::string> last_error;      // of the last chunk that failed
};

// Called on the run's thread: first (0, total, none), then once per finished chunk with the
// segments released by it, which may be none.
using Progress = std::function<void(std::size_t done, std::size_t total, std::span<const transcript::Segment> released)>;

std::expected<Result, Error> run(const std::vector<Track>& tracks, std::shared_ptr<Stt> stt, const Options& options,
                                 std::stop_token cancel, const Progress& progress);

}  // namespace transcribe
