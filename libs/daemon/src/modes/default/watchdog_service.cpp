#include <brovand/modes/default/watchdog_service.hpp>

#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>

namespace brovand::daemon {

namespace {

namespace blog = brovand_common::log;
using brovand_common::runtime::Task;
using brovand_hal::watchdog::Watchdog;

constexpr std::string_view TARGET = "brovand::daemon";

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

void kick_or_report(Watchdog& watchdog) {
    if (auto kicked = watchdog.kick(); !kicked) {
        BROVAND_ERROR(TARGET, "Watchdog kick failed — if this persists, the SoC may reboot!",
                      blog::display("error", kicked.error().to_string()));
    }
}

// Holds the kicker's watchdog. Once the stop has been asked for, the device
// is disarmed however the kicker ends: also when its task is torn down
// before it saw the token (the run's task scope going away with it), which
// would otherwise leave the countdown running into a reboot after an orderly
// stop. Without a stop the handle is released armed, so a kicker that dies
// on its own still ends in the reboot it exists for.
class HeldWatchdog {
public:
    HeldWatchdog(Watchdog watchdog, brovand_common::sync::CancellationToken shutdown)
        : m_watchdog(std::move(watchdog)), m_shutdown(std::move(shutdown)) {}
    HeldWatchdog(const HeldWatchdog&) = delete;
    HeldWatchdog& operator=(const HeldWatchdog&) = delete;
    ~HeldWatchdog() {
        if (m_watchdog && m_shutdown.is_cancelled()) disarm();
    }

    Watchdog& device() { return *m_watchdog; }
    void disarm() {
        if (!m_watchdog) return;
        Watchdog watchdog = std::move(*m_watchdog);
        m_watchdog.reset();
        (void)std::move(watchdog).disable();
    }

private:
    std::optional<Watchdog> m_watchdog;
    brovand_common::sync::CancellationToken m_shutdown;
};

}  // namespace

KickerTiming kicker_timing(const brovand::config::WatchdogConfig& config) {
    const std::uint64_t kick_s = std::max<std::uint64_t>(config.kick_interval_s, 1);
    const std::uint64_t stall_limit = std::max<std::uint64_t>((config.timeout_s / 2) / kick_s, 2);
    return {kick_s, stall_limit};
}

LivenessMonitor::Verdict LivenessMonitor::observe(std::uint64_t liveness) {
    if (liveness == 0) {
        m_stalls = 0;
        return Verdict::Kick;
    }
    if (liveness != m_last_seen) {
        m_last_seen = liveness;
        m_stalls = 0;
        return Verdict::Kick;
    }
    if (m_stalls != std::numeric_limits<std::uint64_t>::max()) ++m_stalls;
    return m_stalls < m_stall_limit ? Verdict::Kick : Verdict::Withhold;
}

void start_hardware_watchdog(brovand_common::runtime::TaskScope& scope,
                             std::shared_ptr<brovand_common::clock::Clock> clock, const brovand_hal::HwEnv& env,
                             const brovand::config::WatchdogConfig& config,
                             brovand_common::sync::CancellationToken shutdown, SafetyLiveness liveness) {
    if (!config.enabled) return;

    // Opened for writing only, never created: a regular file standing in for
    // a missing device would report an armed watchdog that protects nothing.
    auto opened = Watchdog::open(env);
    if (!opened) {
        BROVAND_WARN(TARGET, "Watchdog not available — miner will not auto-recover from crashes (this is OK for development)",
                     blog::display("error", opened.error().to_string()));
        return;
    }
    Watchdog watchdog = std::move(*opened);
    BROVAND_INFO(TARGET, "Watchdog opened at /dev/watchdog — SoC will auto-reboot if brovand crashes");

    // The device layer logs the applied timeout itself.
    if (auto set = watchdog.set_timeout(config.timeout_s); !set) {
        BROVAND_WARN(TARGET, "Failed to set watchdog timeout — using kernel default",
                     blog::display("error", set.error().to_string()), blog::field("timeout_s", config.timeout_s));
    }
    (void)watchdog.kick();
    BROVAND_INFO(TARGET,
                 "Watchdog armed (timeout={} s, kick={} s) — hardware will auto-reboot if brovand stops responding",
                 config.timeout_s, config.kick_interval_s, blog::field("kick_interval_s", config.kick_interval_s),
                 blog::field("timeout_s", config.timeout_s));

    scope.spawn(watchdog_kicker_task(std::move(clock), std::move(watchdog), std::move(shutdown), std::move(liveness),
                                     kicker_timing(config)));
}

Task<void> watchdog_kicker_task(std::shared_ptr<brovand_common::clock::Clock> clock, Watchdog watchdog,
                                brovand_common::sync::CancellationToken shutdown, SafetyLiveness liveness,
                                KickerTiming timing) {
    HeldWatchdog held(std::move(watchdog), shutdown);
    brovand_common::clock::Interval ticks =
        brovand_common::clock::interval(*clock, std::chrono::seconds(timing.kick_s));
    LivenessMonitor monitor(timing.stall_limit);
    for (;;) {
        auto woke = co_await brovand_common::runtime::select(shutdown.cancelled(), ticks.tick());
        if (woke.index() == 0) {
            // The token's wait also ends when this task is torn down; only a
            // real stop disarms, a kicker torn down without one stays armed.
            if (!shutdown.is_cancelled()) co_return;
            BROVAND_INFO(TARGET, "Watchdog kicker stopping — sending magic close to disarm");
            held.disarm();
            co_return;
        }
        const std::uint64_t value = liveness ? liveness->load(std::memory_order_acquire) : 0;
        if (monitor.observe(value) == LivenessMonitor::Verdict::Kick) {
            kick_or_report(held.device());
            continue;
        }
        BROVAND_ERROR(TARGET,
                      "Watchdog safety liveness has not advanced for ~{} s — WITHHOLDING watchdog kick so the SoC "
                      "reboots (supervised loop appears hung)",
                      saturating_mul(monitor.stalls(), timing.kick_s), blog::field("stalls", monitor.stalls()),
                      blog::field("stall_limit", monitor.stall_limit()));
    }
}

}  // namespace brovand::daemon
