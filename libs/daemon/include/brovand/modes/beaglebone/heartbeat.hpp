#pragma once
// The "am3-bb-dspic-heartbeat" thread: about once a second a heartbeat to
// every active dsPIC; three failures in a row of one controller cancel the
// run, so that the entry's exit path and the safety guard cut the rails.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <brovand_common/error.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/i2c/service.hpp>

namespace brovand::am3_bb_mining {

inline constexpr std::uint8_t HEARTBEAT_MAX_FAILURES = 3;

struct DspicHeartbeatState {
    std::atomic<bool> stop{false};
    std::atomic<bool> panicked{false};
    // Set when this thread cancelled mining (not the daemon's shutdown).
    std::atomic<bool> cancelled_mining{false};
};

// Stops and joins the thread when destroyed.
class DspicHeartbeatGuard {
public:
    DspicHeartbeatGuard(std::shared_ptr<DspicHeartbeatState> state, std::thread thread)
        : m_state(std::move(state)), m_thread(std::move(thread)) {}
    ~DspicHeartbeatGuard();
    DspicHeartbeatGuard(DspicHeartbeatGuard&&) noexcept = default;
    DspicHeartbeatGuard& operator=(DspicHeartbeatGuard&&) = delete;
    DspicHeartbeatGuard(const DspicHeartbeatGuard&) = delete;
    DspicHeartbeatGuard& operator=(const DspicHeartbeatGuard&) = delete;

    // Whether the supervisor cancelled mining.
    [[nodiscard]] bool cancelled_mining() const { return m_state && m_state->cancelled_mining.load(); }

private:
    std::shared_ptr<DspicHeartbeatState> m_state;
    std::thread m_thread;
};

[[nodiscard]] brovand_common::Result<DspicHeartbeatGuard> start_dspic_heartbeat(
    brovand_hal::i2c::I2cServiceHandle i2c, std::vector<std::uint8_t> active_dspic_addrs,
    brovand_common::sync::CancellationToken mining, std::shared_ptr<brovand_hal::HwClock> clock);

// The thread body.
void dspic_heartbeat_thread(brovand_hal::i2c::I2cServiceHandle i2c, std::vector<std::uint8_t> addrs,
                            std::shared_ptr<DspicHeartbeatState> state, brovand_common::sync::CancellationToken mining,
                            bool supervisor_disabled, std::shared_ptr<brovand_hal::HwClock> clock);

}  // namespace brovand::am3_bb_mining
