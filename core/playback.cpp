/*
 * Reduces a meeting's tracks to a fixed number of loudness peaks and keeps them as JSON in the
 * meeting folder. peaks() first tries the cached text through parse_peaks; on a miss it passes
 * each track to add_track, which feeds one shared Buckets, then scales the result and stores it
 * through to_json and write_cache. Because the tracks share the buckets, a peak is the loudest
 * sample of any track at that time, not a sum, and track order does not matter.
 */
#include "core/playback.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "audio/decode.hpp"
#include "audio/pcm.hpp"

namespace playback {
namespace {

constexpr std::uint64_t kBlockSamples = 160000;  // 10 s: memory stays bounded for long tracks

// Folds samples that start at track sample `first` into the buckets as the largest |s|.
class Buckets {
public:
    explicit Buckets(std::uint64_t duration_ms) {
        // 16 samples per millisecond, with at least 1 so that a zero duration still gives a usable
        // bucket size.
        const std::uint64_t total = std::max<std::uint64_t>(16 * duration_ms, 1);
        // Rounded up so that the buckets cover the whole duration. Were kPeakCount 1000, 10001 ms
        // would be 160016 samples and 161 per bucket; the last few buckets would then stay at 0.
        size_ = std::max<std::uint64_t>((total + kPeakCount - 1) / kPeakCount, 1);
    }

    void add(std::uint64_t first, std::span<const std::int16_t> samples) {
        std::size_t at = 0;
        while (at < samples.size()) {
            const std::uint64_t k = first + at;
            const std::uint64_t bucket = std::min<std::uint64_t>(k / size_, kPeakCount - 1);
            // The last bucket also takes every sample beyond the duration.
            const std::uint64_t bucket_end = bucket == kPeakCount - 1 ? UINT64_MAX : (bucket + 1) * size_;
            // In the last bucket the sum comes to UINT64_MAX - first, so it cannot wrap, and the
            // block's end becomes the limit.
            const std::size_t stop = static_cast<std::size_t>(std::min<std::uint64_t>(samples.size(), at + (bucket_end - k)));
            int largest = peak_[bucket];
            // Widened to int before abs because 32768, the magnitude of -32768, does not fit in 16
            // bits.
            for (std::size_t i = at; i < stop; ++i) largest = std::max(largest, std::abs(static_cast<int>(samples[i])));
            peak_[bucket] = largest;
            at = stop;
        }
    }

    std::vector<float> values() const {
        std::vector<float> out(kPeakCount);
        // Full scale 32768 maps to exactly 1.0, so every value lies between 0 and 1.
        for (std::size_t i = 0; i < kPeakCount; ++i) out[i] = static_cast<float>(peak_[i]) * (1.0f / 32768.0f);
        return out;
    }

private:
    std::uint64_t size_ = 1;
    std::vector<int> peak_ = std::vector<int>(kPeakCount, 0);
};

std::expected<void, files::Error> add_track(Buckets& buckets, const std::filesystem::path& path) {
    // Any failure to open the track as WAV leads to the general decoder below; a read error after
    // a successful open is returned instead.
    if (auto wav = pcm::WavFile::open(path)) {
        for (std::uint64_t pos = 0; pos < wav->samples();) {
            auto block = wav->read(pos, kBlockSamples);
            if (!block) return std::unexpected(block.error());
            // An empty block would not advance pos, so the loop has to end here.
            if (block->empty()) break;
            buckets.add(pos, *block);
            pos += block->size();
        }
        return {};
    }
    auto decoded = decode::decode_file(path);
    if (!decoded) return std::unexpected(files::make(std::errc::invalid_argument, decoded.error().text()));
    buckets.add(0, *decoded);
    return {};
}

// The cache is only a shortcut: a failed write just means the next opening recomputes it.
void write_cache(const std::filesystem::path& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return;
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        // A write cut short leaves JSON without its closing brackets, which parse_peaks refuses,
        // so the peaks are computed again.
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace

std::string to_json(const Peaks& peaks) {
    std::string out = "{\"duration_ms\":" + std::to_string(peaks.duration_ms) + ",\"peaks\":[";
    char buf[32];
    for (std::size_t i = 0; i < peaks.peaks.size(); ++i) {
        if (i) out += ',';
        // Without a precision, to_chars writes the shortest text that reads back as the same
        // float.
        const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, peaks.peaks[i]);
        out.append(buf, ec == std::errc{} ? end : buf);
    }
    out += "]}";
    return out;
}

std::expected<Peaks, strict_json::Error> parse_peaks(std::string_view text) {
    auto value = strict_json::parse(text);
    if (!value) return std::unexpected(value.error());
    auto record = strict_json::Record::open(*value, "struct Peaks");
    if (!record) return std::unexpected(record.error());
    auto duration = record->require("duration_ms");
    if (!duration) return std::unexpected(duration.error());
    auto duration_ms = strict_json::to_u64(**duration);
    if (!duration_ms) return std::unexpected(duration_ms.error());
    auto list = record->require("peaks");
    if (!list) return std::unexpected(list.error());
    if ((*list)->kind != strict_json::Kind::Array) return std::unexpected(strict_json::invalid_type(**list, "a sequence"));
    Peaks peaks{*duration_ms, {}};
    peaks.peaks.reserve((*list)->items.size());
    for (const auto& item : (*list)->items) {
        // Read as a 32-bit float straight from the text, so that the written shortest form
        // comes back as exactly the same value.
        if (item.kind != strict_json::Kind::Number) return std::unexpected(strict_json::invalid_type(item, "f32"));
        float number = 0.0f;
        const auto [end, ec] = std::from_chars(item.text.data(), item.text.data() + item.text.size(), number);
        // The whole token must be consumed, and a value outside the float range is an error too.
        if (ec != std::errc{} || end != item.text.data() + item.text.size()) return std::unexpected(strict_json::error_at(item, "number out of range"));
        peaks.peaks.push_back(number);
    }
    return peaks;
}

std::expected<Peaks, files::Error> peaks(const std::filesystem::path& meeting_folder, std::span<const std::filesystem::path> tracks,
                                         std::uint64_t duration_ms) {
    const auto cache = meeting_folder / kCacheName;
    if (auto text = files::read_text(cache)) {
        // An unreadable or malformed cache counts as a miss, as does one made for another duration
        // or another kPeakCount.
        if (auto cached = parse_peaks(*text); cached && cached->duration_ms == duration_ms && cached->peaks.size() == kPeakCount) return *cached;
    }

    Buckets buckets(duration_ms);
    for (const auto& track : tracks) {
        // Returns before write_cache, so peaks that lack a track are never cached.
        if (auto added = add_track(buckets, track); !added) return std::unexpected(added.error());
    }
    Peaks result{duration_ms, buckets.values()};
    write_cache(cache, to_json(result));
    return result;
}

}  // namespace playback
