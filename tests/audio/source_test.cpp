// The sources' own logic over a fake platform: configuration choice, the start-up handshake,
// conversion, the drain rule, and what a stream that fails for good does to the reader.
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/source.hpp"

namespace {

using source::Block;
using source::InputConfig;
using source::InputRange;
using source::SampleFormat;

// What the fake platform offers, and what the test can see of the stream it built.
struct Platform {
    // Channels, lowest rate, highest rate, format. This default range holds 16000 Hz, so a test
    // that changes nothing gets 16 kHz stereo floats and never uses the fallback.
    std::expected<std::vector<InputRange>, std::string> ranges = std::vector<InputRange>{{2, 8000, 48000, SampleFormat::F32}};
    std::expected<InputConfig, std::string> fallback = InputConfig{48000, 2, SampleFormat::F32};
    bool has_device = true;
    // Each one makes a different step of opening fail: making the host, building the stream,
    // starting it.
    std::optional<std::string> host_error, build_error, start_error;
    // Makes the factory throw instead of returning an error, which stands for a capture thread
    // that dies during start-up.
    bool host_throws = false;

    // Held through a shared pointer so that the test can still look at it after the source has
    // destroyed its stream. The mutex guards the callbacks, the config and the destroyed flag; the
    // teardown time is set before the source opens.
    struct Stream {
        std::mutex mutex;
        source::InputCallbacks callbacks;
        std::optional<InputConfig> config;
        bool destroyed = false;
        // A slow teardown, so that a drop that did not wait for it would be seen.
        std::chrono::milliseconds teardown{0};
    };
    std::shared_ptr<Stream> stream = std::make_shared<Stream>();

    // Runs the data callback as the platform's audio thread would.
    void deliver(source::InputData data) {
        // The lock is held through the callback, so a stream being destroyed cannot release the
        // callbacks in the middle of a call. Once they are released, delivering does nothing.
        std::lock_guard lock(stream->mutex);
        if (stream->callbacks.data) stream->callbacks.data(data);
    }
    // A failure for good: the error is reported, then the callbacks are released.
    void fail_for_good(const std::string& text) {
        std::lock_guard lock(stream->mutex);
        if (stream->callbacks.error) stream->callbacks.error(text);
        // Releasing the callbacks is what tells the source that no more data can come. It follows
        // the report, since the error callback would be gone otherwise.
        stream->callbacks = {};
    }
    // The microphone went away and the stream stops rather than record what replaced it.
    void lose_microphone() {
        std::lock_guard lock(stream->mutex);
        // Uses the lost callback instead of the error one, which gives the reader a different
        // final text.
        if (stream->callbacks.lost) stream->callbacks.lost();
        stream->callbacks = {};
    }
    bool destroyed() {
        std::lock_guard lock(stream->mutex);
        return stream->destroyed;
    }

    source::HostFactory factory();
};

// The stream the source owns. Destroying it releases the callbacks and leaves a mark in the shared
// state, which is how the tests see that the source let go of it.
class FakeStream final : public source::InputStream {
public:
    FakeStream(std::shared_ptr<Platform::Stream> s, std::optional<std::string> start_error)
        : s_(std::move(s)), start_error_(std::move(start_error)) {}
    ~FakeStream() override {
        // The sleep comes before the lock on purpose. With the mutex held, destroyed() would
        // itself wait for the teardown and return true even if the source had not waited.
        std::this_thread::sleep_for(s_->teardown);
        std::lock_guard lock(s_->mutex);
        s_->callbacks = {};
        // Set last, so true means that the teardown has run through.
        s_->destroyed = true;
    }
    std::expected<void, std::string> start() override {
        // The callbacks are already installed by then, so after a failed start the caller still
        // has to destroy the stream.
        if (start_error_) return std::unexpected(*start_error_);
        return {};
    }

private:
    std::shared_ptr<Platform::Stream> s_;
    std::optional<std::string> start_error_;
};

// Answers from the platform's fields at the moment of each call and keeps only a reference, so the
// Platform has to outlive it.
class FakeDevice final : public source::InputDevice {
public:
    explicit FakeDevice(const Platform& p) : p_(p) {}
    std::expected<std::vector<InputRange>, std::string> input_ranges() override { return p_.ranges; }
    std::expected<InputConfig, std::string> default_input_config() override { return p_.fallback; }
    std::expected<std::unique_ptr<source::InputStream>, std::string> build_input_stream(
        const InputConfig& config, source::InputCallbacks callbacks) override {
        // Fails before anything is stored: no stream exists and the callbacks die with the
        // parameter.
        if (p_.build_error) return std::unexpected(*p_.build_error);
        {
            std::lock_guard lock(p_.stream->mutex);
            // The platform is const here, but the shared state behind its pointer is not, so the
            // callbacks and the config can be stored for the test.
            p_.stream->callbacks = std::move(callbacks);
            p_.stream->config = config;
        }
        return std::make_unique<FakeStream>(p_.stream, p_.start_error);
    }

private:
    const Platform& p_;
};

class FakeHost final : public source::InputHost {
public:
    explicit FakeHost(const Platform& p) : p_(p) {}
    std::unique_ptr<source::InputDevice> default_input_device() override {
        // A null device means that there is no microphone, which is not the same as a host that
        // fails.
        if (!p_.has_device) return nullptr;
        return std::make_unique<FakeDevice>(p_);
    }

private:
    const Platform& p_;
};

// The factory captures this, so a test must declare its Platform before the source: locals are
// destroyed in reverse order and the source goes first.
source::HostFactory Platform::factory() {
    return [this]() -> std::expected<std::unique_ptr<source::InputHost>, std::string> {
        if (host_throws) throw std::runtime_error("boom");
        if (host_error) return std::unexpected(*host_error);
        return std::make_unique<FakeHost>(*this);
    };
}

// Reads until `n` samples came (a live source delivers in pieces).
Block read_samples(source::Capture& capture, std::size_t n) {
    Block out;
    // A read with nothing to give waits about 50 ms, so a hundred tries end after some five
    // seconds. The last block is appended whole; the result may be longer than n, and an equality
    // check then shows the surplus.
    for (int i = 0; i < 100 && out.size() < n; ++i) {
        auto block = capture.read();
        EXPECT_TRUE(block.has_value());
        if (!block) break;
        out.insert(out.end(), block->begin(), block->end());
    }
    return out;
}

// The rule under test: the first float range decides. If it holds 16000 Hz, that rate is taken
// with the range's channels; otherwise the device's default is used, provided its format can be
// converted.
TEST(InputConfigChoice, FirstFloatRangeOrDefault) {
    struct Case {
        const char* name;
        std::expected<std::vector<InputRange>, std::string> ranges;
        std::expected<InputConfig, std::string> fallback;
        // Either the chosen configuration or the exact error text.
        std::expected<InputConfig, std::string> chosen;
    };
    const InputConfig def48{48000, 2, SampleFormat::F32};
    const InputConfig def16i{16000, 1, SampleFormat::I16};
    // In the first row the 16-bit range also holds 16000 Hz but is passed over for not being
    // float; the float range begins exactly at 16000, so its ends count as inside. In the third
    // row the second float range would fit, yet the default wins because only the first is looked
    // at. A failed enumeration is treated like a list without float ranges.
    const std::vector<Case> cases = {
        {"float range holding 16 kHz", std::vector<InputRange>{{1, 8000, 16000, SampleFormat::I16}, {4, 16000, 96000, SampleFormat::F32}},
         def48, InputConfig{16000, 4, SampleFormat::F32}},
        {"float range 44.1-48 kHz", std::vector<InputRange>{{2, 44100, 48000, SampleFormat::F32}}, def48, def48},
        {"only the first float range counts",
         std::vector<InputRange>{{2, 44100, 48000, SampleFormat::F32}, {1, 8000, 48000, SampleFormat::F32}}, def48, def48},
        {"no float range, 16-bit default", std::vector<InputRange>{{1, 8000, 48000, SampleFormat::I16}}, def16i, def16i},
        {"enumeration failed", std::unexpected(std::string("busy")), def16i, def16i},
        {"unsupported default", std::vector<InputRange>{}, InputConfig{48000, 2, SampleFormat::I32},
         std::unexpected(std::string("формат I32 не поддерживается"))},
        {"unsupported U8 default", std::vector<InputRange>{}, InputConfig{8000, 1, SampleFormat::U8},
         std::unexpected(std::string("формат U8 не поддерживается"))},
        {"default failed", std::vector<InputRange>{}, std::unexpected(std::string("device busy")),
         std::unexpected(std::string("device busy"))},
    };
    for (const auto& c : cases) {
        Platform p;
        p.ranges = c.ranges;
        p.fallback = c.fallback;
        FakeDevice device(p);
        auto got = source::choose_input_config(device);
        // Fatal, because the branches below read the value or the error of the expected result,
        // which is valid only if both sides agree.
        ASSERT_EQ(got.has_value(), c.chosen.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(got->rate, c.chosen->rate) << c.name;
            EXPECT_EQ(got->channels, c.chosen->channels) << c.name;
            EXPECT_EQ(got->format, c.chosen->format) << c.name;
        } else {
            EXPECT_EQ(got.error(), c.chosen.error()) << c.name;
        }
    }
}

TEST(MicrophoneOpen, HandshakeFailuresCarryTheirTexts) {
    const std::string hint(source::kMicrophoneHint);
    struct Case {
        const char* name;
        // Changes one or two fields of a fresh Platform before the open, so the rows do not affect
        // each other.
        std::function<void(Platform&)> setup;
        std::string display;
    };
    // Failures reported by the platform keep their own cause and gain the hint. The last row
    // differs: the exception's "boom" does not reach the user, and the text carries no hint.
    const std::vector<Case> cases = {
        {"no device", [](Platform& p) { p.has_device = false; }, "Микрофон недоступен: микрофон не найден" + hint},
        {"no server", [](Platform& p) { p.host_error = "Connection refused"; }, "Микрофон недоступен: Connection refused" + hint},
        {"build fails", [](Platform& p) { p.build_error = "no memory"; }, "Микрофон недоступен: no memory" + hint},
        {"start fails", [](Platform& p) { p.start_error = "Access denied"; }, "Микрофон недоступен: Access denied" + hint},
        {"format", [](Platform& p) {
             // Without ranges the choice falls to the default, whose 64-bit float format cannot be
             // converted.
             p.ranges = std::vector<InputRange>{};
             p.fallback = InputConfig{44100, 2, SampleFormat::F64};
         }, "Микрофон недоступен: формат F64 не поддерживается" + hint},
        {"thread died", [](Platform& p) { p.host_throws = true; }, "Микрофон недоступен: поток микрофона не запустился"},
    };
    for (const auto& c : cases) {
        Platform p;
        c.setup(p);
        auto mic = source::Microphone::open(p.factory());
        ASSERT_FALSE(mic.has_value()) << c.name;
        EXPECT_EQ(mic.error().kind, source::CaptureError::Kind::Microphone);
        EXPECT_EQ(mic.error().text(), c.display) << c.name;
        // Only in this row was a stream built, so only here can the flag be set. The name is
        // compared as a string because == on two char pointers would compare addresses.
        if (c.name == std::string("start fails")) {
            EXPECT_TRUE(p.destroyed()) << "a stream that did not start is dropped";
        }
    }
}

TEST(MicrophoneCapture, ConvertsEachFormatToSixteenKilohertzMono) {
    {  // the float range: 16 kHz float with the device's two channels, averaged to mono
        Platform p;
        auto mic = source::Microphone::open(p.factory());
        ASSERT_TRUE(mic.has_value());
        // The config was recorded when the stream was built, so it shows what the source asked for
        // and not what it later made of it.
        EXPECT_EQ(p.stream->config->rate, 16000u);
        EXPECT_EQ(p.stream->config->channels, 2u);
        const float frames[] = {0.5f, 0.0f, -1.0f, -1.0f, 1.0f, 0.5f};
        p.deliver(std::span<const float>(frames));
        // Each pair is averaged, scaled by 32767 and cut toward zero: (0.5 + 0) / 2 = 0.25 gives
        // 8191.75, so 8191; the pair of -1 gives -32767; 0.75 gives 24575.25, so 24575.
        EXPECT_EQ(read_samples(**mic, 3), (Block{8191, -32767, 24575}));
    }
    {  // 48 kHz float default: three frames per sample
        Platform p;
        // This range does not hold 16000 Hz, which forces the 48 kHz default and with it a
        // reduction of three to one.
        p.ranges = std::vector<InputRange>{{1, 44100, 48000, SampleFormat::F32}};
        p.fallback = InputConfig{48000, 1, SampleFormat::F32};
        auto mic = source::Microphone::open(p.factory());
        ASSERT_TRUE(mic.has_value());
        const float frames[] = {0.1f, 0.2f, 0.3f, 0.5f, 0.5f, 0.5f, 0.9f};
        p.deliver(std::span<const float>(frames));
        // The mean of 0.1, 0.2 and 0.3 is 0.2, which gives 6553; three times 0.5 gives 16383. The
        // seventh frame is an incomplete group and yields no sample yet.
        EXPECT_EQ(read_samples(**mic, 2), (Block{6553, 16383}));
    }
    {  // 16-bit default at 16 kHz mono: s / 32767 and back; -32768 is clamped
        Platform p;
        p.ranges = std::vector<InputRange>{};
        p.fallback = InputConfig{16000, 1, SampleFormat::I16};
        auto mic = source::Microphone::open(p.factory());
        ASSERT_TRUE(mic.has_value());
        // The values pass through float and must come back unchanged. Only -32768 lies below -1.0
        // after the division by 32767, so it ends up as -32767.
        const std::int16_t samples[] = {-32768, -32767, -1, 0, 1, 12345, 32767};
        p.deliver(std::span<const std::int16_t>(samples));
        EXPECT_EQ(read_samples(**mic, 7), (Block{-32767, -32767, -1, 0, 1, 12345, 32767}));
    }
}

// The ids of this process's threads with the given name.
std::vector<std::string> threads_named(std::string_view name) {
    std::vector<std::string> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string comm_name;
        // The directory's name is the thread id. Ids are kept instead of a count so that a test
        // can follow one particular thread to its end.
        if (std::getline(comm, comm_name) && comm_name == name) ids.push_back(task.path().filename().string());
    }
    return ids;
}

// A joined thread may stay listed for a moment while the kernel finishes its exit; it is gone
// for good within a short bound.
bool task_vanishes(const std::string& id) {
    // Polls every 2 ms and gives up after five seconds, so a thread that was never joined fails
    // the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::filesystem::exists(std::filesystem::path("/proc/self/task") / id)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(MicrophoneCapture, ReadDrainsInOrderAndDropJoinsTheThread) {
    Platform p;
    // Set before the open, while no other thread can be looking at the field.
    p.stream->teardown = std::chrono::milliseconds(100);
    auto mic = source::Microphone::open(p.factory());
    ASSERT_TRUE(mic.has_value());
    // The id has to be taken while the source is alive; it is checked again after the drop.
    const auto capture_threads = threads_named("hudlo-mic");
    ASSERT_EQ(capture_threads.size(), 1u);
    // Silence is an empty block and not an error, so a reader can keep polling.
    auto first = (*mic)->read();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->empty()) << "nothing arrived within 50 ms";

    std::vector<float> frames;
    for (int block = 0; block < 5; ++block) {
        frames.assign(4, static_cast<float>(block) / 10.0f);  // two stereo frames per block
        p.deliver(std::span<const float>(frames));
    }
    // One read returns all five waiting blocks joined in order of arrival, ten samples in all. The
    // last block of 0.4 gives 13106.8, cut to 13106.
    auto all = (*mic)->read();
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(*all, (Block{0, 0, 3276, 3276, 6553, 6553, 9830, 9830, 13106, 13106}));

    // Has to block until the capture thread has torn down its stream, at least the 100 ms set
    // above; a drop that returned sooner would find the flag still false.
    mic->reset();
    EXPECT_TRUE(p.destroyed()) << "the drop waited for the capture thread's slow teardown of its stream";
    EXPECT_TRUE(task_vanishes(capture_threads.front())) << "the capture thread ended";
}

// A stream that fails for good reports the error line, and the reader gets what arrived and
// then the stopped error instead of silence forever.
TEST(MicrophoneCapture, AStreamThatFailsForGoodStopsTheSource) {
    Platform p;
    auto mic = source::Microphone::open(p.factory());
    ASSERT_TRUE(mic.has_value());
    const float frames[] = {0.5f, 0.5f};
    p.deliver(std::span<const float>(frames));
    ::testing::internal::CaptureStderr();
    // The fake calls the error callback on the test's own thread, so the line has been written by
    // the time the captured output is read.
    p.fail_for_good("Connection terminated");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "микрофон: Connection terminated\n");

    // What arrived before the failure comes first: the one stereo frame of 0.5 gives a single
    // 16383. The error is reported only by the read after it.
    auto last = (*mic)->read();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(*last, Block{16383});
    auto stopped = (*mic)->read();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().text(), "Микрофон недоступен: поток микрофона остановился");
}

// A stream whose microphone was lost (the server moved it onto a monitor) says so to the
// reader after what arrived before.
TEST(MicrophoneCapture, ALostMicrophoneStopsTheSourceWithItsText) {
    Platform p;
    auto mic = source::Microphone::open(p.factory());
    ASSERT_TRUE(mic.has_value());
    const float frames[] = {0.5f, 0.5f};
    p.deliver(std::span<const float>(frames));
    // Unlike a general failure, this one has its own text, so the user learns that the microphone
    // is gone.
    p.lose_microphone();

    auto last = (*mic)->read();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(*last, Block{16383});
    auto stopped = (*mic)->read();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().text(), "Микрофон недоступен: микрофон отключён, а другого микрофона нет");
}

TEST(SystemAudioCapture, ConvertsFloatsLikeTheResampler) {
    const float values[] = {1.5f, -1.5f, 0.5f, std::numeric_limits<float>::quiet_NaN(), 0.25f, -0.99999f};
    // Values beyond ±1 are clamped, NaN becomes silence, and the rest is scaled by 32767 and cut
    // toward zero: -0.99999 gives -32766.67, so -32766. The second argument counts bytes, not
    // floats.
    EXPECT_EQ(source::system_audio_block(values, sizeof values), (Block{32767, -32767, 16383, 0, 8191, -32766}));
    // Two bytes do not make one float, so nothing comes out. A null buffer is likewise empty
    // whatever size is claimed.
    EXPECT_TRUE(source::system_audio_block(values, 2).empty());
    EXPECT_TRUE(source::system_audio_block(nullptr, 16).empty());
    // A trailing partial float is ignored; an unaligned buffer is read all the same.
    unsigned char bytes[1 + 2 * sizeof(float) + 3] = {};
    // Copies 0.5 and NaN to an odd offset, so reading them through a float pointer would be
    // misaligned.
    std::memcpy(bytes + 1, values + 2, 2 * sizeof(float));
    // Eleven bytes hold two whole floats; the three left over are ignored.
    EXPECT_EQ(source::system_audio_block(bytes + 1, 2 * sizeof(float) + 3), (Block{16383, 0}));
}

TEST(SystemAudioCapture, OpenFailureAndAReleasedHandler) {
    // The opener stands in for the platform: it receives the handler for incoming sound and
    // returns the stream or the cause of the failure.
    auto failed = source::SystemAudio::open([](source::SoundHandler) -> std::expected<std::unique_ptr<source::SoundStream>, std::string> {
        return std::unexpected(std::string("нет устройства вывода звука"));
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(),
              "Звук компьютера недоступен: нет устройства вывода звука" + std::string(source::kSystemAudioHint));

    // Its destructor sets a flag that outlives it, which shows when the source drops the stream.
    struct Stream final : source::SoundStream {
        explicit Stream(bool& gone) : gone(gone) {}
        ~Stream() override { gone = true; }
        bool& gone;
    };
    source::SoundHandler handler;
    bool gone = false;
    auto sound = source::SystemAudio::open([&](source::SoundHandler h) -> std::expected<std::unique_ptr<source::SoundStream>, std::string> {
        // The test keeps the handler so that it can play the platform's part after the open:
        // deliver sound, then release it.
        handler = std::move(h);
        return std::make_unique<Stream>(gone);
    });
    ASSERT_TRUE(sound.has_value());
    const float values[] = {0.5f, -0.5f};
    handler(values, sizeof values);
    // Less than one float, so it adds no samples; the read below returns just the two from the
    // call before.
    handler(values, 2);
    auto got = (*sound)->read();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (Block{16383, -16383}));
    // Destroying the handler alone ends the source. The stream object still belongs to the source
    // and goes only with the reset below.
    handler = nullptr;  // the platform released its handler: the stream is over
    auto stopped = (*sound)->read();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().text(), "Звук компьютера недоступен: поток звука компьютера остановился");
    sound->reset();
    EXPECT_TRUE(gone);
}

TEST(CaptureErrorText, EveryVariant) {
    // For these two kinds the text is the prefix and the given cause, with nothing added after it.
    EXPECT_EQ(source::CaptureError::system_audio("x").text(), "Звук компьютера недоступен: x");
    EXPECT_EQ(source::CaptureError::microphone("y").text(), "Микрофон недоступен: y");
    EXPECT_EQ(source::CaptureError::unsupported().text(), "Запись встреч работает только в Windows и macOS");
    EXPECT_EQ(source::CaptureError::ended().text(), "Источник звука закончился");
}

}  // namespace
