#pragma once
// The "am3-bb-dspic-heartbeat" thread: about once a second a heartbeat to
// every active dsPIC; three failures in a row of one controller, or every
// controller silent on consecutive passes (the boards' supply gone), cancel
// the run, so that the entry's exit path and the safety guard cut the rails.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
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
    // Set with it when every controller fell silent at once: they run off
    // the boards' supply, so its output is gone.
    std::atomic<bool> supply_lost{false};
};

// The run's error when the supervisor found the boards' supply lost.
inline constexpr std::string_view SUPPLY_LOST_MESSAGE =
    "am3-bb: supply output lost: every hash board's dsPIC stopped answering at once — safety guard cut the rails, no "
    "automatic restart";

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
    // Whether that was for a lost supply.
    [[nodiscard]] bool supply_lost() const { return m_state && m_state->supply_lost.load(); }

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
