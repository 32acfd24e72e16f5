/*
 * Samples collect in one buffer, are judged in 320-sample frames against a moving noise floor, and
 * leave from the front as chunks. push settles where a block lies in track time and hands its
 * samples to append, which classifies whole frames and decides where to cut; cut_at then removes
 * the frames and either returns or drops them. voiced_ holds one flag per classified frame, while
 * the last pending_ samples of buffer_ have no flag yet. buffer_start_ms_ must stay the track time
 * of the first buffered sample, since chunk times derive from it.
 */
#include "audio/chunker.hpp"

#include <algorithm>
#include <cmath>

#include "audio/pcm.hpp"

namespace chunker {
namespace {

constexpr std::size_t kLeadInFrames = 10;        // a chunk starts 200 ms before its speech
constexpr std::size_t kForcedCutLookback = 250;  // a forced cut looks 5 s back for a quiet frame
// Smaller gaps are ignored, but they add up: three of 80 ms make 240, and the third is then
// bridged in full.
constexpr std::uint64_t kUnadjustedGapMs = 200;

}  // namespace

Chunker::Chunker(const Config& config) : config_(config) {}

std::vector<Chunk> Chunker::append(std::span<const std::int16_t> samples) {
    std::vector<Chunk> chunks;
    buffer_.insert(buffer_.end(), samples.begin(), samples.end());
    pending_ += samples.size();
    while (pending_ >= kFrameSamples) {
        // Found anew from the end each time, because a cut erases the front of the buffer and
        // shifts the rest.
        const std::int16_t* frame = buffer_.data() + (buffer_.size() - pending_);
        float sum = 0.0f;
        for (std::size_t i = 0; i < kFrameSamples; ++i) {
            const float s = static_cast<float>(frame[i]);
            sum += s * s;
        }
        const float rms = std::sqrt(sum / 320.0f);
        const bool voiced = rms > noise_ * config_.ratio && rms > config_.min_level;
        // Speech never raises the floor; quiet falls fast, louder noise rises slowly.
        if (!(voiced && rms >= noise_)) {
            // From a floor of 300, a frame at 100 gives 280, while an unvoiced one at 500 gives
            // only 301.
            noise_ = rms < noise_ ? 0.9f * noise_ + 0.1f * rms : 0.995f * noise_ + 0.005f * rms;
        }
        // Without this minimum, digital silence would pull the floor toward zero and the ratio
        // test would pass almost any sound.
        noise_ = std::max(noise_, 20.0f);
        voiced_.push_back(voiced);
        pending_ -= kFrameSamples;
        silence_ms_ = voiced ? 0 : silence_ms_ + 20;

        const std::size_t frames = voiced_.size();
        const std::uint64_t total_ms = 20 * static_cast<std::uint64_t>(frames);
        std::optional<std::size_t> cut;
        // A pause of 620 ms is 31 frames: 620 / 40 = 15 stay for the next chunk, 16 go with this
        // one.
        if (total_ms >= config_.min_chunk_ms && silence_ms_ >= config_.min_silence_ms) {
            // The chunk keeps the first (larger) half of the pause.
            cut = frames - static_cast<std::size_t>(silence_ms_ / 40);
        } else if (total_ms >= config_.max_chunk_ms) {
            cut = frames;
            const std::size_t lowest = frames > kForcedCutLookback ? frames - kForcedCutLookback : 0;
            for (std::size_t j = frames; j-- > lowest;) {
                if (!voiced_[j]) {
                    // Frame j opens the next chunk; at least one frame must go, or the cut would
                    // remove nothing.
                    cut = std::max<std::size_t>(j, 1);
                    break;
                }
            }
        }
        if (cut) {
            if (auto chunk = cut_at(*cut)) chunks.push_back(std::move(*chunk));
        }
    }
    return chunks;
}

std::optional<Chunk> Chunker::cut_at(std::size_t frames) {
    const std::size_t taken_samples = std::min(kFrameSamples * frames, buffer_.size());
    const std::size_t taken_flags = std::min(frames, voiced_.size());
    const std::uint64_t start = buffer_start_ms_;
    // The clock advances even when the stretch is dropped, so later chunks keep their times.
    buffer_start_ms_ += taken_samples / pcm::kSamplesPerMs;

    std::size_t voiced_count = 0;
    std::size_t first_voiced = taken_flags;
    for (std::size_t i = 0; i < taken_flags; ++i) {
        if (voiced_[i]) {
            if (voiced_count == 0) first_voiced = i;
            ++voiced_count;
        }
    }
    // With first speech at frame 25, 15 frames (300 ms) are skipped and the start time moves by as
    // much.
    const std::size_t skip = std::min(kFrameSamples * (first_voiced > kLeadInFrames ? first_voiced - kLeadInFrames : 0), taken_samples);

    std::optional<Chunk> chunk;
    if (20 * static_cast<std::uint64_t>(voiced_count) >= config_.min_speech_ms && skip < taken_samples) {
        chunk = Chunk{std::vector<std::int16_t>(buffer_.begin() + static_cast<std::ptrdiff_t>(skip),
                                                buffer_.begin() + static_cast<std::ptrdiff_t>(taken_samples)),
                      start + skip / pcm::kSamplesPerMs};
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(taken_samples));
    voiced_.erase(voiced_.begin(), voiced_.begin() + static_cast<std::ptrdiff_t>(taken_flags));

    // The cut may have split a pause, so the unvoiced run is recounted from the flags that remain.
    std::size_t run = 0;
    while (run < voiced_.size() && !voiced_[voiced_.size() - 1 - run]) ++run;
    silence_ms_ = 20 * static_cast<std::uint64_t>(run);
    return chunk;
}

// The partial frame at the end counts as unvoiced, unmeasured, padded with zeros.
void Chunker::close_partial_frame() {
    if (pending_ == 0) return;
    buffer_.resize(buffer_.size() + (kFrameSamples - pending_), 0);
    voiced_.push_back(false);
    pending_ = 0;
}

std::optional<Chunk> Chunker::cut_everything() {
    close_partial_frame();
    auto chunk = cut_at(voiced_.size());
    silence_ms_ = 0;
    return chunk;
}

std::vector<Chunk> Chunker::push(std::uint64_t end_ms, std::span<const std::int16_t> samples) {
    std::vector<Chunk> chunks;
    const std::uint64_t block_ms = samples.size() / pcm::kSamplesPerMs;
    const std::uint64_t block_start = end_ms > block_ms ? end_ms - block_ms : 0;
    const std::uint64_t buffered_end = buffer_start_ms_ + buffer_.size() / pcm::kSamplesPerMs;
    // Written as a sum because a block that overlaps the buffered time would make an unsigned
    // difference wrap.
    if (block_start > buffered_end + kUnadjustedGapMs) {
        const std::uint64_t gap = block_start - buffered_end;
        if (gap > config_.min_silence_ms) {
            if (auto chunk = cut_everything()) chunks.push_back(std::move(*chunk));
            // Set after the cut, which still needs the old start time and advances it.
            buffer_start_ms_ = block_start;
        } else {
            // Zeros pass through the detector like recorded samples, so they lengthen the current
            // pause and can complete it.
            const std::vector<std::int16_t> zeros(gap * pcm::kSamplesPerMs, 0);
            for (auto& chunk : append(zeros)) chunks.push_back(std::move(chunk));
        }
    }
    for (auto& chunk : append(samples)) chunks.push_back(std::move(chunk));
    return chunks;
}

std::vector<Chunk> Chunker::flush() {
    std::vector<Chunk> chunks;
    if (auto chunk = cut_everything()) chunks.push_back(std::move(*chunk));
    return chunks;
}

}  // namespace chunker
