#include "audio/decode.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include "audio/pcm.hpp"
#include "base/text.hpp"

namespace decode {

std::string DecodeError::text() const {
    switch (kind) {
    case Kind::Open: return "файл не открывается: " + io.message;
    case Kind::Unsupported: return "формат не поддерживается — подойдут mp3, m4a, wav, aiff, flac, ogg";
    case Kind::NoTrack: return "в файле нет звуковой дорожки";
    case Kind::Corrupt: return "файл повреждён: " + detail;
    case Kind::Library: return "не загрузился декодер FFmpeg: " + detail;
    }
    return {};
}

namespace {

constexpr int kReadAhead = 65536;
// No speech is recorded below this rate, and a header that claims a rate of 1 Hz would turn a
// few kilobytes into hundreds of millions of samples.
constexpr int kLowestRate = 4000;

// FFmpeg is loaded on the first decode, not with the program: its libraries and theirs (some
// seventy) took about 40 ms of every start, before the window could begin to open. The
// functions the decoder calls, from the libraries of the versions it was built against.
struct Library {
    decltype(&::av_frame_alloc) av_frame_alloc;
    decltype(&::av_frame_free) av_frame_free;
    decltype(&::av_frame_unref) av_frame_unref;
    decltype(&::av_free) av_free;
    decltype(&::av_freep) av_freep;
    decltype(&::av_get_packed_sample_fmt) av_get_packed_sample_fmt;
    decltype(&::av_log_set_callback) av_log_set_callback;
    decltype(&::av_malloc) av_malloc;
    decltype(&::av_packet_alloc) av_packet_alloc;
    decltype(&::av_packet_free) av_packet_free;
    decltype(&::av_packet_unref) av_packet_unref;
    decltype(&::av_read_frame) av_read_frame;
    decltype(&::av_sample_fmt_is_planar) av_sample_fmt_is_planar;
    decltype(&::av_strerror) av_strerror;
    decltype(&::avcodec_alloc_context3) avcodec_alloc_context3;
    decltype(&::avcodec_find_decoder) avcodec_find_decoder;
    decltype(&::avcodec_free_context) avcodec_free_context;
    decltype(&::avcodec_open2) avcodec_open2;
    decltype(&::avcodec_parameters_to_context) avcodec_parameters_to_context;
    decltype(&::avcodec_receive_frame) avcodec_receive_frame;
    decltype(&::avcodec_send_packet) avcodec_send_packet;
    decltype(&::avformat_alloc_context) avformat_alloc_context;
    decltype(&::avformat_close_input) avformat_close_input;
    decltype(&::avformat_find_stream_info) avformat_find_stream_info;
    decltype(&::avformat_open_input) avformat_open_input;
    decltype(&::avio_alloc_context) avio_alloc_context;
    decltype(&::avio_context_free) avio_context_free;
};

Library ffmpeg;

// The loading library's failure text, or "" once every function is found.
std::string load_library() {
    auto open = [](const char* name, int major) {
        return ::dlopen(fmt::format("lib{}.so.{}", name, major).c_str(), RTLD_NOW | RTLD_LOCAL);
    };
    void* util = open("avutil", LIBAVUTIL_VERSION_MAJOR);
    void* codec = open("avcodec", LIBAVCODEC_VERSION_MAJOR);
    void* format = open("avformat", LIBAVFORMAT_VERSION_MAJOR);
    if (!util || !codec || !format) {
        const char* why = ::dlerror();
        return why ? why : "FFmpeg не найден";
    }
    std::string missing;
    auto find = [&missing](void* from, const char* name, auto& into) {
        into = reinterpret_cast<std::remove_reference_t<decltype(into)>>(::dlsym(from, name));
        if (!into) missing = name;
        return into != nullptr;
    };
    Library loaded{};
    bool found = true
        && find(util, "av_frame_alloc", loaded.av_frame_alloc)
        && find(util, "av_frame_free", loaded.av_frame_free)
        && find(util, "av_frame_unref", loaded.av_frame_unref)
        && find(util, "av_free", loaded.av_free)
        && find(util, "av_freep", loaded.av_freep)
        && find(util, "av_get_packed_sample_fmt", loaded.av_get_packed_sample_fmt)
        && find(util, "av_log_set_callback", loaded.av_log_set_callback)
        && find(util, "av_malloc", loaded.av_malloc)
        && find(codec, "av_packet_alloc", loaded.av_packet_alloc)
        && find(codec, "av_packet_free", loaded.av_packet_free)
        && find(codec, "av_packet_unref", loaded.av_packet_unref)
        && find(format, "av_read_frame", loaded.av_read_frame)
        && find(util, "av_sample_fmt_is_planar", loaded.av_sample_fmt_is_planar)
        && find(util, "av_strerror", loaded.av_strerror)
        && find(codec, "avcodec_alloc_context3", loaded.avcodec_alloc_context3)
        && find(codec, "avcodec_find_decoder", loaded.avcodec_find_decoder)
        && find(codec, "avcodec_free_context", loaded.avcodec_free_context)
        && find(codec, "avcodec_open2", loaded.avcodec_open2)
        && find(codec, "avcodec_parameters_to_context", loaded.avcodec_parameters_to_context)
        && find(codec, "avcodec_receive_frame", loaded.avcodec_receive_frame)
        && find(codec, "avcodec_send_packet", loaded.avcodec_send_packet)
        && find(format, "avformat_alloc_context", loaded.avformat_alloc_context)
        && find(format, "avformat_close_input", loaded.avformat_close_input)
        && find(format, "avformat_find_stream_info", loaded.avformat_find_stream_info)
        && find(format, "avformat_open_input", loaded.avformat_open_input)
        && find(format, "avio_alloc_context", loaded.avio_alloc_context)
        && find(format, "avio_context_free", loaded.avio_context_free)
        ;
    if (!found) return "в FFmpeg нет функции " + missing;
    ffmpeg = loaded;
    return {};
}

// Loads the library once for the process; "" when it is there.
const std::string& library_failure() {
    static const std::string failure = load_library();
    return failure;
}

DecodeError unsupported() { return DecodeError{DecodeError::Kind::Unsupported, {}, {}}; }
DecodeError corrupt(std::string detail) { return DecodeError{DecodeError::Kind::Corrupt, {}, std::move(detail)}; }

// The decoding library's own log lines never reach the terminal: the program keeps no log, and
// someone who started it from a terminal should not read its chatter about an imported file.
// The last error line of the calling thread is kept: it often names the cause better than the
// error code that follows it ("Header missing" rather than "Invalid data found").
thread_local std::string last_log_error;

void keep_last_error(void*, int level, const char* format, va_list args) {
    if (level > AV_LOG_ERROR) return;
    char line[512];
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(line, sizeof line, format, copy);
    va_end(copy);
    if (n <= 0) return;
    std::string text = text::lossy_utf8(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (!text.empty()) last_log_error = std::move(text);
}

void silence_library_log() {
    static std::once_flag once;
    std::call_once(once, [] { ffmpeg.av_log_set_callback(keep_last_error); });
}

std::string av_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    ffmpeg.av_strerror(err, buf, sizeof buf);
    return text::lossy_utf8(buf);
}

// Called before each library call whose failure may be reported.
void forget_log_error() { last_log_error.clear(); }

// Why the call just made failed: its last error line, else the text of its code.
std::string failure_text(int err) { return last_log_error.empty() ? av_text(err) : last_log_error; }

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

int read_fd(void* opaque, std::uint8_t* buf, int size) {
    const int fd = *static_cast<int*>(opaque);
    while (true) {
        const ssize_t n = ::read(fd, buf, static_cast<std::size_t>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AVERROR(errno);
        if (n == 0) return AVERROR_EOF;
        return static_cast<int>(n);
    }
}

std::int64_t seek_fd(void* opaque, std::int64_t offset, int whence) {
    const int fd = *static_cast<int*>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return AVERROR(errno);
        return st.st_size;
    }
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
}

// Demuxers of playlists and references (HLS, concat, external data in MP4) would open further
// files or URLs named inside the imported file. Only the file the user chose is read.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// The media source over the open file; the format context, once opened, shares its buffer.
struct Source {
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    ~Source() {
        if (format) ffmpeg.avformat_close_input(&format);
        if (io) {
            ffmpeg.av_freep(&io->buffer);
            ffmpeg.avio_context_free(&io);
        }
    }
};

struct CodecDeleter {
    void operator()(AVCodecContext* c) const { ffmpeg.avcodec_free_context(&c); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { ffmpeg.av_packet_free(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { ffmpeg.av_frame_free(&f); }
};
using Codec = std::unique_ptr<AVCodecContext, CodecDeleter>;

Codec open_decoder(const AVCodecParameters* params) {
    const AVCodec* codec = ffmpeg.avcodec_find_decoder(params->codec_id);
    if (!codec) return nullptr;
    Codec context(ffmpeg.avcodec_alloc_context3(codec));
    if (!context || ffmpeg.avcodec_parameters_to_context(context.get(), params) < 0) return nullptr;
    if (ffmpeg.avcodec_open2(context.get(), codec, nullptr) < 0) return nullptr;
    return context;
}

// Interleaved floats in -1..1 from a decoded frame of any sample format.
template <typename T>
float as_float(T v);
template <>
float as_float(std::uint8_t v) { return (static_cast<float>(v) - 128.0f) * (1.0f / 128.0f); }
template <>
float as_float(std::int16_t v) { return static_cast<float>(v) * (1.0f / 32768.0f); }
template <>
float as_float(std::int32_t v) { return static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0)); }
template <>
float as_float(std::int64_t v) { return static_cast<float>(static_cast<double>(v) * (1.0 / 9223372036854775808.0)); }
template <>
float as_float(float v) { return v; }
template <>
float as_float(double v) { return static_cast<float>(v); }

template <typename T>
void interleave(const AVFrame* frame, std::size_t channels, bool planar, float* out) {
    const std::size_t frames = static_cast<std::size_t>(frame->nb_samples);
    if (planar) {
        for (std::size_t c = 0; c < channels; ++c) {
            const T* in = reinterpret_cast<const T*>(frame->extended_data[c]);
            for (std::size_t i = 0; i < frames; ++i) out[i * channels + c] = as_float(in[i]);
        }
    } else {
        const T* in = reinterpret_cast<const T*>(frame->extended_data[0]);
        for (std::size_t i = 0; i < frames * channels; ++i) out[i] = as_float(in[i]);
    }
}

bool to_interleaved_float(const AVFrame* frame, std::size_t channels, float* out) {
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const bool planar = ffmpeg.av_sample_fmt_is_planar(format);
    switch (ffmpeg.av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8: interleave<std::uint8_t>(frame, channels, planar, out); return true;
    case AV_SAMPLE_FMT_S16: interleave<std::int16_t>(frame, channels, planar, out); return true;
    case AV_SAMPLE_FMT_S32: interleave<std::int32_t>(frame, channels, planar, out); return true;
    case AV_SAMPLE_FMT_S64: interleave<std::int64_t>(frame, channels, planar, out); return true;
    case AV_SAMPLE_FMT_FLT: interleave<float>(frame, channels, planar, out); return true;
    case AV_SAMPLE_FMT_DBL: interleave<double>(frame, channels, planar, out); return true;
    default: return false;
    }
}

// The decoder's failures other than misuse and lack of memory are errors in the data of one
// packet (decoders use many codes for that); such a packet is left out.
bool is_bad_data(int err) { return err != AVERROR(EINVAL) && err != AVERROR(ENOMEM) && err != AVERROR(EAGAIN) && err != AVERROR_EOF; }

// One decoding run over the chosen track.
class Decoder {
public:
    Decoder(Codec codec, std::vector<std::int16_t>& out) : codec_(std::move(codec)), out_(out) {}

    // Sends one packet (or the drain signal for nullptr) and takes every frame it yields.
    std::expected<void, DecodeError> feed(const AVPacket* packet) {
        forget_log_error();
        const int sent = ffmpeg.avcodec_send_packet(codec_.get(), packet);
        if (sent < 0 && sent != AVERROR_EOF) {
            if (!is_bad_data(sent)) return std::unexpected(corrupt(failure_text(sent)));
            last_error_ = failure_text(sent);
            return {};  // a bad packet is left out
        }
        while (true) {
            forget_log_error();
            const int got = ffmpeg.avcodec_receive_frame(codec_.get(), frame_.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return {};
            if (got < 0) {
                if (!is_bad_data(got)) return std::unexpected(corrupt(failure_text(got)));
                last_error_ = failure_text(got);
                continue;
            }
            auto taken = take(frame_.get());
            ffmpeg.av_frame_unref(frame_.get());
            if (!taken) return taken;
        }
    }

    bool decoded_anything() const { return decoded_frames_ > 0; }
    const std::string& last_error() const { return last_error_; }

private:
    std::expected<void, DecodeError> take(const AVFrame* frame) {
        if (frame->nb_samples <= 0) return {};
        const int channel_count = frame->ch_layout.nb_channels;
        const std::size_t channels = channel_count > 0 ? static_cast<std::size_t>(channel_count) : 1;
        if (frame->sample_rate < kLowestRate) return std::unexpected(unsupported());
        const auto rate = static_cast<std::uint32_t>(frame->sample_rate);
        // A stream whose rate or channel count changes gets a resampler of its own from there on.
        if (!resampler_ || resampler_->rate() != rate || resampler_->channels() != channels) resampler_.emplace(rate, channels);
        const std::size_t needed = static_cast<std::size_t>(frame->nb_samples) * channels;
        if (floats_.size() < needed) floats_.resize(needed);
        if (!to_interleaved_float(frame, channels, floats_.data())) return std::unexpected(corrupt("неизвестный формат отсчётов"));
        ++decoded_frames_;
        const auto samples = resampler_->push(std::span<const float>(floats_.data(), needed));
        out_.insert(out_.end(), samples.begin(), samples.end());
        return {};
    }

    Codec codec_;
    std::vector<std::int16_t>& out_;
    std::unique_ptr<AVFrame, FrameDeleter> frame_{ffmpeg.av_frame_alloc()};
    std::optional<pcm::Resampler> resampler_;
    std::vector<float> floats_;
    std::uint64_t decoded_frames_ = 0;
    std::string last_error_;
};

}  // namespace

std::expected<std::vector<std::int16_t>, DecodeError> decode_file(const std::filesystem::path& path) {
    if (const auto& failure = library_failure(); !failure.empty())
        return std::unexpected(DecodeError{DecodeError::Kind::Library, {}, failure});
    silence_library_log();
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return std::unexpected(DecodeError{DecodeError::Kind::Open, files::from_errno(errno), {}});

    Source source;
    auto* buffer = static_cast<std::uint8_t*>(ffmpeg.av_malloc(kReadAhead));
    if (!buffer) return std::unexpected(unsupported());
    source.io = ffmpeg.avio_alloc_context(buffer, kReadAhead, 0, &file.fd, read_fd, nullptr, seek_fd);
    if (!source.io) {
        ffmpeg.av_free(buffer);
        return std::unexpected(unsupported());
    }
    source.format = ffmpeg.avformat_alloc_context();
    if (!source.format) return std::unexpected(unsupported());
    source.format->pb = source.io;
    source.format->flags |= AVFMT_FLAG_CUSTOM_IO;
    source.format->io_open = refuse_nested_open;

    // The name only hints at the container; the content decides. The path itself is never
    // opened by the library.
    std::string hint;
    const std::string extension = path.extension().string();
    if (extension.size() > 1 && text::is_valid_utf8(extension)) hint = "input" + extension;
    if (ffmpeg.avformat_open_input(&source.format, hint.c_str(), nullptr, nullptr) < 0) {
        source.format = nullptr;  // freed by the failed open
        return std::unexpected(unsupported());
    }
    // Fills in codec parameters that some containers only learn from the first packets.
    if (ffmpeg.avformat_find_stream_info(source.format, nullptr) < 0) return std::unexpected(unsupported());

    // An audio stream whose codec the library does not know cannot be decoded, which is not
    // the same as a file without sound.
    int track = -1;
    bool has_audio = false;
    for (unsigned i = 0; i < source.format->nb_streams; ++i) {
        const AVCodecParameters* params = source.format->streams[i]->codecpar;
        if (params->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        has_audio = true;
        if (params->codec_id != AV_CODEC_ID_NONE) {
            track = static_cast<int>(i);
            break;
        }
    }
    if (track < 0) return std::unexpected(has_audio ? unsupported() : DecodeError{DecodeError::Kind::NoTrack, {}, {}});
    const int declared_rate = source.format->streams[track]->codecpar->sample_rate;
    if (declared_rate > 0 && declared_rate < kLowestRate) return std::unexpected(unsupported());
    for (unsigned i = 0; i < source.format->nb_streams; ++i) {
        if (static_cast<int>(i) != track) source.format->streams[i]->discard = AVDISCARD_ALL;
    }

    Codec codec = open_decoder(source.format->streams[track]->codecpar);
    if (!codec) return std::unexpected(unsupported());

    std::vector<std::int16_t> out;
    if (source.format->duration > 0) {
        // One allocation for the whole result keeps the peak near its final size instead of
        // up to three times it while the vector doubles. Only a hint: a container that claims
        // more than six hours is not trusted that far.
        const auto ms = static_cast<std::uint64_t>(source.format->duration / (AV_TIME_BASE / 1000));
        out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(ms, 6ull * 3600 * 1000) * 16 + 16000));
    }
    Decoder decoder(std::move(codec), out);
    std::unique_ptr<AVPacket, PacketDeleter> packet(ffmpeg.av_packet_alloc());
    std::uint64_t packets = 0;
    while (true) {
        forget_log_error();
        const int read = ffmpeg.av_read_frame(source.format, packet.get());
        if (read == AVERROR_EOF) break;
        if (read < 0) return std::unexpected(corrupt(failure_text(read)));
        if (packet->stream_index != track) {
            ffmpeg.av_packet_unref(packet.get());
            continue;
        }
        ++packets;
        auto fed = decoder.feed(packet.get());
        ffmpeg.av_packet_unref(packet.get());
        if (!fed) return std::unexpected(fed.error());
    }
    if (auto drained = decoder.feed(nullptr); !drained) return std::unexpected(drained.error());
    if (packets > 0 && !decoder.decoded_anything())
        return std::unexpected(corrupt(decoder.last_error().empty() ? std::string("ни один пакет не декодируется") : decoder.last_error()));
    // A duration that overstated the audio would keep the unused reservation alive.
    if (out.capacity() - out.size() > out.size() / 8 + 16000) out.shrink_to_fit();
    return out;
}

}  // namespace decode
