#include "audio/pcm.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pcm {
namespace {

constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFDBull;  // RIFF size = data + 36 must fit in u32

std::int16_t to_sample(float v) {
    if (std::isnan(v)) return 0;
    v = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
    return static_cast<std::int16_t>(static_cast<int>(v));  // the cast truncates toward zero; within ±32767
}

void put_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_u32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

void samples_to_bytes(std::span<const std::int16_t> samples, std::uint8_t* out) {
    if constexpr (std::endian::native == std::endian::little) {
        if (!samples.empty()) std::memcpy(out, samples.data(), samples.size_bytes());
    } else {
        for (std::int16_t s : samples) {
            put_u16(out, static_cast<std::uint16_t>(s));
            out += 2;
        }
    }
}

files::Error end_of_file() { return files::make(std::errc::io_error, "неожиданный конец файла"); }

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Writes all bytes at the current position, going on after short writes.
std::expected<void, files::Error> write_fully(int fd, const std::uint8_t* p, std::size_t left) {
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(files::from_errno(errno));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

// Writes all bytes at `offset` without moving the file position.
std::expected<void, files::Error> write_at(int fd, std::uint64_t offset, const std::uint8_t* p, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pwrite(fd, p + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(files::from_errno(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Reads up to `size` bytes at `offset`, stopping only at the end of the file; returns how
// many were read.
std::expected<std::size_t, files::Error> read_at(int fd, std::uint64_t offset, std::uint8_t* p, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, p + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(files::from_errno(errno));
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Reads exactly `size` bytes at `offset`; a file that ends first gives the end-of-file error.
std::expected<void, files::Error> read_exact(int fd, std::uint64_t offset, std::uint8_t* p, std::size_t size) {
    auto got = read_at(fd, offset, p, size);
    if (!got) return std::unexpected(got.error());
    if (*got < size) return std::unexpected(end_of_file());
    return {};
}

files::Error format_error(const char* text) { return files::make(std::errc::invalid_argument, text); }

}  // namespace

// ---- Resampler ----

Resampler::Resampler(std::uint32_t rate, std::size_t channels) : rate_(rate), channels_(channels == 0 ? 1 : channels) {}

std::vector<std::int16_t> Resampler::push(std::span<const float> interleaved) {
    const std::size_t channels = channels_;
    const std::size_t frames = interleaved.size() / channels;
    const float divisor = static_cast<float>(channels);
    const float* data = interleaved.data();
    // Sum in channel order, then divide: the mean downmix, without weighting.
    auto mean_of = [data, channels, divisor](std::size_t f) {
        const float* p = data + f * channels;
        if (channels == 1) return p[0] / divisor;
        float sum = p[0] + p[1];
        for (std::size_t c = 2; c < channels; ++c) sum += p[c];
        return sum / divisor;
    };

    std::vector<std::int16_t> out;
    if (rate_ == kSampleRate) {
        out.resize(frames);
        for (std::size_t f = 0; f < frames; ++f) out[f] = to_sample(mean_of(f));
    } else if (rate_ % kSampleRate == 0) {
        const std::size_t factor = rate_ / kSampleRate;  // 0 for rate 0: never completes a group
        if (factor > 0) out.reserve(frames / factor + 1);
        for (std::size_t f = 0; f < frames; ++f) {
            acc_ += mean_of(f);
            ++acc_count_;
            if (acc_count_ == factor) {
                out.push_back(to_sample(acc_ / static_cast<float>(factor)));
                acc_ = 0.0f;
                acc_count_ = 0;
            }
        }
    } else {
        // Output k lies at input position k x ratio, between the frames floor(pos) and
        // floor(pos) + 1; it becomes due once the later of the two has arrived. `means` holds
        // the previous call's last frame (if any) followed by this call's frames.
        const double ratio = static_cast<double>(rate_) / 16000.0;
        std::vector<float>& means = means_;
        const std::size_t offset = last_ ? 1 : 0;
        means.resize(offset + frames);
        if (last_) means[0] = *last_;
        float* m = means.data() + offset;
        for (std::size_t f = 0; f < frames; ++f) m[f] = mean_of(f);
        const std::uint64_t first = last_ ? frames_in_ - 1 : frames_in_;  // input index of means[0]
        const std::uint64_t newest = frames_in_ + frames;                   // one past the last frame
        out.reserve(static_cast<std::size_t>(static_cast<double>(frames) / ratio) + 2);
        while (true) {
            const std::uint64_t i = static_cast<std::uint64_t>(pos_) + 1;  // pos_ >= 0
            if (i >= newest) break;
            const float last = means[i - 1 - first];
            const float mean = means[i - first];
            const float w = static_cast<float>(pos_ - (static_cast<double>(i) - 1.0));
            out.push_back(to_sample(last + (mean - last) * w));
            pos_ += ratio;
        }
        if (frames > 0) last_ = means.back();
        frames_in_ = newest;
    }
    return out;
}

// ---- WavWriter ----

std::array<std::uint8_t, kHeaderBytes> wav_header(std::uint64_t samples) {
    const std::uint64_t data = std::min<std::uint64_t>(samples * 2, kMaxDataBytes);
    std::array<std::uint8_t, kHeaderBytes> h{};
    std::memcpy(&h[0], "RIFF", 4);
    put_u32(&h[4], static_cast<std::uint32_t>(data + 36));
    std::memcpy(&h[8], "WAVE", 4);
    std::memcpy(&h[12], "fmt ", 4);
    put_u32(&h[16], 16);
    put_u16(&h[20], 1);
    put_u16(&h[22], 1);
    put_u32(&h[24], kSampleRate);
    put_u32(&h[28], kSampleRate * 2);
    put_u16(&h[32], 2);
    put_u16(&h[34], 16);
    std::memcpy(&h[36], "data", 4);
    put_u32(&h[40], static_cast<std::uint32_t>(data));
    return h;
}

std::expected<WavWriter, files::Error> WavWriter::create(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(files::from_errno(errno));
    WavWriter writer(fd);
    const auto header = wav_header(0);
    if (auto ok = write_fully(fd, header.data(), header.size()); !ok) {
        writer.close_file();  // no header rewrite over a file whose header never made it
        return std::unexpected(ok.error());
    }
    return writer;
}

WavWriter::WavWriter(WavWriter&& other) noexcept : fd_(other.fd_), samples_(other.samples_) { other.fd_ = -1; }

WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            (void)flush();
            close_file();
        }
        fd_ = other.fd_;
        samples_ = other.samples_;
        other.fd_ = -1;
    }
    return *this;
}

WavWriter::~WavWriter() {
    if (fd_ >= 0) {
        (void)flush();
        close_file();
    }
}

void WavWriter::close_file() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::expected<void, files::Error> WavWriter::write(std::span<const std::int16_t> samples) {
    if (fd_ < 0) return std::unexpected(files::from_errno(EBADF));
    if constexpr (std::endian::native == std::endian::little) {
        // The samples are already the file's bytes: written straight from the caller's block.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples.data());
        if (auto ok = write_fully(fd_, bytes, samples.size_bytes()); !ok) return ok;
    } else {
        std::vector<std::uint8_t> bytes(samples.size_bytes());
        samples_to_bytes(samples, bytes.data());
        if (auto ok = write_fully(fd_, bytes.data(), bytes.size()); !ok) return ok;
    }
    samples_ += samples.size();
    return {};
}

std::expected<void, files::Error> WavWriter::flush() {
    if (fd_ < 0) return std::unexpected(files::from_errno(EBADF));
    const auto header = wav_header(samples_);
    // The header goes to offset 0 without moving the append position at the end.
    return write_at(fd_, 0, header.data(), header.size());
}

std::expected<std::uint64_t, files::Error> repair_header(const std::filesystem::path& path) {
    // The recorder never leaves a link in its place: one there is no track of this meeting.
    Fd f{::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC)};
    if (f.fd < 0) return std::unexpected(files::from_errno(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return std::unexpected(files::from_errno(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(format_error("не дорожка записи"));
    std::uint8_t head[kHeaderBytes];
    auto got = read_at(f.fd, 0, head, sizeof head);
    if (!got) return std::unexpected(got.error());
    // Everything but the two sizes must be the writer's own header; only then is the data
    // chunk known to be the last one and to run to the end of the file.
    const auto own = wav_header(0);
    if (*got < sizeof head || std::memcmp(head, own.data(), 4) != 0 || std::memcmp(head + 8, own.data() + 8, 32) != 0)
        return std::unexpected(format_error("не дорожка записи"));
    const std::uint64_t on_disk = static_cast<std::uint64_t>(st.st_size) - kHeaderBytes;
    const std::uint64_t samples = std::min(on_disk, kMaxDataBytes) / 2;  // an odd last byte is no sample
    const auto header = wav_header(samples);
    if (std::memcmp(head, header.data(), header.size()) == 0) return samples;
    if (auto ok = write_at(f.fd, 0, header.data(), header.size()); !ok) return std::unexpected(ok.error());
    if (::fsync(f.fd) != 0) return std::unexpected(files::from_errno(errno));
    return samples;
}

// ---- WavFile ----

std::expected<WavFile, files::Error> WavFile::open(const std::filesystem::path& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return std::unexpected(files::from_errno(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return std::unexpected(files::from_errno(errno));
    const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);

    std::uint8_t head[12];
    // Whatever keeps the first 12 bytes from being read (a short file, a folder) means "not a WAV".
    auto head_read = read_at(f.fd, 0, head, sizeof head);
    if (!head_read || *head_read < sizeof head) return std::unexpected(format_error("не WAV"));
    if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return std::unexpected(format_error("не WAV"));
    if (length < 20) return std::unexpected(format_error("нет блока data"));

    bool fmt_ok = false;
    std::uint64_t p = 12;
    while (p + 8 <= length) {
        std::uint8_t chunk[8];
        if (auto ok = read_exact(f.fd, p, chunk, sizeof chunk); !ok) return std::unexpected(ok.error());
        const std::uint64_t size = get_u32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            std::uint8_t body[16];
            auto body_read = read_at(f.fd, p + 8, body, sizeof body);
            if (!body_read) return std::unexpected(body_read.error());
            if (*body_read < sizeof body) return std::unexpected(format_error("короткий fmt"));
            const bool accepted = get_u16(body) == 1 && get_u16(body + 2) == 1 && get_u32(body + 4) == kSampleRate && get_u16(body + 14) == 16;
            if (!accepted) return std::unexpected(format_error("нужен WAV 16 кГц, моно, 16 бит"));
            fmt_ok = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!fmt_ok) return std::unexpected(format_error("data раньше fmt"));
            WavFile file;
            file.path_ = path;
            file.data_offset_ = p + 8;
            file.samples_ = std::min(length - file.data_offset_, size) / 2;
            return file;
        }
        p += 8 + size + (size % 2);
    }
    return std::unexpected(format_error("нет блока data"));
}

std::expected<std::vector<std::int16_t>, files::Error> WavFile::read(std::uint64_t start, std::uint64_t count) const {
    const std::uint64_t n = start >= samples_ ? 0 : std::min(samples_ - start, count);
    Fd f{::open(path_.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return std::unexpected(files::from_errno(errno));
    std::vector<std::int16_t> out(n);
    if (n == 0) return out;
    if (auto ok = read_exact(f.fd, data_offset_ + 2 * start, reinterpret_cast<std::uint8_t*>(out.data()), n * 2); !ok)
        return std::unexpected(ok.error());
    if constexpr (std::endian::native != std::endian::little) {
        for (auto& s : out) s = static_cast<std::int16_t>(get_u16(reinterpret_cast<const std::uint8_t*>(&s)));
    }
    return out;
}

// ---- whole files and levels ----

std::vector<std::uint8_t> encode_wav(std::span<const std::int16_t> samples) {
    std::vector<std::uint8_t> out(kHeaderBytes + samples.size_bytes());
    const auto header = wav_header(samples.size());
    std::memcpy(out.data(), header.data(), header.size());
    samples_to_bytes(samples, out.data() + kHeaderBytes);
    return out;
}

float level_dbfs(std::span<const std::int16_t> samples) {
    if (samples.empty()) return -90.0f;
    double sum = 0.0;
    for (std::int16_t s : samples) sum += static_cast<double>(s) * static_cast<double>(s);
    const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
    if (rms < 1.0) return -90.0f;
    // An rms just above 1 would give -90.3: the floor holds for every block.
    return std::max(-90.0f, static_cast<float>(20.0 * std::log10(rms / 32767.0)));
}

}  // namespace pcm
