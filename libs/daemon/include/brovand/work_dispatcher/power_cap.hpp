#pragma once
// The wall-power cap: every 5 seconds the estimated wall power is compared
// with the configured cap. Above it, every chain goes down at once to what
// fits (power_cap_tick), or the hungriest chain that can still go lower
// loses 25 to 50 MHz through its power-cap ceiling; at or below 90 % of the
// cap for three ticks running, a chain's power-cap ceiling is lifted, as far
// as the cap allows. The ceilings combine with every other limiter's.

#include <brovand/work_dispatcher/dispatch_chain.hpp>
#include <brovand/work_dispatcher/frequency.hpp>
#include <brovand/work_dispatcher/wall_power.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace brovand_asic::drivers {
class AsicDriver;
}

namespace brovand::work_dispatcher {

// Ticks at or below RECOVERY_FRACTION of the cap before a ceiling is lifted.
inline constexpr std::uint8_t POWER_CAP_RECOVERY_TICKS = 3;
inline constexpr double POWER_CAP_RECOVERY_FRACTION = 0.9;
// Bounds of one reduction.
inline constexpr std::uint16_t POWER_CAP_MIN_STEP_MHZ = 25;
inline constexpr std::uint16_t POWER_CAP_MAX_STEP_MHZ = 50;

// The cap's state across ticks.
struct PowerCapState {
    explicit PowerCapState(std::size_t chains) : recovery(chains, 0) {}

    // Per chain position: consecutive ticks at or below 90 % of the cap while
    // the chain holds a power-cap ceiling; saturating.
    std::vector<std::uint8_t> recovery;
    // The last tick's estimate.
    std::optional<WallPowerEstimate> last_estimate;
    double last_wall_watts = 0.0;
    // The cap the WARN of the current stretch over it named; none while the
    // estimate is under it. A unit held at its floor above a target stays
    // over it for good: one line, not one every tick.
    std::optional<std::uint32_t> over_told;
    // How far a wall meter reads over the model (at least 1), taken on the
    // last tick whose chips had work; none without a fresh reading.
    std::optional<double> meter_ratio;
};

// One reduction: chain position, the step and the frequencies around it.
struct PowerThrottle {
    std::size_t position = 0;
    std::uint16_t from_mhz = 0;
    std::uint16_t to_mhz = 0;
    std::uint16_t step_mhz = 0;
    double chain_power_w = 0.0;
    friend bool operator==(const PowerThrottle&, const PowerThrottle&) = default;
};

enum class PowerCapAction : std::uint8_t {
    // No cap, curtailed, or no chip driver for a needed step.
    Idle,
    // Above the cap: a chain was throttled.
    Throttled,
    // Above the cap, but no chain can go lower.
    AtFloor,
    // Between 90 % and 100 % of the cap (or a wall estimate that is not a number).
    Hold,
    // At or below 90 %: recovery counted (and maybe ceilings lifted).
    Recovery,
};

struct PowerCapOutcome {
    PowerCapAction action = PowerCapAction::Idle;
    std::optional<PowerThrottle> throttle;
    // Over the cap, every chain above the common ceiling is lowered to it at
    // once (power_cap_tick).
    std::vector<PowerThrottle> at_once;
    // Chain positions whose power-cap ceiling was lifted this tick.
    std::vector<std::size_t> lifted;
    // Chain positions whose power-cap ceiling recovery raised, as far as the
    // cap allows, without lifting it (power_cap_tick).
    std::vector<std::size_t> raised;
};

struct PowerCapContext {
    std::optional<std::uint32_t> cap_watts;
    // None: nothing is throttled or lifted.
    const brovand_asic::drivers::AsicDriver* driver = nullptr;
    FrequencyTables& tables;
    // Every chain of the board, in chain order.
    std::span<DispatchChain> chains;
};

// The reduction the throttle step would make: among the active chains with a
// positive estimated power (`chain_power_w`, one per active chain in chain
// order) and room above the family floor, the hungriest (the first of equal
// maxima). None when no chain can go lower.
[[nodiscard]] std::optional<PowerThrottle> choose_throttle(const FrequencyTables& tables,
                                                           std::span<const DispatchChain> chains,
                                                           std::span<const double> chain_power_w, double wall_watts,
                                                           std::uint32_t cap_watts);

// The decision and its ceiling changes for one estimate. Idle without a cap.
PowerCapOutcome power_cap_apply(PowerCapState& state, PowerCapContext& ctx, double wall_watts,
                                std::span<const double> chain_power_w);

// What the estimate of a tick reads besides the chains.
struct PowerCapEstimateInputs {
    std::uint16_t chip_id = 0;
    double psu_efficiency = 0.0;
    const brovand_autotuner::power_budget::SharedPowerCalibration& calibration;
    // The 5-second hashrate in GH/s.
    double hashrate_5s_ghs = 0.0;
    const RuntimeReading& runtime;
    const brovand_common::clock::Clock& clock;
    // A fresh wall-meter reading, W: the cap is for what the meter measures,
    // so the tick scales the model up to a reading over it before it decides.
    std::optional<double> metered_wall_watts = std::nullopt;
    // Every estimate of the model is multiplied by this (the meter's ratio).
    double meter_scale = 1.0;
};

// The cap in force: the configured cap, lowered to the power target while
// one is set (0: none); a target alone is a cap of its own.
[[nodiscard]] std::optional<std::uint32_t> effective_power_cap(std::optional<std::uint32_t> configured,
                                                               std::uint32_t target_watts);

// One power-cap tick: idle while curtailed; without a cap in force every
// power-cap ceiling still held is lifted; otherwise the wall-power estimate,
// kept in `state`, then the decision of power_cap_apply, with two changes
// that keep a cap chosen for a circuit's breaker from being overshot:
// - The chips come up at full frequency after every start and thermal
//   restart, which can be far above the cap, and a cap or target can be
//   lowered a long way at once; one 25-50 MHz step per tick would leave the
//   unit over it for minutes. So an estimate over the cap lowers every
//   active chain above the highest common frequency whose estimate fits the
//   cap to it at once (each chain at least at its family floor); the step
//   is taken only when that lowers nothing.
// - Recovery lifts a chain's ceiling whole only when the estimate with the
//   chain back at what it would run without the cap still fits the cap;
//   otherwise it raises the ceiling as far as the cap allows.
PowerCapOutcome power_cap_tick(PowerCapState& state, PowerCapContext& ctx, bool curtailment,
                               const PowerCapEstimateInputs& inputs);

// The least the cap can bring the unit down to: the estimate with every chip
// of the active chains at most at its chain's frequency floor (a chip already
// below it stays where it is), and the lowest of those floors.
struct PowerCapFloor {
    double wall_watts = 0.0;
    std::uint16_t frequency_mhz = 0;
};
[[nodiscard]] PowerCapFloor power_cap_floor(std::span<const DispatchChain> chains,
                                            std::span<const std::vector<std::uint16_t>> applied,
                                            const PowerCapEstimateInputs& inputs);

// Whether any of the first `chains` positions holds a power-cap ceiling.
[[nodiscard]] bool power_cap_ceiling_held(const FrequencyTables& tables, std::size_t chains);

// The common ceiling: the highest frequency that brings the estimate with
// every chip at most at max(it, its chain's floor) to the cap or under; the
// lowest floor when even the floors exceed it.
[[nodiscard]] std::uint16_t power_cap_common_ceiling(std::span<const DispatchChain> chains,
                                                     std::span<const std::vector<std::uint16_t>> applied,
                                                     const PowerCapEstimateInputs& inputs, std::uint32_t cap_watts);

}  // namespace brovand::work_dispatcher
