#pragma once
// The dispatcher's wall-power estimate: the chip family's power model over
// the active chains' voltages and applied per-chip frequencies, board
// temperatures, fan load and hashrate, scaled by the calibration multiplier.

#include <brovand/work_dispatcher/dispatch_chain.hpp>

#include <brovand_autotuner/power_budget.hpp>

#include <cstdint>
#include <span>
#include <vector>

namespace brovand_common::clock {
class Clock;
}

namespace brovand::work_dispatcher {

// What the estimate reads of the runtime state, copied under its read lock.
struct RuntimeReading {
    // Per chain position; a missing entry counts as 0.0 °C.
    std::vector<float> chain_temps_c;
    std::uint8_t fan_pwm_pct = 0;
    std::uint32_t fan_rpm = 0;
    std::uint64_t accepted_shares = 0;
    std::uint64_t rejected_shares = 0;
};

struct WallPowerEstimate {
    brovand_autotuner::power_budget::PowerEstimate estimate;
    std::uint64_t accepted_shares = 0;
    std::uint64_t rejected_shares = 0;
};

// Voltage a chain enters the model with when none is set.
inline constexpr double DEFAULT_CHAIN_VOLTAGE_V = 9.1;

// The model inputs of the active chains in chain order: voltage (9.1 V when
// unset) and the applied per-chip list, or chip_count copies of the chain
// frequency when there is none for the position.
[[nodiscard]] std::vector<brovand_autotuner::power_budget::ChainPowerInput> wall_power_inputs(
    std::span<const DispatchChain> chains, std::span<const std::vector<std::uint16_t>> applied);

// Cannot fail.
[[nodiscard]] WallPowerEstimate estimate_wall_power(
    std::uint16_t chip_id, double psu_efficiency, const brovand_autotuner::power_budget::SharedPowerCalibration& calibration,
    std::span<const DispatchChain> chains, std::span<const std::vector<std::uint16_t>> applied, double hashrate_ths,
    const RuntimeReading& runtime, const brovand_common::clock::Clock& clock);

}  // namespace brovand::work_dispatcher
