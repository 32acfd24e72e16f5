// `transcribe_meeting`: the meeting's tracks through the speech pipeline, the voice step, and
// the transcript section.
#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "audio/decode.hpp"
#include "base/datetime.hpp"
#include "base/strict_json.hpp"
#include "base/text.hpp"
#include "core/commands/long_commands.hpp"
#include "voices/extractor.hpp"

namespace commands {
namespace fs = std::filesystem;
using transcript::Segment;
using transcript::Speaker;

namespace {

// Also a signal: `transcribe_meeting` compares the voice step's error with this text to tell a
// cancel from a failure.
constexpr std::string_view cancelled_text = "Расшифровка отменена";
constexpr std::string_view recording_text = "Сначала останови запись";
constexpr std::string_view no_audio_text = "В этой встрече нет звука — запиши встречу или добавь аудиофайл";

// Picks the segments whose voice is read, and decides whether the voice step runs at all. Segments
// of another kind of speaker pass through it with an empty voice.
bool is_other_voice(const Speaker& speaker) {
    return speaker.kind == Speaker::Kind::Others || speaker.kind == Speaker::Kind::Unknown;
}

void emit_progress(Host& host, Progress progress) {
    host.emit(progress_event, strict_json::compact(to_json(progress)));
}

// Errors are dropped because this is clean-up: it must not hide the failure being reported, and it
// also runs inside a destructor.
void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Converts a track that is not a 16 kHz mono WAV file into its copy.
std::expected<OpenedTrack, std::string> convert(const fs::path& path) {
    auto samples = decode::decode_file(path);
    if (!samples) return std::unexpected(samples.error().text());
    const fs::path copy = converted_copy_path(path);
    auto failed = [&](std::string text) {
        // The caller never learns the copy's path when conversion fails, so a half-written file
        // has to be removed here.
        remove_quietly(copy);
        return std::unexpected(std::move(text));
    };
    {
        // The writer lives only in this block, so it is gone before the copy is opened for reading
        // below.
        auto writer = pcm::WavWriter::create(copy);
        if (!writer) return failed(fmt::format("{}: {}", copy.string(), writer.error().message));
        if (auto written = writer->write(*samples); !written) return failed(written.error().message);
        if (auto flushed = writer->flush(); !flushed) return failed(flushed.error().message);
    }
    // Lets the decoded track go before the copy is opened; one hour at 16 kHz mono is 57,600,000
    // samples.
    samples->clear();
    samples->shrink_to_fit();
    auto opened = pcm::WavFile::open(copy);
    if (!opened) return failed(opened.error().message);
    return OpenedTrack{std::move(*opened), copy};
}

// The tracks ready for reading, together with the converted copies, which are deleted when this
// goes out of scope, on success and on every early return alike.
struct OpenTracks {
    std::vector<transcribe::Track> tracks;
    RemoveOnDrop copies;
};

std::expected<void, std::string> open_all(const std::vector<std::pair<Speaker, fs::path>>& paths, OpenTracks& out) {
    for (const auto& [speaker, path] : paths) {
        auto opened = open_track(path);
        if (!opened) return std::unexpected(opened.error());
        // Registered as soon as it exists: if a later track fails to open, the copies made so far
        // are still removed along with `out`.
        if (opened->copy) out.copies.add(*opened->copy);
        out.tracks.push_back({speaker, std::make_shared<transcribe::WavSamples>(std::move(opened->file))});
    }
    return {};
}

// Where in the track the voice of a segment is read: its middle window.
std::pair<std::uint64_t, std::uint64_t> voice_window(const Segment& segment, std::uint64_t duration) {
    // The comparison also keeps the unsigned subtraction from wrapping. If the window were 3000
    // ms, a segment starting at 10000 and lasting 9000 would be read from 10000 + (9000 - 3000) /
    // 2 = 13000, for 3000 ms.
    const std::uint64_t offset =
        duration > voice_window_ms ? segment.start_ms + (duration - voice_window_ms) / 2 : segment.start_ms;
    return {offset, std::min(duration, voice_window_ms)};
}

// An empty string is a success that means "no voice": the segment is too short or no track has its
// speaker. Only a failed read is an error, and that ends the whole voice step.
std::expected<std::string, std::string> voice_of(const Segment& segment, const std::vector<transcribe::Track>& tracks,
                                                 const extractor::Extractor& extractor) {
    // An end at or before the start counts as zero length; a plain unsigned difference would wrap
    // to a huge duration.
    const std::uint64_t duration = segment.end_ms > segment.start_ms ? segment.end_ms - segment.start_ms : 0;
    if (duration < min_voice_ms) return std::string();
    auto track = std::ranges::find_if(tracks, [&](const auto& t) { return t.speaker == segment.speaker; });
    if (track == tracks.end()) return std::string();
    const auto [offset, length] = voice_window(segment, duration);
    // Window times become sample positions: at 16 kHz a millisecond is 16 samples, so 13000 ms
    // starts at sample 208000.
    auto samples = track->samples->read(offset * pcm::kSamplesPerMs, length * pcm::kSamplesPerMs);
    if (!samples) return std::unexpected(transcribe::Error{transcribe::Error::Kind::Io, samples.error().message}.text());
    return speakers::encode(extractor.embed(*samples));
}

}  // namespace

RemoveOnDrop::~RemoveOnDrop() {
    for (const auto& path : paths_) remove_quietly(path);
}

fs::path converted_copy_path(const fs::path& track) {
    fs::path copy = track;
    // "others.mp3" gives "others.transcribe.wav" in the same folder, so the original track is not
    // overwritten.
    copy.replace_extension("transcribe.wav");
    return copy;
}

std::expected<OpenedTrack, std::string> open_track(const fs::path& path) {
    // Any failure to open leads to conversion, a missing file included, so the error a caller sees
    // is the converter's. An empty `copy` means there is nothing to delete afterwards.
    if (auto file = pcm::WavFile::open(path)) return OpenedTrack{std::move(*file), std::nullopt};
    return convert(path);
}

std::size_t voice_threads() {
    const unsigned hardware = std::thread::hardware_concurrency();
    // The standard library may report 0 when it cannot tell the number of hardware threads.
    return hardware == 0 ? 4 : hardware;
}

// Reads a voice for each eligible segment, one after another, and reports progress after each. The
// result keeps every input segment in its order, so the later labelling works on the full
// transcript.
std::expected<speakers::Voices, std::string> voice_step(const std::vector<Segment>& segments,
                                                        const std::vector<transcribe::Track>& tracks,
                                                        const fs::path& model, std::stop_token cancel, Host& host,
                                                        std::string_view id) {
    auto extractor = extractor::Extractor::open(model, voice_threads());
    if (!extractor) return std::unexpected(extractor.error().text());
    auto eligible = [](const Segment& s) { return is_other_voice(s.speaker) && s.text != transcribe::placeholder_text; };
    const std::size_t total = static_cast<std::size_t>(std::ranges::count_if(segments, eligible));
    emit_progress(host, {std::string(id), "voices", 0, total, {}});
    speakers::Voices voices;
    voices.segments.reserve(segments.size());
    std::size_t done = 0;
    for (const Segment& segment : segments) {
        std::string voice;
        if (eligible(segment)) {
            // Checked between segments, so a cancel takes effect once the embedding under way is
            // done.
            if (cancel.stop_requested()) return std::unexpected(std::string(cancelled_text));
            auto embedded = voice_of(segment, tracks, *extractor);
            if (!embedded) return std::unexpected(embedded.error());
            voice = std::move(*embedded);
            // Segments that gave an empty voice count as well, otherwise `done` would never reach
            // `total`.
            emit_progress(host, {std::string(id), "voices", ++done, total, {}});
        }
        voices.segments.push_back({segment.start_ms, segment.end_ms, segment.speaker, segment.text, std::move(voice)});
    }
    return voices;
}

// Checks that need no slot come first; then the job slot is held until return. A speech step that
// fails outright ends the command, while a voice failure other than a cancel only travels back in
// `voices_error`. The note is written after both steps, so a cancel or failure during them leaves
// the earlier transcript in place.
std::expected<TranscribeResult, std::string> transcribe_meeting(LongState& state, std::string_view id,
                                                                const transcribe::Options& options) {
    if (state.is_recording(id)) return std::unexpected(std::string(recording_text));
    auto key = state.key();
    if (!key) return std::unexpected(key.error());
    auto job = state.start_job(id);
    if (!job) return std::unexpected(job.error());
    auto settings = state.settings();
    if (!settings) return std::unexpected(settings.error());
    auto detail = state.store()->get(id);
    if (!detail) return std::unexpected(detail.error().text());
    if (detail->meeting.audio.empty()) return std::unexpected(std::string(no_audio_text));

    std::vector<std::pair<Speaker, fs::path>> paths;
    for (const auto& track : detail->meeting.audio) {
        auto path = state.store()->audio_path(id, track.file);
        if (!path) return std::unexpected(path.error().text());
        paths.emplace_back(track.speaker, std::move(*path));
    }
    // Dropped before the job: the copies are gone by the time the slot is free.
    OpenTracks opened;
    if (auto all = open_all(paths, opened); !all) return std::unexpected(all.error());

    auto stt = std::make_shared<transcribe::OpenRouterStt>(openrouter::Client(*key, state.service_url()),
                                                           settings->stt_model, settings->language);
    Host& host = state.host();
    auto run = transcribe::run(opened.tracks, stt, options, job->token,
                               [&](std::size_t done, std::size_t total, std::span<const Segment> released) {
                                   Progress progress{std::string(id), "speech", done, total, {}};
                                   for (const Segment& s : released) progress.lines.push_back(transcript::live_line(s));
                                   emit_progress(host, std::move(progress));
                               });
    if (!run) return std::unexpected(run.error().text());
    std::vector<Segment> segments = std::move(run->segments);
    // Fails only when nothing was recognised: 12 failures in 12 segments end here, 11 in 12 go on
    // and the count is returned. The first test lets an empty result through, where 0 == 0 would
    // otherwise look like total failure.
    if (run->failed > 0 && run->failed == segments.size()) return std::unexpected(run->last_error.value_or(""));

    std::optional<std::string> voices_error;
    bool voices_saved = false;
    // Without such a segment the voice model is not even opened.
    if (std::ranges::any_of(segments, [](const Segment& s) { return is_other_voice(s.speaker); })) {
        auto voices = voice_step(segments, opened.tracks, state.voices_model(), job->token, host, id);
        if (voices) {
            // Labelled before saving, so the note gets the grouped speakers even when storing the
            // voices fails.
            segments = speakers::label(*voices, cluster::Stop::Threshold{0.0f});
            auto saved = state.store()->save_voices(id, *voices);
            if (saved) {
                voices_saved = true;
            } else {
                voices_error = saved.error().text();
            }
        } else if (voices.error() == cancelled_text) {
            // Nothing of this run has been stored at this point, so the meeting keeps its previous
            // note and voices.
            return std::unexpected(voices.error());
        } else {
            // The transcript goes on with the speakers the speech step gave it.
            voices_error = voices.error();
        }
    }

    auto note = state.store()->upsert_section(id, "Расшифровка", transcript::to_markdown(segments));
    if (!note) return std::unexpected(note.error().text());
    // The voices of an earlier transcription no longer match this transcript: regrouping from
    // them would bring the old transcript back over the new one.
    if (!voices_saved) {
        if (auto folder = state.store()->dir(id)) {
            std::error_code ec;
            // A file that was not there is no error for `remove`. Running after the note is
            // written, it leaves the old voices beside the old transcript if that write fails.
            fs::remove(*folder / "voices.json", ec);
            if (ec && !voices_error) voices_error = meetings::Error{meetings::Error::Io{files::from_code(ec)}}.text();
        }
    }
    // Comes last, so a meeting is marked only once its transcript is in the note.
    if (auto marked = state.store()->mark_transcribed(id, datetime::now()); !marked)
        return std::unexpected(marked.error().text());
    return TranscribeResult{std::move(*note), run->failed, std::move(run->last_error), speakers::voice_count(segments),
                            std::move(voices_error)};
}

}  // namespace commands
