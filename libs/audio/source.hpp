// The two live sources of a recording behind one interface: the microphone and the sound the
// computer plays, each delivering 16 kHz mono i16 samples. Everything between the platform's
// audio threads and the reader lives here (channels, conversion, the 50 ms drain, the error
// texts, the microphone's start-up handshake); the platform layer (audio/pulse.hpp) only
// supplies devices and streams.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "audio/pcm.hpp"

namespace source {

struct CaptureError {
    enum class Kind { SystemAudio, Microphone, Unsupported, Ended };
    Kind kind = Kind::Ended;
    std::string detail;  // only for SystemAudio and Microphone

    static CaptureError system_audio(std::string detail) { return {Kind::SystemAudio, std::move(detail)}; }
    static CaptureError microphone(std::string detail) { return {Kind::Microphone, std::move(detail)}; }
    static CaptureError unsupported() { return {Kind::Unsupported, {}}; }
    static CaptureError ended() { return {Kind::Ended, {}}; }

    // The one Russian sentence shown to the user.
    std::string text() const;
};

using Block = std::vector<std::int16_t>;

// A live source. Destroying it stops the capture and releases the device.
class Capture {
public:
    virtual ~Capture() = default;
    // Waits at most 50 ms, then returns every sample that arrived since the previous call, in
    // order (empty when nothing arrived). An error means the source stopped for good.
    virtual std::expected<Block, CaptureError> read() = 0;
};

// ---- Channels: unbounded, many senders, one receiver ----------------------------------------

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};

// The sending end. Copies are further senders; the channel closes when the last one is
// destroyed or reset. Sending never waits.
template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) { attach(); }
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // False when the receiver is gone; the value is then dropped.
    bool send(T value) const {
        if (!state_) return false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            state_->queue.push_back(std::move(value));
        }
        state_->ready.notify_one();
        return true;
    }

    void reset() {
        if (!state_) return;
        bool closed = false;
        {
            std::lock_guard lock(state_->mutex);
            closed = --state_->senders == 0;
        }
        if (closed) state_->ready.notify_all();
        state_.reset();
    }

    explicit operator bool() const { return state_ != nullptr; }

private:
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    std::shared_ptr<ChannelState<T>> state_;
};

enum class RecvError { Timeout, Closed };

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // Waits without a limit for a value; Closed once the channel is closed and empty.
    std::expected<T, RecvError> recv() {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return take(lock);
    }

    std::expected<T, RecvError> recv_for(std::chrono::steady_clock::duration limit) {
        std::unique_lock lock(state_->mutex);
        if (!state_->ready.wait_for(lock, limit, [&] { return !state_->queue.empty() || state_->senders == 0; })) {
            return std::unexpected(RecvError::Timeout);
        }
        return take(lock);
    }

    // Never waits: Timeout means "nothing waiting".
    std::expected<T, RecvError> try_recv() {
        std::unique_lock lock(state_->mutex);
        return take(lock);
    }

private:
    std::expected<T, RecvError> take(std::unique_lock<std::mutex>&) {
        if (!state_->queue.empty()) {
            T value = std::move(state_->queue.front());
            state_->queue.pop_front();
            return value;
        }
        return std::unexpected(state_->senders == 0 ? RecvError::Closed : RecvError::Timeout);
    }
    void release() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
        }
        state_.reset();
    }
    std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto state = std::make_shared<ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

// The waiting rule of every source's read: up to 50 ms for one block, then whatever else is
// already waiting. Empty when the wait timed out; nothing when the channel is closed and empty.
std::optional<Block> drain(Receiver<Block>& rx);

// ---- The platform side of the microphone ------------------------------------------------------

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
std::string_view format_name(SampleFormat format);

struct InputRange {
    std::size_t channels = 1;
    std::uint32_t min_rate = 0;
    std::uint32_t max_rate = 0;
    SampleFormat format = SampleFormat::F32;
};

struct InputConfig {
    std::uint32_t rate = 0;
    std::size_t channels = 1;
    SampleFormat format = SampleFormat::F32;
};

// One delivery of interleaved samples, in the format the stream was built with.
using InputData = std::variant<std::span<const std::int16_t>, std::span<const float>>;

struct InputCallbacks {
    std::function<void(InputData)> data;
    std::function<void(const std::string&)> error;
    // The microphone went away and the server moved the stream onto a device that is not a
    // microphone (the monitor of an output): the stream stops instead of recording that.
    // Called at most once, before the callbacks are released.
    std::function<void()> lost;
};

// A built input stream. Its callbacks run on one platform thread, never at the same time.
// Destroying the stream stops capture and releases the callbacks. A stream that fails for good
// (device gone, audio server gone) reports the error, or the loss of its microphone, and then
// releases its callbacks itself.
class InputStream {
public:
    virtual ~InputStream() = default;
    virtual std::expected<void, std::string> start() = 0;
};

class InputDevice {
public:
    virtual ~InputDevice() = default;
    virtual std::expected<std::vector<InputRange>, std::string> input_ranges() = 0;
    virtual std::expected<InputConfig, std::string> default_input_config() = 0;
    virtual std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const InputConfig& config,
                                                                                         InputCallbacks callbacks) = 0;
};

class InputHost {
public:
    virtual ~InputHost() = default;
    // Null when there is no input device.
    virtual std::unique_ptr<InputDevice> default_input_device() = 0;
};

// Called on the capture thread; an error is the platform's text (the audio server is down).
using HostFactory = std::function<std::expected<std::unique_ptr<InputHost>, std::string>()>;

// The first 32-bit float range when it holds 16000 Hz (then 16000 Hz float with its channel
// count), else the device's default configuration if it is 16-bit or float; else the text
// to report.
std::expected<InputConfig, std::string> choose_input_config(InputDevice& device);

// The data callback's conversion: owns the resampler of one stream.
class MicConverter {
public:
    explicit MicConverter(const InputConfig& config) : resampler_(config.rate, config.channels) {}
    Block convert(InputData data);

private:
    pcm::Resampler resampler_;
};

// What the computer-sound stream delivers (32-bit float, 16 kHz mono) as samples; fewer than
// four bytes give an empty block.
Block system_audio_block(const void* data, std::size_t bytes);

// The Linux hints that end the open errors.
inline constexpr std::string_view kMicrophoneHint =
    ". Проверь микрофон: Настройки → Звук → Вход; звуковой сервер (PulseAudio или PipeWire) должен быть запущен";
// The microphone's stopped error when the server moved its stream onto a monitor.
inline constexpr std::string_view kMicrophoneLost = "микрофон отключён, а другого микрофона нет";
inline constexpr std::string_view kSystemAudioHint =
    ". Проверь вывод звука: Настройки → Звук → Выход; звуковой сервер (PulseAudio или PipeWire) должен быть запущен";

// The default microphone, captured on the thread "hudlo-mic".
class Microphone final : public Capture {
public:
    // Blocks until the capture thread has started the stream or failed.
    static std::expected<std::unique_ptr<Microphone>, CaptureError> open(HostFactory host);
    ~Microphone() override;
    std::expected<Block, CaptureError> read() override;

private:
    Microphone(Receiver<Block> rx, Sender<std::monostate> stop, std::thread thread, std::shared_ptr<std::atomic<bool>> lost)
        : rx_(std::move(rx)), stop_(std::move(stop)), thread_(std::move(thread)), lost_(std::move(lost)) {}
    Receiver<Block> rx_;
    Sender<std::monostate> stop_;
    std::thread thread_;
    // Set on the platform's thread before the block channel closes when the stream stopped
    // because its microphone was lost; the reader looks once it found the channel closed.
    std::shared_ptr<std::atomic<bool>> lost_;
};

// The platform's running computer-sound stream (32-bit float, 16 kHz, mono). Destroying it
// stops capture and releases its handler; a stream that fails for good releases its handler
// itself, which closes the source's channel.
class SoundStream {
public:
    virtual ~SoundStream() = default;
};

// Receives the bytes of each delivery on the platform's thread; never waits.
using SoundHandler = std::function<void(const void* data, std::size_t bytes)>;
using SoundStreamFactory = std::function<std::expected<std::unique_ptr<SoundStream>, std::string>(SoundHandler)>;

// The sound the computer plays.
class SystemAudio final : public Capture {
public:
    static std::expected<std::unique_ptr<SystemAudio>, CaptureError> open(const SoundStreamFactory& start_stream);
    ~SystemAudio() override;
    std::expected<Block, CaptureError> read() override;

private:
    SystemAudio(Receiver<Block> rx, std::unique_ptr<SoundStream> stream) : rx_(std::move(rx)), stream_(std::move(stream)) {}
    Receiver<Block> rx_;
    std::unique_ptr<SoundStream> stream_;
};

// Names a thread, cut to the 15 characters Linux allows; a failure is ignored.
void name_this_thread(std::string_view name);
void name_thread(std::thread& thread, std::string_view name);

// The default microphone and the computer's sound, through the system's audio server.
std::expected<std::unique_ptr<Capture>, CaptureError> open_microphone();
std::expected<std::unique_ptr<Capture>, CaptureError> open_system_audio();

}  // namespace source
