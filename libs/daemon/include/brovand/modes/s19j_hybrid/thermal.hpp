#pragma once
// Thermal proof of a hybrid run: the hottest LM75A of the selected board
// (through its dsPIC) and the Zynq die, an optional cold-baseline offset for
// the die that can only raise it, and the supervisor step the run acts on.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <brovand/modes/supply_loss.hpp>
#include <brovand_asic/dspic/dspic.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/i2c/service.hpp>
#include <brovand_thermal/controller.hpp>

namespace brovand::s19j_hybrid_mining {

// Per-run thermal state, owned by the run and mutated only by its holder.
struct Am2ThermalSupervisor {
    // Where the die temperature and the clock of the bridge come from.
    brovand_common::fs::Root root;
    std::shared_ptr<brovand_hal::HwClock> clock;

    std::optional<brovand_hal::i2c::I2cServiceHandle> pic_service;
    std::uint8_t dspic_addr = 0;
    bool fw_version_known = false;
    std::uint8_t fw_version = 0;
    float hot_temp_c = 0.0F;
    float dangerous_temp_c = 0.0F;
    std::optional<brovand_hal::HwClock::Instant> last_good_at;
    // The figure the run acts on: the hottest board, raised by the die.
    float last_good_temp_c = std::numeric_limits<float>::quiet_NaN();
    // The reading that crossed the dangerous threshold, once one has; a trip
    // for any other cause (silent sensors, a lost supply) leaves it empty.
    std::optional<float> dangerous_trip_c;
    // Set when the fans were found stopped, which trips the run.
    bool fans_failed = false;
    // Each board's own hottest sensor at the last tick, without the die:
    // what that board's chain shows. A board that did not read has none
    // (the run may still bridge on last_good_temp_c).
    std::vector<std::pair<std::uint8_t, float>> board_temps_c;
    [[nodiscard]] std::optional<float> board_temp_c(std::uint8_t board) const;
    std::uint8_t consecutive_misses = 0;
    std::uint8_t fan_stall_count = 0;
    // Every board's controller this run powered (the selected one among
    // them); empty: the selected one alone.
    std::vector<std::uint8_t> powered_dspic_addrs;
    // Runtime ticks with neither a board reading nor a powered controller
    // answering.
    brovand::modes::SupplyLossWatch supply_watch;
    // The fans' duty from the hash-board reading while one proves the
    // boards' temperature (the default mode's controller over the [thermal]
    // limits, so never above fan_max_pwm); none leaves the fans alone.
    std::optional<brovand_thermal::ThermalController> fan_curve;
    // The fans' duty while no hash-board sensor answers (the profile's
    // maximum); 0 leaves the fans alone.
    std::uint8_t blind_fan_pwm = 0;
    // Passthrough only: the other firmware powers the boards and this run
    // reads no dsPIC, so the SoC die is the one guard it has. A run that
    // powers the boards itself never takes the die for a board reading.
    bool die_guards_passthrough = false;
    bool die_calibration_enabled = false;
    float max_abs_offset_c = 0.0F;
    float max_chip_spread_c = 0.0F;
    float baseline_max_reference_c = 0.0F;
    std::optional<std::vector<float>> die_offsets;
};

struct Am2TemperatureSample {
    // The hottest reading of every powered board that read.
    std::optional<float> board_c;
    // Each board that read, with its own hottest reading.
    std::vector<std::pair<std::uint8_t, float>> by_board;
    // Powered boards without a reading of their own.
    std::vector<std::uint8_t> silent_boards;
    std::optional<float> die_c;
};

struct DieCalibrationOutcome {
    enum class Kind : std::uint8_t {
        Disabled,
        Captured,
        RejectedNoSample,
        RejectedReferenceNonFinite,
        RejectedRawNonFinite,
        RejectedNotCold,
        RejectedOffsetTooLarge,
        RejectedImplausibleSpread,
    };
    Kind kind = Kind::Disabled;
    std::size_t chips = 0;
    float value_c = 0.0F;  // reference_c, worst_abs_c or spread_c
    float max_c = 0.0F;
    // "RejectedNotCold { reference_c: 36.0, max_c: 35.0 }".
    [[nodiscard]] std::string debug() const;
};

// The hottest LM75A inside -20..125 °C and the die inside 0..<125 °C.
[[nodiscard]] Am2TemperatureSample sample_am2_temperatures(const Am2ThermalSupervisor& supervisor);
// Captures the die offset once, from a cold board; every doubtful case
// leaves the run on the raw die value.
void calibrate_die_temperature(Am2ThermalSupervisor& supervisor);
// The temperature the run acts on; an error at the dangerous threshold or
// without thermal proof. Only the "runtime" stage bridges short gaps.
[[nodiscard]] brovand_common::Result<float> thermal_supervisor_sample(Am2ThermalSupervisor& supervisor,
                                                                      std::string_view stage);
// The same step with its I2C reads (the boards' sensors, the die, the
// controllers' heartbeats) on the blocking pool, in that order, and its
// judgement back on the caller's executor. The read works on copies of what
// it needs, so a stop that cancels the wait leaves it nothing freed to touch;
// `supervisor` must outlive the wait.
[[nodiscard]] brovand_common::runtime::Task<brovand_common::Result<float>> thermal_supervisor_sample_async(
    Am2ThermalSupervisor* supervisor, std::string stage);
// (hottest LM75 in 5..110 °C, NaN when none; number of such sensors).
[[nodiscard]] std::pair<double, std::uint8_t> read_board_temps_max(const brovand_asic::dspic::DspicHandle& handle);

}  // namespace brovand::s19j_hybrid_mining
