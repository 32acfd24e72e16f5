/*
 * Recognises a meeting's tracks chunk by chunk on a limited number of threads and merges the
 * results by time. The run's thread first cuts the tracks and sorts the chunks by start, then
 * gives each chunk a thread that reads its audio, calls the service and posts one outcome to a
 * mailbox. Only the run's thread touches the task map, the reorder buffer and the result, so the
 * lock guards just the mailbox. An outcome that arrives early is held until the chunks before it
 * are done. Tasks are stopped and joined before the run returns, whichever way it ends.
 */
#include "core/transcribe.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "audio/source.hpp"
#include "base/text.hpp"

namespace transcribe {

OpenRouterStt::OpenRouterStt(openrouter::Client client, std::string model, std::string_view language_setting)
    : client_(std::move(client)), model_(std::move(model)) {
    auto language = text::trim(language_setting);
    if (!language.empty()) language_ = std::string(language);
}

SttResult OpenRouterStt::transcribe(std::vector<std::uint8_t> wav, std::stop_token cancel) {
    auto reply = client_.transcribe(wav, model_, language_, std::move(cancel));
    if (!reply) return std::unexpected(reply.error().text());
    return std::move(reply->segments);
}

Options Options::standard() {
    Options options;
    options.chunker = {.min_chunk_ms = 6000,
                       .max_chunk_ms = 28000,
                       .min_silence_ms = 700,
                       .min_speech_ms = 400,
                       .ratio = 3.0f,
                       .min_level = 150.0f};
    options.concurrency = 4;
    options.retry_delay = std::chrono::seconds(3);
    return options;
}

std::string Error::text() const {
    switch (kind) {
        case Error::Kind::Cancelled: return "Расшифровка отменена";
        case Error::Kind::Io: return fmt::format("Не читается звук: {}", detail);
        case Error::Kind::Broken: return detail;
    }
    return {};
}

namespace {

// 160000 samples at 16 per millisecond are 10000 ms. Reading in blocks avoids holding a whole
// track in memory.
constexpr std::uint64_t block_samples = 160000;

// Times come from the service and may be absurd; a sum must not wrap to the meeting's start.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
    // Compares by subtraction, because a + b could already have wrapped before a comparison.
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void append_spans(std::vector<Span>& spans, std::vector<chunker::Chunk> chunks) {
    for (auto& chunk : chunks) spans.push_back({chunk.start_ms, chunk.samples.size()});
}

}  // namespace

std::expected<std::vector<Span>, files::Error> spans_of(const Samples& samples, const chunker::Config& config) {
    chunker::Chunker chunker(config);
    std::vector<Span> spans;
    std::uint64_t position = 0;
    while (position < samples.len()) {
        auto block = samples.read(position, block_samples);
        if (!block) return std::unexpected(block.error());
        // An empty read before the reported length would leave `position` where it is and repeat
        // the loop for ever.
        if (block->empty()) break;
        position += block->size();
        // `position` has already moved past the block, so the chunker receives the time of the
        // block's end: 10000 for a full first block.
        append_spans(spans, chunker.push(position / pcm::kSamplesPerMs, *block));
    }
    // Collects what the chunker still holds when the track ends in the middle of speech.
    append_spans(spans, chunker.flush());
    return spans;
}

std::vector<transcript::Segment> place(const std::vector<openrouter::SttSegment>& pieces, const Span& span,
                                       const transcript::Speaker& speaker) {
    const std::uint64_t length_ms = span.samples / pcm::kSamplesPerMs;
    std::vector<transcript::Segment> out;
    out.reserve(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const auto s = pieces[i].start_ms;
        const auto e = pieces[i].end_ms;
        const auto next = i + 1 < pieces.size() ? pieces[i + 1].start_ms : length_ms;
        // A piece that does not end after its start is extended to the next piece's start, or to
        // the chunk's end if it is the last. The maximum stops it from ending before it starts.
        const auto end = e > s ? e : std::max(s, next);
        // The end is capped at the chunk's length, unless the piece starts beyond it. In a chunk
        // at 60000 ms lasting 10000 ms, a piece 2000–2000 followed by one at 5000 becomes
        // 62000–65000, and a piece 9000–12000 becomes 69000–70000.
        out.push_back({speaker, pieces[i].text, add(span.start_ms, s),
                       add(span.start_ms, std::min(std::max(s, length_ms), end))});
    }
    // Sorting comes last because the loop above takes "next" from the order of the reply.
    std::ranges::stable_sort(out, {}, &transcript::Segment::start_ms);
    return out;
}

namespace {

struct Entry {
    transcript::Speaker speaker;
    std::shared_ptr<const Samples> samples;
    Span span;
};

// Kept apart from an SttResult error: that one costs a single placeholder, while this ends the
// whole run.
struct Broken {
    std::string message;
};

// What a chunk task hands back: the service's pieces, an error text, or a broken invariant.
struct Finished {
    // Position in the sorted work list, which is also the key in the task map and the reorder
    // buffer.
    std::size_t index = 0;
    std::variant<SttResult, Broken> outcome;
};

// The mailbox between the chunk tasks and the run's thread.
struct Mailbox {
    std::mutex mutex;
    // The plain condition_variable has no wait that takes a stop token.
    std::condition_variable_any arrived;
    std::deque<Finished> finished;

    void post(Finished f) {
        {
            std::lock_guard lock(mutex);
            finished.push_back(std::move(f));
        }
        // Notifies after the lock is released, so the woken thread does not run straight into a
        // held mutex.
        arrived.notify_all();
    }
};

// Waits `delay` unless the token is cancelled first.
void pause(std::chrono::milliseconds delay, std::stop_token cancel) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Nobody notifies and the predicate stays false, so a spurious wake-up does not shorten the
    // pause; only the timeout or the token ends it.
    wake.wait_for(lock, cancel, delay, [] { return false; });
}

std::variant<SttResult, Broken> recognise(const Entry& entry, Stt& stt, std::chrono::milliseconds retry_delay,
                                          std::stop_token cancel) {
    std::vector<std::int16_t> samples;
    try {
        auto read = entry.samples->read(entry.span.start_ms * pcm::kSamplesPerMs, entry.span.samples);
        // A read error here becomes a placeholder for this chunk, unlike one during chunking,
        // which fails the run.
        if (!read) return SttResult(std::unexpected(fmt::format("не читается звук: {}", read.error().message)));
        samples = std::move(*read);
    } catch (...) {
        return Broken{"чтение упало"};
    }
    auto wav = pcm::encode_wav(samples);
    // Swapping with an empty vector gives the memory back, which clear() need not do, so the
    // samples are not kept during the slow request.
    std::vector<std::int16_t>().swap(samples);

    // Sends a copy, because a repeat needs the same bytes; the second call may consume them.
    auto first = stt.transcribe(wav, cancel);
    if (first || cancel.stop_requested()) return first;
    pause(retry_delay, cancel);
    if (cancel.stop_requested()) return first;
    return stt.transcribe(std::move(wav), cancel);
}

}  // namespace

namespace {

std::expected<Result, Error> run_chunks(const std::vector<Track>& tracks, std::shared_ptr<Stt> stt,
                                        const Options& options, std::stop_token cancel, const Progress& progress) {
    // 1. Chunking: every track in order; the first read error ends the run before any request.
    std::vector<Entry> work;
    try {
        for (const auto& track : tracks) {
            auto spans = spans_of(*track.samples, options.chunker);
            if (!spans) return std::unexpected(Error{Error::Kind::Io, spans.error().message});
            for (const auto& span : *spans) work.push_back({track.speaker, track.samples, span});
        }
    } catch (...) {
        return std::unexpected(Error{Error::Kind::Broken, "нарезка упала"});
    }

    // 2. The work list in time order; spans starting together keep the track order.
    std::ranges::stable_sort(work, {}, [](const Entry& e) { return e.span.start_ms; });
    const std::size_t total = work.size();
    // With a limit of 0 no task would start, and the loop below would end at once with an empty
    // transcript.
    const std::size_t limit = std::max<std::size_t>(options.concurrency, 1);

    auto cancelled = [&] { return std::unexpected(Error{Error::Kind::Cancelled, {}}); };
    if (cancel.stop_requested()) return cancelled();
    // Without any speech `total` is 0: this is then the only progress call and the result is
    // empty.
    progress(0, total, {});

    // Tasks refer to the mailbox, so it is declared before them and outlives them.
    Mailbox mailbox;
    // A separate source lets a failing run stop its own tasks without touching the caller's token;
    // a cancellation by the caller is passed on to it.
    std::stop_source abort;
    std::stop_callback forward_cancel(cancel, [&abort] { abort.request_stop(); });
    std::map<std::size_t, std::jthread> tasks;
    // Declared last, so it runs first on every way out: no chunk task outlives the run.
    struct StopTasks {
        std::stop_source& abort;
        std::map<std::size_t, std::jthread>& tasks;
        ~StopTasks() {
            abort.request_stop();
            // Clearing joins every thread. The stop request must come first, or this would wait
            // for full requests and retry pauses.
            tasks.clear();
        }
    } stop_tasks{abort, tasks};

    std::size_t next_entry = 0;
    auto fill = [&] {
        while (next_entry < total && tasks.size() < limit) {
            const std::size_t index = next_entry++;
            // The thread keeps a reference into `work`, so that vector must not change once tasks
            // have started.
            tasks.emplace(index, std::jthread([&mailbox, &entry = work[index], stt, index,
                                               delay = options.retry_delay, token = abort.get_token()] {
                source::name_this_thread("hudlo-chunk");
                // Filled in beforehand so that a task that throws still posts an outcome; without
                // one the run's loop would wait for it for ever.
                Finished done{index, Broken{"задача распознавания упала"}};
                try {
                    done.outcome = recognise(entry, *stt, delay, token);
                } catch (...) {
                }
                mailbox.post(std::move(done));
            }));
        }
    };

    std::map<std::size_t, std::vector<transcript::Segment>> reorder;
    std::size_t next_release = 0, completed = 0;
    Result result;

    fill();
    while (!tasks.empty()) {
        Finished done;
        {
            std::unique_lock lock(mailbox.mutex);
            mailbox.arrived.wait(lock, cancel, [&] { return !mailbox.finished.empty(); });
            // The wait also returns on cancellation, when the queue may be empty, so this check
            // must precede front().
            if (cancel.stop_requested()) return cancelled();
            done = std::move(mailbox.finished.front());
            mailbox.finished.pop_front();
        }
        tasks.erase(done.index);  // joins a thread that has already posted
        if (auto* broken = std::get_if<Broken>(&done.outcome))
            return std::unexpected(Error{Error::Kind::Broken, broken->message});

        const Entry& entry = work[done.index];
        auto& outcome = std::get<SttResult>(done.outcome);
        std::vector<transcript::Segment> segments;
        if (!outcome) {
            ++result.failed;
            // "Last" goes by the order of finishing, not by time in the meeting.
            result.last_error = outcome.error();
            segments.push_back({entry.speaker, std::string(placeholder_text), entry.span.start_ms,
                                add(entry.span.start_ms, entry.span.samples / pcm::kSamplesPerMs)});
        } else {
            segments = place(*outcome, entry.span, entry.speaker);
        }
        reorder.emplace(done.index, std::move(segments));

        std::vector<transcript::Segment> release;
        // Releases the unbroken row from `next_release`. If chunk 1 finishes before chunk 0, its
        // progress call carries no segments, and the call for chunk 0 then carries both.
        for (auto it = reorder.find(next_release); it != reorder.end(); it = reorder.find(next_release)) {
            std::ranges::move(it->second, std::back_inserter(release));
            reorder.erase(it);
            ++next_release;
        }
        ++completed;
        if (cancel.stop_requested()) return cancelled();
        progress(completed, total, release);
        // Moved only after the callback has seen them, since `progress` gets a view of `release`.
        std::ranges::move(release, std::back_inserter(result.segments));
        fill();
    }

    // Chunks of different tracks can overlap: a piece at 12 s from a chunk starting at 0 s is
    // released before one at 6 s from a chunk starting at 5 s. The final order can therefore
    // differ from the released one.
    std::ranges::stable_sort(result.segments, {}, &transcript::Segment::start_ms);
    return result;
}

}  // namespace

std::expected<Result, Error> run(const std::vector<Track>& tracks, std::shared_ptr<Stt> stt, const Options& options,
                                 std::stop_token cancel, const Progress& progress) {
    // No thread for a chunk, or no memory for its results: nothing to recover, but the caller
    // gets a value and its guards still run.
    try {
        // An exception from the caller's `progress` ends up here too; by the time it is caught,
        // unwinding has joined the tasks.
        return run_chunks(tracks, std::move(stt), options, std::move(cancel), progress);
    } catch (...) {
        return std::unexpected(Error{Error::Kind::Broken, "задача распознавания упала"});
    }
}

}  // namespace transcribe
