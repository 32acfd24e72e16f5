// Sources without a device: one the test feeds by hand, and one that generates a known signal
// either at the pace of a live device or as fast as it is read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "audio/source.hpp"

namespace testing_support {

using CaptureItem = std::expected<source::Block, source::CaptureError>;

// The test's end of a fed source.
class Feed {
public:
    struct Shared {
        std::atomic<bool> dropped{false};
        std::atomic<std::size_t> taken{0};
    };
    Feed(source::Sender<CaptureItem> tx, std::shared_ptr<Shared> shared) : tx_(std::move(tx)), shared_(std::move(shared)) {}
    void push(source::Block block) const { tx_.send(std::move(block)); }
    void fail(source::CaptureError error) const { tx_.send(std::unexpected(std::move(error))); }
    // Once what was pushed has been read, the source reports Ended.
    void finish() { tx_.reset(); }
    // How many pushed items the reader has taken so far.
    std::size_t taken() const { return shared_->taken.load(); }
    // True once the source was destroyed (the track has ended and released it).
    bool source_dropped() const { return shared_->dropped.load(); }

private:
    source::Sender<CaptureItem> tx_;
    std::shared_ptr<Shared> shared_;
};

// read waits up to 50 ms for the next pushed item, like a live source; an empty block when
// nothing came.
std::pair<std::unique_ptr<source::Capture>, Feed> make_fed_capture();

// The generated signal: a fixed pseudo-random sequence around -27 dBFS, known by index.
std::int16_t signal_sample(std::uint64_t index);

class SignalCapture final : public source::Capture {
public:
    enum class Pace { Live, FullSpeed };
    // FullSpeed: each read returns the next `block` samples at once; after `total` samples
    // the source has Ended. Live: each read returns what a 16 kHz device would have
    // delivered since the last one, `speed` times faster than real time.
    SignalCapture(Pace pace, std::uint64_t total = UINT64_MAX, std::size_t block = 800, double speed = 1.0);
    std::expected<source::Block, source::CaptureError> read() override;
    std::uint64_t delivered() const { return delivered_; }

private:
    Pace pace_;
    std::uint64_t total_;
    std::size_t block_;
    double speed_;
    std::uint64_t delivered_ = 0;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace testing_support
