/*
 * Turns what the platform layer delivers into queues of 16-bit blocks that a reader drains. For
 * the microphone, a dedicated thread opens the host, picks a configuration, starts the stream and
 * reports the outcome through a one-message handshake, then sleeps until told to stop. The
 * computer's sound needs no such thread: its handler converts each delivery and sends it directly.
 * In both cases the stream's callbacks hold the block sender, so a stream that releases them
 * closes the channel, and that closure is how a reader learns the source has ended.
 */
#include "audio/source.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <pthread.h>

#include "audio/pulse.hpp"

namespace source {

namespace {

constexpr auto kReadWait = std::chrono::milliseconds(50);

// Clamp to [-1, 1], scale by 32767, truncate toward zero; NaN is silence.
std::int16_t to_sample(float value) {
    // This test has to come first: clamp lets NaN through, and casting NaN to an integer is
    // undefined.
    if (std::isnan(value)) return 0;
    // For example 0.5 becomes 16383.5 and then 16383, while -1.0 becomes -32767, so -32768 is
    // never produced.
    const float scaled = std::clamp(value, -1.0f, 1.0f) * 32767.0f;
    return static_cast<std::int16_t>(std::clamp(std::trunc(scaled), -32768.0f, 32767.0f));
}

// nullopt: the stream runs; a text: why it did not start.
using Handshake = std::optional<std::string>;

// Runs for the whole life of the stream. Each early exit goes through fail, so the opener receives
// a text; an exception instead unwinds the handshake sender and closes that channel with no
// message.
void run_capture_thread(Sender<Block> blocks, Sender<Handshake> handshake, Receiver<std::monostate> stop,
                        const HostFactory& make_host, std::shared_ptr<std::atomic<bool>> lost) {
    auto fail = [&](std::string text) {
        blocks.reset();
        handshake.send(std::move(text));
    };
    auto host = make_host();
    if (!host) return fail(host.error());
    auto device = (*host)->default_input_device();
    if (!device) return fail("микрофон не найден");
    auto config = choose_input_config(*device);
    if (!config) return fail(config.error());

    struct CallbackState {
        MicConverter converter;
        Sender<Block> blocks;
    };
    // Shared because std::function may copy its target: every copy then uses the same converter
    // and the same single sender.
    auto state = std::make_shared<CallbackState>(CallbackState{MicConverter(*config), std::move(blocks)});
    InputCallbacks callbacks{
        .data = [state](InputData data) { state->blocks.send(state->converter.convert(data)); },
        .error = [](const std::string& text) { fmt::print(stderr, "микрофон: {}\n", text); },
        .lost = [lost = std::move(lost)] { lost->store(true); },
    };
    // A reference kept here would hold the block channel open while this thread waits for stop,
    // and a reader would go on getting empty blocks after the stream had died.
    state.reset();  // from here on only the stream's callbacks hold the block sender

    auto stream = device->build_input_stream(*config, std::move(callbacks));
    if (!stream) return fail(stream.error());
    if (auto started = (*stream)->start(); !started) {
        stream->reset();
        return fail(started.error());
    }
    handshake.send(std::nullopt);
    (void)stop.recv();  // a message or the closed channel: either way, stop
    // The stream is destroyed explicitly while the device and host it came from still exist.
    stream->reset();
}

}  // namespace

std::string CaptureError::text() const {
    switch (kind) {
        case Kind::SystemAudio: return fmt::format("Звук компьютера недоступен: {}", detail);
        case Kind::Microphone: return fmt::format("Микрофон недоступен: {}", detail);
        case Kind::Unsupported: return "Запись встреч работает только в Windows и macOS";
        case Kind::Ended: return "Источник звука закончился";
    }
    return {};
}

std::optional<Block> drain(Receiver<Block>& rx) {
    auto first = rx.recv_for(kReadWait);
    if (!first) {
        // Closed is returned only for an empty queue, so blocks sent before the closure are still
        // delivered first.
        if (first.error() == RecvError::Closed) return std::nullopt;
        return Block{};
    }
    // Three waiting blocks of 800 samples come back as one of 2400. A channel that closes during
    // the loop merely ends it; the next call reports the closure.
    Block result = std::move(*first);
    while (auto more = rx.try_recv()) result.insert(result.end(), more->begin(), more->end());
    return result;
}

std::string_view format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8: return "I8";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I32: return "I32";
        case SampleFormat::I64: return "I64";
        case SampleFormat::U8: return "U8";
        case SampleFormat::U16: return "U16";
        case SampleFormat::U32: return "U32";
        case SampleFormat::U64: return "U64";
        case SampleFormat::F32: return "F32";
        case SampleFormat::F64: return "F64";
    }
    return "?";
}

std::expected<InputConfig, std::string> choose_input_config(InputDevice& device) {
    std::optional<InputRange> first_float;
    // A failed range query is not an error here; it leaves first_float empty and the default
    // configuration decides.
    if (auto ranges = device.input_ranges()) {
        auto it = std::find_if(ranges->begin(), ranges->end(),
                               [](const InputRange& r) { return r.format == SampleFormat::F32; });
        if (it != ranges->end()) first_float = *it;
    }
    // A float range of 8000 to 48000 Hz with 2 channels gives 16000 Hz, 2 channels, F32. One of
    // 44100 to 48000 Hz falls through to the default, even if a later float range would fit.
    if (first_float && first_float->min_rate <= pcm::kSampleRate && pcm::kSampleRate <= first_float->max_rate) {
        return InputConfig{pcm::kSampleRate, first_float->channels, SampleFormat::F32};
    }
    auto fallback = device.default_input_config();
    if (!fallback) return std::unexpected(fallback.error());
    // InputData can carry only these two formats.
    if (fallback->format == SampleFormat::I16 || fallback->format == SampleFormat::F32) return *fallback;
    return std::unexpected(fmt::format("формат {} не поддерживается", format_name(fallback->format)));
}

Block MicConverter::convert(InputData data) {
    if (auto* floats = std::get_if<std::span<const float>>(&data)) return resampler_.push(*floats);
    auto ints = std::get<std::span<const std::int16_t>>(data);
    // 32767 maps to exactly 1.0, and -32768 lands slightly below -1.0.
    std::vector<float> scaled(ints.size());
    std::transform(ints.begin(), ints.end(), scaled.begin(),
                   [](std::int16_t s) { return static_cast<float>(s / 32767.0); });
    return resampler_.push(scaled);
}

Block system_audio_block(const void* data, std::size_t bytes) {
    if (data == nullptr || bytes < sizeof(float)) return {};
    const auto* raw = static_cast<const unsigned char*>(data);
    // Integer division ignores an incomplete trailing sample: 10 bytes give 2 samples.
    Block block(bytes / sizeof(float));
    for (std::size_t i = 0; i < block.size(); ++i) {
        float value;
        // Copying the bytes avoids assuming that the buffer is aligned for float.
        std::memcpy(&value, raw + i * sizeof(float), sizeof(float));
        block[i] = to_sample(value);
    }
    return block;
}

std::expected<std::unique_ptr<Microphone>, CaptureError> Microphone::open(HostFactory host) {
    auto [block_tx, block_rx] = channel<Block>();
    auto [stop_tx, stop_rx] = channel<std::monostate>();
    auto [handshake_tx, handshake_rx] = channel<Handshake>();
    auto lost = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
    try {
        // Both senders move into the thread. If a handshake sender stayed here, the recv below
        // would wait forever when the thread dies without answering.
        thread = std::thread([blocks = std::move(block_tx), handshake = std::move(handshake_tx),
                              stop = std::move(stop_rx), host = std::move(host), lost]() mutable {
            name_this_thread("hudlo-mic");
            try {
                run_capture_thread(std::move(blocks), std::move(handshake), std::move(stop), host, std::move(lost));
            } catch (...) {
                // The handshake closes without a message: open reports that the thread died.
            }
        });
    } catch (const std::system_error& e) {
        return std::unexpected(CaptureError::microphone(e.code().message()));
    }
    // Three outcomes: an empty optional means the stream runs, a text means start-up failed, and a
    // closed channel means the thread ended without a message.
    auto answer = handshake_rx.recv();
    if (answer && !answer->has_value()) {
        return std::unique_ptr<Microphone>(
            new Microphone(std::move(block_rx), std::move(stop_tx), std::move(thread), std::move(lost)));
    }
    // In both failure cases the thread is already finishing by itself, so the join needs no stop
    // signal. It is required, since destroying a joinable std::thread terminates the program.
    thread.join();
    if (!answer) return std::unexpected(CaptureError::microphone("поток микрофона не запустился"));
    return std::unexpected(CaptureError::microphone(**answer + std::string(kMicrophoneHint)));
}

Microphone::~Microphone() {
    // Must precede the join: as a member, stop_ would otherwise be destroyed only after this body,
    // and the join would never return.
    stop_.reset();  // wakes the capture thread, which drops the stream and ends
    if (thread_.joinable()) thread_.join();
}

std::expected<Block, CaptureError> Microphone::read() {
    if (auto block = drain(rx_)) return std::move(*block);
    if (lost_->load()) return std::unexpected(CaptureError::microphone(std::string(kMicrophoneLost)));
    return std::unexpected(CaptureError::microphone("поток микрофона остановился"));
}

std::expected<std::unique_ptr<SystemAudio>, CaptureError> SystemAudio::open(const SoundStreamFactory& start_stream) {
    auto [tx, rx] = channel<Block>();
    // The handler owns the only sender, so releasing the handler closes the channel.
    SoundHandler audio_out = [tx = std::move(tx)](const void* data, std::size_t bytes) {
        tx.send(system_audio_block(data, bytes));
    };
    auto stream = start_stream(std::move(audio_out));
    if (!stream) return std::unexpected(CaptureError::system_audio(stream.error() + std::string(kSystemAudioHint)));
    return std::unique_ptr<SystemAudio>(new SystemAudio(std::move(rx), std::move(*stream)));
}

SystemAudio::~SystemAudio() { stream_.reset(); }

std::expected<Block, CaptureError> SystemAudio::read() {
    if (auto block = drain(rx_)) return std::move(*block);
    return std::unexpected(CaptureError::system_audio("поток звука компьютера остановился"));
}

void name_this_thread(std::string_view name) {
    // The copy also supplies the terminating zero that a string_view may lack.
    const std::string cut(name.substr(0, 15));
    (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

// The thread must not have been joined or detached yet, because its native handle is used.
void name_thread(std::thread& thread, std::string_view name) {
    const std::string cut(name.substr(0, 15));
    (void)::pthread_setname_np(thread.native_handle(), cut.c_str());
}

std::expected<std::unique_ptr<Capture>, CaptureError> open_microphone() {
    // The host factory is only handed over here and runs later on the capture thread, whereas
    // start_monitor below is called on the caller's own thread.
    auto mic = Microphone::open(pulse::open_host);
    if (!mic) return std::unexpected(std::move(mic.error()));
    return std::unique_ptr<Capture>(std::move(*mic));
}

std::expected<std::unique_ptr<Capture>, CaptureError> open_system_audio() {
    auto sound = SystemAudio::open(pulse::start_monitor);
    if (!sound) return std::unexpected(std::move(sound.error()));
    return std::unique_ptr<Capture>(std::move(*sound));
}

}  // namespace source
