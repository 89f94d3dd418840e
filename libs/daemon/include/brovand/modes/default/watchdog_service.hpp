#pragma once
// The SoC hardware watchdog of a mining mode: armed once the mode has started,
// kicked on a fixed interval while the mode's supervised loop shows progress,
// and disarmed with the magic close when the mode's stop token is cancelled.
//
// Progress is a shared counter the supervised loop (the thermal supervisor in
// the default mode) bumps on every pass. When it stops moving for
// `stall_limit` ticks the kicker withholds its kicks, so a hung loop ends in a
// reboot rather than a board left running unsupervised. A counter still at 0
// (the loop has not started) never withholds.
//
// The kicker owns the only handle on the device; the graceful shutdown
// therefore finds no watchdog to disarm in the default mode.

#include <brovand/config/accessories.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/watchdog.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

namespace brovand::daemon {

// Advanced by the supervised loop on every pass; read by the kicker.
using SafetyLiveness = std::shared_ptr<std::atomic<std::uint64_t>>;

struct KickerTiming {
    // max(kick_interval_s, 1).
    std::uint64_t kick_s = 0;
    // max((timeout_s / 2) / kick_s, 2), from the configured timeout.
    std::uint64_t stall_limit = 0;

    friend bool operator==(const KickerTiming&, const KickerTiming&) = default;
};

[[nodiscard]] KickerTiming kicker_timing(const brovand::config::WatchdogConfig& config);

// The kicker's judgement of one tick.
class LivenessMonitor {
public:
    enum class Verdict : std::uint8_t { Kick, Withhold };

    explicit LivenessMonitor(std::uint64_t stall_limit) : m_stall_limit(stall_limit) {}

    // 0: the loop has not started (kick); a new value: progress (kick); the
    // same value: one more stall, withheld once stalls reach the limit.
    [[nodiscard]] Verdict observe(std::uint64_t liveness);

    [[nodiscard]] std::uint64_t stalls() const { return m_stalls; }
    [[nodiscard]] std::uint64_t stall_limit() const { return m_stall_limit; }

private:
    std::uint64_t m_stall_limit;
    std::uint64_t m_last_seen = 0;
    std::uint64_t m_stalls = 0;
};

// Arms the watchdog and spawns the kicker into `scope`; returns at once.
// Disabled in the configuration: touches nothing and logs nothing. A device
// that cannot be opened (it is never created) leaves the mode without a
// watchdog, with one WARN.
void start_hardware_watchdog(brovand_common::runtime::TaskScope& scope,
                             std::shared_ptr<brovand_common::clock::Clock> clock, const brovand_hal::HwEnv& env,
                             const brovand::config::WatchdogConfig& config,
                             brovand_common::sync::CancellationToken shutdown, SafetyLiveness liveness);

// Kicks every `timing.kick_s` seconds (first tick at once) until `shutdown`
// is cancelled, then disarms with the magic close.
[[nodiscard]] brovand_common::runtime::Task<void> watchdog_kicker_task(
    std::shared_ptr<brovand_common::clock::Clock> clock, brovand_hal::watchdog::Watchdog watchdog,
    brovand_common::sync::CancellationToken shutdown, SafetyLiveness liveness, KickerTiming timing);

}  // namespace brovand::daemon
