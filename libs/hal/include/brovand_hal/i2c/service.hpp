#pragma once
// The I2C service: one "i2c-service" thread that owns bus 0 and serves every
// voltage-controller and power-supply exchange in the order it was queued, so
// frames of different clients never interleave on the wire and a transaction
// (frame, pause, reply read) runs with no other traffic between its steps.
// The lowest-layer voltage clamps (PIC DAC at least 6, dsPIC at most
// 14500 mV) sit here and hold for every client.
//
// A client holds an I2cServiceHandle (cloneable), queues a request and blocks
// on the request's own one-slot reply channel. The queue holds 64 waiting
// requests. Releasing the last handle closes the queue; that release waits
// until the requests still queued are served and the thread has ended.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <brovand_common/sync/handle.hpp>
#include <brovand_hal/error.hpp>
#include <brovand_hal/hw_env.hpp>

namespace brovand_hal::i2c {

class AxiIicDevmem;

using Bytes = std::vector<std::uint8_t>;
using StatusReply = HalResult<void>;
using BytesReply = HalResult<Bytes>;
using FramesReply = HalResult<std::vector<Bytes>>;

inline constexpr std::size_t I2C_SERVICE_QUEUE = 64;
inline constexpr std::uint8_t I2C_SERVICE_BUS = 0;
// Lowest PIC16 DAC value the service lets through (a lower value is a higher
// voltage; 6 is 9.40 V).
inline constexpr std::uint8_t PIC_DAC_MIN = 6;
// Highest dsPIC chain-rail voltage the service lets through.
inline constexpr std::uint16_t DSPIC_MAX_MV = 14500;

namespace detail {
template <class T>
struct ReplySlot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
};

template <class T>
struct ReplySenderHooks {
    static void drop(ReplySlot<T>& slot) noexcept {
        {
            std::lock_guard lock(slot.mutex);
            slot.sender_gone = true;
        }
        slot.cv.notify_all();
    }
};

template <class T>
struct ReplyReceiverHooks {
    static void drop(ReplySlot<T>& slot) noexcept {
        std::lock_guard lock(slot.mutex);
        slot.receiver_gone = true;
        slot.value.reset();
    }
};
}  // namespace detail

// Sending side of a one-slot reply channel; move-only. Released without a
// send, it tells the receiver that no reply will come.
template <class T>
class ReplySender : public brovand_common::sync::detail::UniqueEnd<detail::ReplySlot<T>, detail::ReplySenderHooks<T>> {
    using End = brovand_common::sync::detail::UniqueEnd<detail::ReplySlot<T>, detail::ReplySenderHooks<T>>;

public:
    ReplySender() : End(nullptr) {}
    explicit ReplySender(std::shared_ptr<detail::ReplySlot<T>> slot) : End(std::move(slot)) {}

    // Delivers the reply; discarded when the receiver is gone.
    void send(T value) {
        auto& slot = this->m_state;
        if (!slot) return;
        {
            std::lock_guard lock(slot->mutex);
            if (!slot->receiver_gone) slot->value.emplace(std::move(value));
            slot->sender_gone = true;
        }
        slot->cv.notify_all();
        slot.reset();
    }
};

// Receiving side; move-only.
template <class T>
class ReplyReceiver
    : public brovand_common::sync::detail::UniqueEnd<detail::ReplySlot<T>, detail::ReplyReceiverHooks<T>> {
    using End = brovand_common::sync::detail::UniqueEnd<detail::ReplySlot<T>, detail::ReplyReceiverHooks<T>>;

public:
    ReplyReceiver() : End(nullptr) {}
    explicit ReplyReceiver(std::shared_ptr<detail::ReplySlot<T>> slot) : End(std::move(slot)) {}

    // Blocks until the reply arrives; none when the sender was released
    // without replying.
    [[nodiscard]] std::optional<T> recv() {
        auto& slot = this->m_state;
        if (!slot) return std::nullopt;
        std::unique_lock lock(slot->mutex);
        slot->cv.wait(lock, [&slot] { return slot->value.has_value() || slot->sender_gone; });
        std::optional<T> out = std::move(slot->value);
        slot->value.reset();
        return out;
    }
};

template <class T>
[[nodiscard]] std::pair<ReplySender<T>, ReplyReceiver<T>> new_reply_channel() {
    auto slot = std::make_shared<detail::ReplySlot<T>>();
    return {ReplySender<T>(slot), ReplyReceiver<T>(slot)};
}

// ---- transaction steps -------------------------------------------------------

struct I2cStepWrite {
    Bytes data;
};
struct I2cStepWriteByteByByte {
    Bytes data;
};
// Collects the bytes read (cut to the count the bus reports).
struct I2cStepRead {
    std::uint32_t len = 0;
};
// Collects header and remainder: reads `header_len` bytes, takes the byte at
// `len_index` plus `len_adjust` as the remaining count, refuses frames longer
// than `max_len` in all, reads the rest.
struct I2cStepReadFrame {
    std::uint32_t header_len = 0;
    std::uint32_t len_index = 0;
    std::int16_t len_adjust = 0;
    std::uint32_t max_len = 0;
};
// Collects the `read_len` bytes read.
struct I2cStepWriteRead {
    Bytes data;
    std::uint32_t read_len = 0;
};
struct I2cStepDelayMs {
    std::uint64_t ms = 0;
};
struct I2cStepSetTimeout {
    std::uint32_t ticks = 0;
};

struct I2cStep : std::variant<I2cStepWrite, I2cStepWriteByteByByte, I2cStepRead, I2cStepReadFrame, I2cStepWriteRead,
                              I2cStepDelayMs, I2cStepSetTimeout> {
    using variant::variant;
    using Write = I2cStepWrite;
    using WriteByteByByte = I2cStepWriteByteByByte;
    using Read = I2cStepRead;
    using ReadFrame = I2cStepReadFrame;
    using WriteRead = I2cStepWriteRead;
    using DelayMs = I2cStepDelayMs;
    using SetTimeout = I2cStepSetTimeout;
};

// ---- requests ----------------------------------------------------------------

struct I2cReqPicHeartbeat {
    std::uint8_t addr = 0;
    ReplySender<StatusReply> reply;
};
struct I2cReqPicSetDac {
    std::uint8_t addr = 0;
    std::uint8_t dac = 0;
    ReplySender<StatusReply> reply;
};
struct I2cReqPicVoltageOff {
    std::uint8_t addr = 0;
    ReplySender<StatusReply> reply;
};
struct I2cReqDspicSetVoltage {
    std::uint8_t addr = 0;
    std::uint16_t millivolts = 0;
    ReplySender<StatusReply> reply;
};
struct I2cReqWrite {
    std::uint8_t addr = 0;
    Bytes data;
    ReplySender<StatusReply> reply;
};
struct I2cReqWriteByteByByte {
    std::uint8_t addr = 0;
    Bytes data;
    ReplySender<StatusReply> reply;
};
struct I2cReqRead {
    std::uint8_t addr = 0;
    std::uint32_t len = 0;
    ReplySender<BytesReply> reply;
};
struct I2cReqWriteRead {
    std::uint8_t addr = 0;
    Bytes data;
    std::uint32_t read_len = 0;
    ReplySender<BytesReply> reply;
};
struct I2cReqSetTimeout {
    std::uint32_t ticks = 0;
    ReplySender<StatusReply> reply;
};
struct I2cReqTransaction {
    std::uint8_t addr = 0;
    std::vector<I2cStep> steps;
    ReplySender<FramesReply> reply;
};

struct I2cRequest : std::variant<I2cReqPicHeartbeat, I2cReqPicSetDac, I2cReqPicVoltageOff, I2cReqDspicSetVoltage,
                                 I2cReqWrite, I2cReqWriteByteByByte, I2cReqRead, I2cReqWriteRead, I2cReqSetTimeout,
                                 I2cReqTransaction> {
    using variant::variant;
    using PicHeartbeat = I2cReqPicHeartbeat;
    using PicSetDac = I2cReqPicSetDac;
    using PicVoltageOff = I2cReqPicVoltageOff;
    using DspicSetVoltage = I2cReqDspicSetVoltage;
    using Write = I2cReqWrite;
    using WriteByteByByte = I2cReqWriteByteByByte;
    using Read = I2cReqRead;
    using WriteRead = I2cReqWriteRead;
    using SetTimeout = I2cReqSetTimeout;
    using Transaction = I2cReqTransaction;
};

namespace detail {
struct I2cServiceShared;
}

class I2cServiceHandle;

// Starts the "i2c-service" thread on bus 0. With `use_devmem` the bus it
// opens (at start and on every reopen) is a devmem-mode bus on `axi` (an
// absent `axi` then counts as a failed open). `write_denylist` goes on every
// bus the service opens. Fails with the operating system's error when the
// thread cannot start.
[[nodiscard]] HalResult<I2cServiceHandle> spawn_i2c_service(const HwEnv& env, bool use_devmem,
                                                            std::vector<std::uint8_t> write_denylist,
                                                            std::shared_ptr<AxiIicDevmem> axi = nullptr);

// The sending side of a service's queue. Copying clones it.
class I2cServiceHandle {
public:
    // Queues a prepared status-reply request; `addr` is used only in the
    // errors the call itself creates (0 for SetTimeout).
    [[nodiscard]] HalResult<void> request(std::uint8_t addr, I2cRequest request,
                                          ReplyReceiver<StatusReply> reply) const;
    // Queues a prepared Read or WriteRead.
    [[nodiscard]] HalResult<Bytes> request_read(std::uint8_t addr, I2cRequest request,
                                                ReplyReceiver<BytesReply> reply) const;

    [[nodiscard]] HalResult<void> pic_heartbeat(std::uint8_t addr) const;
    [[nodiscard]] HalResult<void> pic_set_dac(std::uint8_t addr, std::uint8_t dac) const;
    [[nodiscard]] HalResult<void> pic_voltage_off(std::uint8_t addr) const;
    [[nodiscard]] HalResult<void> dspic_set_voltage(std::uint8_t addr, std::uint16_t millivolts) const;
    [[nodiscard]] HalResult<void> write(std::uint8_t addr, std::span<const std::uint8_t> bytes) const;
    [[nodiscard]] HalResult<void> write_byte_by_byte(std::uint8_t addr, std::span<const std::uint8_t> bytes) const;
    [[nodiscard]] HalResult<Bytes> read(std::uint8_t addr, std::uint32_t len) const;
    [[nodiscard]] HalResult<Bytes> write_read(std::uint8_t addr, std::span<const std::uint8_t> bytes,
                                              std::uint32_t read_len) const;
    // SetTimeout of 10 ticks (100 ms); reopens nothing.
    [[nodiscard]] HalResult<void> set_default_timeout() const;
    [[nodiscard]] HalResult<std::vector<Bytes>> transaction(std::uint8_t addr, std::vector<I2cStep> steps) const;

private:
    friend HalResult<I2cServiceHandle> spawn_i2c_service(const HwEnv& env, bool use_devmem,
                                                         std::vector<std::uint8_t> write_denylist,
                                                         std::shared_ptr<AxiIicDevmem> axi);
    explicit I2cServiceHandle(std::shared_ptr<detail::I2cServiceShared> shared) : m_shared(std::move(shared)) {}

    template <class T>
    [[nodiscard]] HalResult<T> call(std::uint8_t addr, I2cRequest request, ReplyReceiver<HalResult<T>> reply) const;

    std::shared_ptr<detail::I2cServiceShared> m_shared;
};

}  // namespace brovand_hal::i2c
