#include "audio/pulse.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <pulse/pulseaudio.h>

namespace pulse {

namespace {

// The server's default record fragment is 2 s, which would arrive in bursts and break the
// reader's 50 ms and 200 ms cadence. The reader takes what arrived during up to 50 ms per
// turn, so 50 ms fragments keep that cadence; smaller ones only wake the server and this
// process more often.
constexpr pa_usec_t kFragmentUsec = 50'000;

// The connection's event thread. The server sends each chunk its sources render, which
// behind a busy sink is one every few milliseconds per stream; answering every one of them
// would wake this process hundreds of times a second for audio that the reader takes only
// every 50 ms. So while nobody waits for an answer from the server, the thread sleeps and
// serves everything that has come in once per tick; while a caller waits (connecting, a
// query, a stream starting) it serves the server at once. Callers and callbacks share one
// mutex, held by the thread except while it sleeps or polls.
class EventLoop {
public:
    static constexpr auto kTick = std::chrono::microseconds(kFragmentUsec);

    EventLoop() : loop_(pa_mainloop_new()) {
        if (loop_) pa_mainloop_set_poll_func(loop_, &EventLoop::poll_unlocked, this);
    }
    ~EventLoop() {
        stop();
        if (loop_) pa_mainloop_free(loop_);
    }
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    bool valid() const { return loop_ != nullptr; }
    pa_mainloop_api* api() const { return pa_mainloop_get_api(loop_); }

    bool start() {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            return false;
        }
        source::name_thread(thread_, "hudlo-pulse");
        return true;
    }

    // Not with the lock held.
    void stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard guard(mutex_);
            quit_ = true;
        }
        tick_.notify_all();
        pa_mainloop_wakeup(loop_);
        thread_.join();
    }

    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

    // With the lock held: releases it until a callback signals (or spuriously), serving the
    // server at once meanwhile.
    void wait() {
        ++waiters_;
        tick_.notify_all();
        pa_mainloop_wakeup(loop_);
        answered_.wait(mutex_);
        --waiters_;
    }

    // From a callback, which runs with the lock held.
    void signal() { answered_.notify_all(); }

private:
    void run() {
        std::unique_lock guard(mutex_);
        auto next = std::chrono::steady_clock::now() + kTick;
        while (!quit_) {
            if (waiters_ == 0) {
                tick_.wait_until(guard, next, [&] { return quit_ || waiters_ > 0; });
                if (quit_) break;
            }
            int dispatched = 0;
            if (waiters_ > 0) {
                dispatched = pa_mainloop_iterate(loop_, 1, nullptr);
            } else {
                // Everything that is ready, without blocking; bounded so that a source that
                // is always ready cannot hold the thread.
                for (int i = 0; i < 256; ++i) {
                    dispatched = pa_mainloop_iterate(loop_, 0, nullptr);
                    if (dispatched <= 0) break;
                }
                const auto now = std::chrono::steady_clock::now();
                next += kTick;
                if (next < now) next = now + kTick;
            }
            // A failed poll is tried again a tick later rather than spun on.
            if (dispatched < 0) tick_.wait_for(guard, kTick, [&] { return quit_; });
        }
    }

    static int poll_unlocked(pollfd* fds, unsigned long count, int timeout, void* user) {
        auto* self = static_cast<EventLoop*>(user);
        self->mutex_.unlock();
        const int ready = ::poll(fds, count, timeout);
        self->mutex_.lock();
        return ready;
    }

    pa_mainloop* loop_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable_any tick_;
    std::condition_variable_any answered_;
    int waiters_ = 0;
    bool quit_ = false;
};

class Lock {
public:
    explicit Lock(EventLoop* loop) : loop_(loop) { loop_->lock(); }
    ~Lock() { loop_->unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    EventLoop* loop_;
};

// One connection to the server with its own event thread, shared by the host, its device and
// the streams built from them.
class Connection {
public:
    // The connection every live source shares, so that both record streams of a recording
    // run on one event thread; a new one when none is alive, when the last one has failed
    // (the server went away) or when the server address has changed since it was made.
    static std::expected<std::shared_ptr<Connection>, std::string> shared() {
        static std::mutex mutex;
        static std::weak_ptr<Connection> current;
        const char* address = std::getenv("PULSE_SERVER");
        const std::string server = address ? address : "";
        std::lock_guard guard(mutex);
        if (auto live = current.lock(); live && live->server_ == server && live->ready()) return live;
        auto opened = open();
        if (!opened) return opened;
        (*opened)->server_ = server;
        current = *opened;
        return opened;
    }

    static std::expected<std::shared_ptr<Connection>, std::string> open() {
        auto c = std::shared_ptr<Connection>(new Connection());
        c->loop_ = std::make_unique<EventLoop>();
        if (!c->loop_->valid()) return std::unexpected(std::string("PulseAudio: ") + pa_strerror(PA_ERR_INTERNAL));
        c->context_ = pa_context_new(c->loop_->api(), "Tarvel Hudlo");
        if (!c->context_) return std::unexpected(std::string("PulseAudio: ") + pa_strerror(PA_ERR_INTERNAL));
        pa_context_set_state_callback(c->context_, &Connection::on_state, c->loop_.get());
        if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return std::unexpected(c->error());
        if (!c->loop_->start()) return std::unexpected(std::string("PulseAudio: ") + pa_strerror(PA_ERR_INTERNAL));
        Lock lock(c->loop_.get());
        for (;;) {
            const auto state = pa_context_get_state(c->context_);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(c->error());
            c->loop_->wait();
        }
        return c;
    }

    // Streams hold the connection, so none is left when it goes; with the event thread
    // stopped the context is no longer touched by anyone else.
    ~Connection() {
        if (loop_) loop_->stop();
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        loop_.reset();
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool ready() const {
        Lock lock(loop_.get());
        return pa_context_get_state(context_) == PA_CONTEXT_READY;
    }

    EventLoop* loop() const { return loop_.get(); }
    pa_context* context() const { return context_; }
    std::string error() const { return pa_strerror(pa_context_errno(context_)); }

    // Runs one query to its end; the caller holds the lock. False when it was cancelled
    // (the connection died).
    bool finish(pa_operation* op) const {
        if (!op) return false;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) loop_->wait();
        const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        pa_operation_unref(op);
        return done;
    }

    struct Defaults {
        std::string source;
        std::string sink;
    };

    // Caller holds the lock.
    std::optional<Defaults> defaults() const {
        struct Query {
            EventLoop* loop;
            Defaults found;
        } query{loop_.get(), {}};
        auto* op = pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* info, void* user) {
                auto* q = static_cast<Query*>(user);
                if (info && info->default_source_name) q->found.source = info->default_source_name;
                if (info && info->default_sink_name) q->found.sink = info->default_sink_name;
                q->loop->signal();
            },
            &query);
        if (!finish(op)) return std::nullopt;
        return query.found;
    }

    struct SourceInfo {
        std::string name;
        pa_sample_spec spec{};
        bool monitor = false;  // the monitor of an output, not a microphone
    };

    // Caller holds the lock.
    std::optional<SourceInfo> source_info(const std::string& name) const {
        struct Query {
            EventLoop* loop;
            std::optional<SourceInfo> found;
        } query{loop_.get(), std::nullopt};
        auto* op = pa_context_get_source_info_by_name(
            context_, name.c_str(),
            [](pa_context*, const pa_source_info* info, int eol, void* user) {
                auto* q = static_cast<Query*>(user);
                if (eol == 0 && info) {
                    q->found = SourceInfo{info->name, info->sample_spec, info->monitor_of_sink != PA_INVALID_INDEX};
                }
                q->loop->signal();
            },
            &query);
        if (!finish(op)) return std::nullopt;
        return query.found;
    }

    // Caller holds the lock.
    std::optional<std::string> monitor_of_sink(const std::string& sink) const {
        struct Query {
            EventLoop* loop;
            std::optional<std::string> found;
        } query{loop_.get(), std::nullopt};
        auto* op = pa_context_get_sink_info_by_name(
            context_, sink.c_str(),
            [](pa_context*, const pa_sink_info* info, int eol, void* user) {
                auto* q = static_cast<Query*>(user);
                if (eol == 0 && info && info->monitor_source_name) q->found = info->monitor_source_name;
                q->loop->signal();
            },
            &query);
        if (!finish(op)) return std::nullopt;
        return query.found;
    }

private:
    Connection() = default;

    static void on_state(pa_context*, void* loop) {
        static_cast<EventLoop*>(loop)->signal();
    }

    std::unique_ptr<EventLoop> loop_;
    pa_context* context_ = nullptr;
    std::string server_;
};

using BytesHandler = std::function<void(const void* data, std::size_t bytes)>;
using ErrorHandler = std::function<void(const std::string& text)>;
using LostHandler = std::function<void()>;

// A record stream on one source. Its handlers run on the connection's thread; when the
// stream fails for good they are called once with the error and then released, which closes
// the channel their senders feed.
//
// A stream with a lost handler records a microphone and nothing else. When its source goes
// away the server moves it to its new default source, which without another microphone is the
// monitor of an output: the other side of the call. So after every move the new source is
// looked up before anything more is delivered; another microphone goes on with what was held
// back meanwhile, a monitor stops the stream through the lost handler.
class RecordStream {
public:
    static std::expected<std::unique_ptr<RecordStream>, std::string> create(std::shared_ptr<Connection> connection,
                                                                           std::string source,
                                                                           const pa_sample_spec& spec,
                                                                           BytesHandler on_data,
                                                                           ErrorHandler on_error,
                                                                           LostHandler on_lost = nullptr) {
        auto s = std::unique_ptr<RecordStream>(new RecordStream());
        s->connection_ = std::move(connection);
        s->source_ = std::move(source);
        s->spec_ = spec;
        s->on_data_ = std::move(on_data);
        s->on_error_ = std::move(on_error);
        s->on_lost_ = std::move(on_lost);
        Lock lock(s->connection_->loop());
        pa_channel_map map;
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        s->stream_ = pa_stream_new(s->connection_->context(), "Tarvel Hudlo", &spec, &map);
        if (!s->stream_) return std::unexpected(s->connection_->error());
        pa_stream_set_state_callback(s->stream_, &RecordStream::on_state, s.get());
        pa_stream_set_read_callback(s->stream_, &RecordStream::on_read, s.get());
        if (s->on_lost_) pa_stream_set_moved_callback(s->stream_, &RecordStream::on_moved, s.get());
        return s;
    }

    std::expected<void, std::string> start() {
        Lock lock(connection_->loop());
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        fragment_bytes_ = pa_usec_to_bytes(kFragmentUsec, &spec_);
        joined_.reserve(2 * fragment_bytes_);
        attr.fragsize = static_cast<std::uint32_t>(fragment_bytes_);
        if (pa_stream_connect_record(stream_, source_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
            return std::unexpected(connection_->error());
        }
        for (;;) {
            const auto state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state)) return std::unexpected(connection_->error());
            connection_->loop()->wait();
        }
        running_ = true;
        return {};
    }

    ~RecordStream() {
        BytesHandler data;
        ErrorHandler error;
        LostHandler lost;
        if (stream_) {
            Lock lock(connection_->loop());
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_moved_callback(stream_, nullptr, nullptr);
            cancel_move_check();
            if (!disconnected_ && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            data = std::move(on_data_);
            error = std::move(on_error_);
            lost = std::move(on_lost_);
        }
        // The handlers (and their senders) go here, after the stream can no longer call them.
    }

    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;

    const pa_sample_spec& spec() const { return spec_; }

private:
    RecordStream() = default;

    static void on_state(pa_stream* stream, void* user) {
        auto* self = static_cast<RecordStream*>(user);
        if (self->running_ && pa_stream_get_state(stream) == PA_STREAM_FAILED) {
            self->running_ = false;
            self->cancel_move_check();
            BytesHandler data = std::move(self->on_data_);
            ErrorHandler error = std::move(self->on_error_);
            LostHandler lost = std::move(self->on_lost_);
            self->on_data_ = nullptr;
            self->on_error_ = nullptr;
            self->on_lost_ = nullptr;
            if (error) error(self->connection_->error());
        }
        self->connection_->loop()->signal();
    }

    // The server moved the stream to another source. What arrives from now on comes from
    // there: it stays in the stream's queue until the source is known to be a microphone.
    static void on_moved(pa_stream* stream, void* user) {
        auto* self = static_cast<RecordStream*>(user);
        if (!self->on_lost_) return;
        self->cancel_move_check();
        self->holding_ = true;
        self->moved_to_ = std::nullopt;
        const char* device = pa_stream_get_device_name(stream);
        if (device) {
            self->move_check_ =
                pa_context_get_source_info_by_name(self->connection_->context(), device, &RecordStream::on_moved_to, self);
        }
        if (!self->move_check_) self->lose();
    }

    static void on_moved_to(pa_context*, const pa_source_info* info, int eol, void* user) {
        auto* self = static_cast<RecordStream*>(user);
        if (eol == 0) {
            if (info) self->moved_to_ = info->monitor_of_sink != PA_INVALID_INDEX;
            return;
        }
        pa_operation_unref(self->move_check_);
        self->move_check_ = nullptr;
        // A source that could not be looked up counts as no microphone: one that vanished again
        // at once would have moved the stream once more before this answer came.
        if (eol < 0 || self->moved_to_.value_or(true)) {
            self->lose();
            return;
        }
        self->holding_ = false;
        self->take_readable();
    }

    void cancel_move_check() {
        if (!move_check_) return;
        pa_operation_cancel(move_check_);
        pa_operation_unref(move_check_);
        move_check_ = nullptr;
    }

    // Ends the stream for good: what it holds back is dropped, the lost handler is told, all
    // handlers are released, and the server stops sending.
    void lose() {
        running_ = false;
        holding_ = false;
        BytesHandler data = std::move(on_data_);
        ErrorHandler error = std::move(on_error_);
        LostHandler lost = std::move(on_lost_);
        on_data_ = nullptr;
        on_error_ = nullptr;
        on_lost_ = nullptr;
        if (lost) lost();
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) && pa_stream_disconnect(stream_) == 0) disconnected_ = true;
    }

    // Chunks wait in the stream's own queue until half a fragment's worth is there (each tick
    // of the event thread brings about a whole one) and then go out as one delivery: one
    // conversion, one block and one wake-up of the reader per tick instead of per chunk. A
    // delivery that arrived in one chunk is handed over from the server's buffer as it is; one
    // that arrived in pieces is joined in a buffer kept from one delivery to the next.
    static void on_read(pa_stream*, std::size_t, void* user) {
        auto* self = static_cast<RecordStream*>(user);
        if (self->holding_) return;
        const std::size_t readable = pa_stream_readable_size(self->stream_);
        if (readable == static_cast<std::size_t>(-1) || readable < self->fragment_bytes_ / 2) return;
        self->take_readable();
    }

    void take_readable() {
        const std::size_t readable = pa_stream_readable_size(stream_);
        if (readable == static_cast<std::size_t>(-1) || readable == 0) return;
        joined_.clear();
        std::size_t taken = 0;
        while (taken < readable) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) break;
            taken += bytes;
            // A hole (no data) carries no samples; it is skipped.
            if (data && taken == readable && joined_.empty()) {
                if (on_data_) on_data_(data, bytes);
            } else if (data) {
                append(data, bytes);
            }
            pa_stream_drop(stream_);
        }
        if (!joined_.empty() && on_data_) on_data_(joined_.data(), joined_.size());
    }

    void append(const void* data, std::size_t bytes) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        joined_.insert(joined_.end(), p, p + bytes);
    }

    std::shared_ptr<Connection> connection_;
    std::string source_;
    pa_sample_spec spec_{};
    pa_stream* stream_ = nullptr;
    BytesHandler on_data_;
    ErrorHandler on_error_;
    LostHandler on_lost_;
    bool running_ = false;
    bool disconnected_ = false;
    bool holding_ = false;                 // moved; waiting to learn what the new source is
    pa_operation* move_check_ = nullptr;   // that lookup
    std::optional<bool> moved_to_;         // whether the new source is a monitor, once known
    std::size_t fragment_bytes_ = 0;
    std::vector<std::uint8_t> joined_;
};

source::SampleFormat to_format(pa_sample_format_t format) {
    switch (format) {
        case PA_SAMPLE_U8: return source::SampleFormat::U8;
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE: return source::SampleFormat::I16;
        case PA_SAMPLE_FLOAT32LE:
        case PA_SAMPLE_FLOAT32BE: return source::SampleFormat::F32;
        default: return source::SampleFormat::I32;
    }
}

// Interleaved samples of one type, copied only when the server's buffer is not aligned for it.
template <class T>
void deliver(const std::function<void(source::InputData)>& data, const void* bytes, std::size_t size) {
    const std::size_t count = size / sizeof(T);
    if (reinterpret_cast<std::uintptr_t>(bytes) % alignof(T) == 0) {
        data(std::span<const T>(static_cast<const T*>(bytes), count));
        return;
    }
    std::vector<T> copy(count);
    std::memcpy(copy.data(), bytes, count * sizeof(T));
    data(std::span<const T>(copy));
}

class InputStream final : public source::InputStream {
public:
    explicit InputStream(std::unique_ptr<RecordStream> stream) : stream_(std::move(stream)) {}
    std::expected<void, std::string> start() override { return stream_->start(); }

private:
    std::unique_ptr<RecordStream> stream_;
};

class InputDevice final : public source::InputDevice {
public:
    InputDevice(std::shared_ptr<Connection> connection, Connection::SourceInfo info)
        : connection_(std::move(connection)), info_(std::move(info)) {}

    std::expected<std::vector<source::InputRange>, std::string> input_ranges() override {
        return std::vector<source::InputRange>{
            {info_.spec.channels, 1, PA_RATE_MAX, source::SampleFormat::F32},
        };
    }

    std::expected<source::InputConfig, std::string> default_input_config() override {
        return source::InputConfig{info_.spec.rate, info_.spec.channels, to_format(info_.spec.format)};
    }

    std::expected<std::unique_ptr<source::InputStream>, std::string> build_input_stream(
        const source::InputConfig& config, source::InputCallbacks callbacks) override {
        pa_sample_spec spec{};
        spec.format = config.format == source::SampleFormat::I16 ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE;
        spec.rate = config.rate;
        spec.channels = static_cast<std::uint8_t>(config.channels);
        if (!pa_sample_spec_valid(&spec)) return std::unexpected(std::string(pa_strerror(PA_ERR_INVALID)));
        BytesHandler on_data;
        if (spec.format == PA_SAMPLE_S16NE) {
            on_data = [data = std::move(callbacks.data)](const void* bytes, std::size_t size) {
                deliver<std::int16_t>(data, bytes, size);
            };
        } else {
            on_data = [data = std::move(callbacks.data)](const void* bytes, std::size_t size) {
                deliver<float>(data, bytes, size);
            };
        }
        auto stream = RecordStream::create(connection_, info_.name, spec, std::move(on_data), std::move(callbacks.error),
                                           std::move(callbacks.lost));
        if (!stream) return std::unexpected(stream.error());
        return std::unique_ptr<source::InputStream>(new InputStream(std::move(*stream)));
    }

private:
    std::shared_ptr<Connection> connection_;
    Connection::SourceInfo info_;
};

class Host final : public source::InputHost {
public:
    explicit Host(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

    std::unique_ptr<source::InputDevice> default_input_device() override {
        std::optional<Connection::SourceInfo> info;
        {
            Lock lock(connection_->loop());
            auto defaults = connection_->defaults();
            if (!defaults || defaults->source.empty()) return nullptr;
            info = connection_->source_info(defaults->source);
        }
        // Without a microphone the server's default source may be the monitor of an output,
        // which would put the other side's voices on the microphone's track.
        if (!info || info->monitor) return nullptr;
        return std::make_unique<InputDevice>(connection_, std::move(*info));
    }

private:
    std::shared_ptr<Connection> connection_;
};

class MonitorStream final : public source::SoundStream {
public:
    explicit MonitorStream(std::unique_ptr<RecordStream> stream) : stream_(std::move(stream)) {}

private:
    std::unique_ptr<RecordStream> stream_;
};

}  // namespace

std::expected<std::unique_ptr<source::InputHost>, std::string> open_host() {
    auto connection = Connection::shared();
    if (!connection) return std::unexpected(connection.error());
    return std::unique_ptr<source::InputHost>(new Host(std::move(*connection)));
}

std::expected<std::unique_ptr<source::SoundStream>, std::string> start_monitor(source::SoundHandler handler) {
    auto connection = Connection::shared();
    if (!connection) return std::unexpected(connection.error());
    std::optional<std::string> monitor;
    {
        Lock lock((*connection)->loop());
        auto defaults = (*connection)->defaults();
        if (!defaults) return std::unexpected((*connection)->error());
        if (defaults->sink.empty()) return std::unexpected(std::string("нет устройства вывода звука"));
        monitor = (*connection)->monitor_of_sink(defaults->sink);
    }
    if (!monitor) return std::unexpected(std::string("нет устройства вывода звука"));
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = 16000;
    spec.channels = 1;
    // The computer-sound source has no error line of its own: the closed channel reports it.
    auto stream = RecordStream::create(*connection, *monitor, spec, std::move(handler), nullptr);
    if (!stream) return std::unexpected(stream.error());
    if (auto started = (*stream)->start(); !started) return std::unexpected(started.error());
    return std::unique_ptr<source::SoundStream>(new MonitorStream(std::move(*stream)));
}

}  // namespace pulse
