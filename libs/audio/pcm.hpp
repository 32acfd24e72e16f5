// The one sample format the system stores, cuts and uploads: 16000 Hz, mono, signed 16-bit
// little-endian PCM. Conversion into it, the growing WAV track file, random access to such a
// file, whole WAV files in memory and block levels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "base/files.hpp"

namespace pcm {

inline constexpr std::uint32_t kSampleRate = 16000;
inline constexpr std::uint64_t kSamplesPerMs = kSampleRate / 1000;
inline constexpr std::size_t kHeaderBytes = 44;

// Interleaved float frames of any rate and channel count in, 16 kHz mono i16 out. The mode
// (copy, block average, linear interpolation) follows from the rate and never changes.
class Resampler {
public:
    Resampler(std::uint32_t rate, std::size_t channels);

    // The output samples that became due with these frames. A trailing incomplete frame is
    // dropped, not carried over.
    std::vector<std::int16_t> push(std::span<const float> interleaved);

    std::uint32_t rate() const { return rate_; }
    std::size_t channels() const { return channels_; }

private:
    std::uint32_t rate_;
    std::size_t channels_;
    std::optional<float> last_;
    std::uint64_t frames_in_ = 0;
    double pos_ = 0.0;
    float acc_ = 0.0f;
    std::size_t acc_count_ = 0;
    std::vector<float> means_;  // scratch of the interpolating mode, kept between calls
};

// A track file that grows while it is written, with a 44-byte header at the front that is
// rewritten by flush() and by the destructor.
class WavWriter {
public:
    static std::expected<WavWriter, files::Error> create(const std::filesystem::path& path);

    WavWriter(WavWriter&& other) noexcept;
    WavWriter& operator=(WavWriter&& other) noexcept;
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    // Rewrites the header and closes the file; errors are ignored.
    ~WavWriter();

    // Appends the samples in one write; `samples()` grows only when all of them were written.
    std::expected<void, files::Error> write(std::span<const std::int16_t> samples);
    // Rewrites the header for the samples written so far; does not sync to disk.
    std::expected<void, files::Error> flush();
    std::uint64_t samples() const { return samples_; }

private:
    explicit WavWriter(int fd) : fd_(fd) {}
    void close_file() noexcept;

    int fd_ = -1;
    std::uint64_t samples_ = 0;
};

// An existing track file opened for random access by sample index. It holds no open file:
// every read opens the file anew, so one WavFile may be read from several threads.
class WavFile {
public:
    static std::expected<WavFile, files::Error> open(const std::filesystem::path& path);

    // At most `count` samples from `start`; fewer at the end of the data, none past it.
    std::expected<std::vector<std::int16_t>, files::Error> read(std::uint64_t start, std::uint64_t count) const;
    std::uint64_t samples() const { return samples_; }
    std::uint64_t data_offset() const { return data_offset_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::uint64_t data_offset_ = 0;
    std::uint64_t samples_ = 0;
};

// Sets the header of a track file that a crash left between two header rewrites to every
// whole sample on disk (a trailing odd byte is not counted) and syncs it. Only a file of the
// writer's own form is touched: a regular file whose first 44 bytes are its header with any
// sizes, so that the data chunk is known to be the file's last. Any other file gives an
// invalid-data error and stays as it was. The result is the number of samples now counted.
std::expected<std::uint64_t, files::Error> repair_header(const std::filesystem::path& path);

// The 44-byte header for `samples` samples (the data size is capped so the RIFF size fits).
std::array<std::uint8_t, kHeaderBytes> wav_header(std::uint64_t samples);

// A whole WAV file in memory: the header followed by the samples.
std::vector<std::uint8_t> encode_wav(std::span<const std::int16_t> samples);

// The level of a block in dBFS against 32767; -90.0 for empty blocks and near-silence.
float level_dbfs(std::span<const std::int16_t> samples);

}  // namespace pcm
