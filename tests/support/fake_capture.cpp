#include "support/fake_capture.hpp"

#include <algorithm>
#include <thread>

namespace testing_support {

namespace {

class FedCapture final : public source::Capture {
public:
    FedCapture(source::Receiver<CaptureItem> rx, std::shared_ptr<Feed::Shared> shared)
        : rx_(std::move(rx)), shared_(std::move(shared)) {}
    ~FedCapture() override { shared_->dropped.store(true); }

    std::expected<source::Block, source::CaptureError> read() override {
        auto item = rx_.recv_for(std::chrono::milliseconds(50));
        if (item) {
            shared_->taken.fetch_add(1);
            return std::move(*item);
        }
        // A closed channel ends the capture, while 50 ms without an item gives an empty block, so
        // the reader gets control back regularly.
        if (item.error() == source::RecvError::Closed) return std::unexpected(source::CaptureError::ended());
        return source::Block{};
    }

private:
    source::Receiver<CaptureItem> rx_;
    std::shared_ptr<Feed::Shared> shared_;
};

}  // namespace

std::pair<std::unique_ptr<source::Capture>, Feed> make_fed_capture() {
    auto [tx, rx] = source::channel<CaptureItem>();
    auto shared = std::make_shared<Feed::Shared>();
    return {std::make_unique<FedCapture>(std::move(rx), shared), Feed(std::move(tx), shared)};
}

// The value depends on the index alone, so a test can compute the expected sample at any position.
// The mask leaves 0 to 8191 and the shift makes that -4096 to 4095; index 0 gives 7735 - 4096 =
// 3639.
std::int16_t signal_sample(std::uint64_t index) {
    const auto hash = static_cast<std::uint32_t>((index + 1) * 2654435761u);
    return static_cast<std::int16_t>(static_cast<int>((hash >> 16) & 0x1FFF) - 0x1000);
}

SignalCapture::SignalCapture(Pace pace, std::uint64_t total, std::size_t block, double speed)
    : pace_(pace), total_(total), block_(block), speed_(speed) {}

std::expected<source::Block, source::CaptureError> SignalCapture::read() {
    if (delivered_ >= total_) return std::unexpected(source::CaptureError::ended());
    std::uint64_t count = block_;
    if (pace_ == Pace::Live) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_);
        // 0.016 samples per microsecond is 16000 per second: 20 ms at speed 1 makes 320 samples
        // due. Counting from the start, not from the last call, keeps late sleeps from adding up.
        const auto due = static_cast<std::uint64_t>(static_cast<double>(elapsed.count()) * 0.016 * speed_);
        count = due > delivered_ ? due - delivered_ : 0;
    }
    // The last block is shortened so that exactly total_ samples are delivered; the next read
    // reports the end.
    count = std::min(count, total_ - delivered_);
    source::Block out(count);
    for (std::uint64_t i = 0; i < count; ++i) out[i] = signal_sample(delivered_ + i);
    delivered_ += count;
    return out;
}

}  // namespace testing_support
