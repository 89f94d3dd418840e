#pragma once
// The once-per-second publisher and mining-health watchdog of the run: it
// writes the fan readings and the uptime into the runtime state, integrates
// wall energy, broadcasts the "stats" live message, raises the mining-health
// alerts (pool lost, hashrate at zero, a board at zero, hashrate below its
// floor) and steps the hashrate recovery ladder.

#include <brovand/config/mining.hpp>
#include <brovand/modes/default/alerts.hpp>
#include <brovand/modes/default/power_reading.hpp>
#include <brovand/modes/default/tasks/recovery_ladder.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/broadcast.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/watch.hpp>
#include <brovand_thermal/curtailment.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brovand_hal::fan {
struct FanController;
}

namespace brovand::daemon {

// Consecutive 1 s ticks before a health condition counts.
inline constexpr std::uint32_t HEALTH_CONDITION_TICKS = 30;
// Least time between two alerts of one kind (of one board).
inline constexpr std::uint64_t HEALTH_ALERT_COOLDOWN_S = 900;
// Hashrate at or below this is "not hashing" (GH/s).
inline constexpr double HASHING_EPSILON_GHS = 0.001;
// Longest tick gap that counts towards energy (a stalled task adds no more).
inline constexpr double ENERGY_MAX_STEP_S = 60.0;

// What the chips should hash: coefficient x nominal MHz x the chains' chips
// (the model's chips per chain x chain count when the chains give none);
// 0 without a chip family.
[[nodiscard]] double expected_hashrate_ghs(const brovand_asic::drivers::ChipSpec* spec,
                                           const std::vector<brovand_api::ChainState>& chains);

// The percentage of `expected` when the percentage is set and both are
// usable, else the absolute floor.
[[nodiscard]] double hashrate_floor_ghs(const config::MiningConfig& mining, double expected);

// One health condition: counts ticks while it holds, alerts once per
// uninterrupted run of it and never twice within the cooldown.
struct HealthCondition {
    std::uint32_t ticks = 0;
    bool alerted = false;
    std::optional<std::uint64_t> last_alert_s{};

    // True when this tick raises the alert.
    bool step(bool holds, std::uint64_t now_s);
    // A tick that can say nothing of the condition (the boards are off on
    // purpose): the count starts again, and an alert raised stays raised,
    // neither cleared nor raised anew.
    void hold() { ticks = 0; }
};

// One tick's view for the checks.
struct HealthView {
    std::uint64_t now_s = 0;
    double hashrate_ghs = 0.0;
    std::string_view pool_status;
    // The pool the disconnect alert names.
    std::string_view pool_url;
    const std::vector<brovand_api::ChainState>* chains = nullptr;
    double floor_ghs = 0.0;
    bool mining_ready = false;
    // The boards are off on purpose: a curtailment sleep, or a protective
    // stop that has its own alert. Their zero hashrate is not a fault, and
    // says nothing of a fault raised before.
    bool held_off = false;
};

class MiningHealthMonitor {
public:
    // The alerts this tick raises, in the order pool, zero, boards, degraded.
    [[nodiscard]] std::vector<AlertEvent> tick(const HealthView& view);
    // The degraded latch the recovery ladder reads.
    [[nodiscard]] bool degraded() const { return m_degraded.alerted; }
    // The conditions that stopped holding since the last call (their alerts
    // clear).
    [[nodiscard]] std::vector<AlertKey> take_cleared() { return std::exchange(m_cleared, {}); }

private:
    bool m_hashing_seen = false;
    bool m_floor_reached = false;
    bool m_pool_seen_healthy = false;
    HealthCondition m_pool_lost;
    HealthCondition m_zero;
    HealthCondition m_degraded;
    std::map<std::uint8_t, HealthCondition> m_boards;
    std::vector<AlertKey> m_cleared;
};

// Wall energy in watt-seconds from the gaps between ticks, each capped.
class EnergyMeter {
public:
    explicit EnergyMeter(brovand_common::clock::Instant start) : m_previous(start) {}
    void tick(brovand_common::clock::Instant now, const PowerReading& power);
    [[nodiscard]] double kwh() const { return m_watt_seconds / 3'600'000.0; }

private:
    double m_watt_seconds = 0.0;
    brovand_common::clock::Instant m_previous;
};

// The fans as published: PWM from register 0x10 (low 7 bits, at most 100),
// the highest tachometer reading x 60, every fan at that PWM. All zero
// without a controller.
[[nodiscard]] brovand_api::FanState read_fan_state(const brovand_hal::fan::FanController* fans);

// The "stats" live message (compact JSON, keys in their fixed order).
[[nodiscard]] std::string stats_message(const brovand_api::MinerState& state, const PowerReading& power,
                                        std::uint64_t now_unix_s, std::uint64_t uptime_s, double energy_kwh);

struct RuntimeHealthInputs {
    brovand_common::clock::Instant started;
    std::shared_ptr<brovand_common::clock::Clock> clock;
    brovand_common::fs::Root root;
    std::string ladder_path;
    RecoveryLadder::RestartFn restart;
    bool am1_s9 = false;
    bool mining_ready = false;
    const brovand_asic::drivers::ChipSpec* chip_spec = nullptr;
    config::MiningConfig mining;
    // The configured pool, named by the disconnect alert when the runtime
    // state holds none.
    std::string pool_url;
    brovand_common::sync::watch::Sender<brovand_api::MinerState> runtime;
    PowerReadingReceiver power;
    brovand_common::sync::broadcast::Sender<std::string> stats;
    std::optional<AlertSender> alerts;
    std::shared_ptr<std::atomic<bool>> curtailed;
    // The curtailment's phase: a wake keeps the curtailed flag until it
    // completed, and one that never does is boards off against the
    // operator's wish.
    std::shared_ptr<brovand_thermal::SleepStateCell> sleep;
    std::shared_ptr<brovand_hal::fan::FanController> fans;
};

// Ticks every second (first at once, missed ticks back to back) until the
// token; logs "State publisher stopping" at the end.
[[nodiscard]] brovand_common::runtime::Task<void> runtime_health_task(brovand_common::sync::CancellationToken shutdown,
                                                                      RuntimeHealthInputs inputs);

}  // namespace brovand::daemon
