#pragma once
// Which tuning tasks the mining run starts, and with what: three
// observe-only shadow loops behind environment switches, the opt-in gate
// for frequency autotuning on dsPIC (am2) boards, the bad-chip supervisor,
// and the autotuner with its SKU-aware frequency ceiling, frequency band,
// target mode, capability profile and voltage-optimisation limits.

#include <brovand/config/config.hpp>
#include <brovand/modes/default/context.hpp>
#include <brovand/modes/default/dispatcher_wiring.hpp>
#include <brovand/modes/default/hashboard_sku.hpp>
#include <brovand/modes/default/runtime_seed.hpp>
#include <brovand/modes/default/tasks/runtime_tasks.hpp>

#include <brovand_asic/pic_type.hpp>
#include <brovand_autotuner/config/autotune_mode.hpp>
#include <brovand_autotuner/config/autotuner_config.hpp>
#include <brovand_autotuner/config/presets.hpp>
#include <brovand_common/runtime.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand::daemon {

inline constexpr std::string_view DPS_GOVERNOR_SHADOW_ENV = "BROVA_DPS_GOVERNOR_SHADOW";
inline constexpr std::string_view TUNER_DRIVER_SHADOW_ENV = "BROVA_TUNER_DRIVER_SHADOW";
inline constexpr std::string_view VNISH_PHASE_SHADOW_ENV = "BROVA_VNISH_PHASE_SHADOW";
inline constexpr std::string_view AM2_FREQUENCY_AUTOTUNE_ENV = "BROVA_AM2_FREQUENCY_AUTOTUNE";

// The lowest frequency the am2 frequency-only autotuner may search.
inline constexpr std::uint16_t AM2_BAND_FLOOR_MHZ = 245;
// The seed voltage of the tuner driver shadow when none is configured.
inline constexpr std::uint16_t SHADOW_SEED_VOLTAGE_MV = 13700;

// A switch of these tuning steps: set and, trimmed and lower-cased, "1",
// "on", "yes" or "true".
[[nodiscard]] bool tuning_switch(std::string_view name);

// 0x1387 S9; 0x1396 and 0x1397 S17Family; 0x1368 and 0x1370 S21Family;
// every other id S19Family.
[[nodiscard]] ThermalProfile thermal_profile_for_chip(std::uint16_t chip_id);

// The hash-board SKU class and its frequency ceiling.
enum class SkuClass : std::uint8_t { Standard, MidBand, HighBin };
// "Standard", "MidBand", "HighBin".
[[nodiscard]] std::string_view debug_name(SkuClass sku_class);
[[nodiscard]] SkuClass sku_class_of(std::string_view label);
// 545 MHz for Standard, 597 MHz for MidBand and HighBin.
[[nodiscard]] std::uint16_t sku_ceiling_mhz(SkuClass sku_class);

struct FrequencyBand {
    std::uint16_t min_mhz = 0;
    std::uint16_t max_mhz = 0;
    friend bool operator==(const FrequencyBand&, const FrequencyBand&) = default;
};
// The am2 band: the floor raised to 245 MHz, the top lowered to the
// ceiling; an inverted result becomes 245 MHz to the ceiling.
[[nodiscard]] FrequencyBand clamp_am2_band(FrequencyBand configured, std::uint16_t ceiling_mhz);

// The tuner driver shadow's mode and seeds: the configured mode, except a
// Manual mode at 0 MHz and 0 mV, which becomes Manual at the seeds with the
// 400..800 MHz bounds. Seeds: mining.frequency_mhz, mining.voltage_mv (13700
// when 0).
[[nodiscard]] TunerDriverInputs tuner_driver_inputs(const brovand_autotuner::config::AutotuneMode& mode,
                                                    std::uint16_t frequency_mhz, std::uint16_t voltage_mv);

// The hashrate target when it is above 0.
[[nodiscard]] std::optional<double> configured_hashrate_target(double target_ths);

// The am2 frequency-autotune opt-in: [autotuner] am2_frequency_autotune,
// else BROVA_AM2_FREQUENCY_AUTOTUNE.
[[nodiscard]] bool am2_frequency_opt_in(const brovand_autotuner::config::AutoTunerConfig& section);

// The chip driver's name of `chip_id`, or "0x" and four upper-case hex
// digits when none is registered.
[[nodiscard]] std::string chip_name_for(std::uint16_t chip_id);

// What the autotuner is started with, after the adjustments of its start.
struct AutotunerStartConfig {
    brovand_autotuner::config::AutoTunerConfig config;
    brovand_autotuner::config::CapabilityProfile capability_profile;
};

// Steps 6.1 to 6.5: on dsPIC boards the SKU ceiling (BROVA_AM2_SKU_AWARE_CEILING
// with `sku_label`), the clamped band with voltage and DVFS off; the target
// mode from the operating mode; the capability profile (DVFS off where it
// is not supported); voltage optimisation only on BM1387/PIC16. Logs each
// adjustment.
[[nodiscard]] AutotunerStartConfig adjust_autotuner_config(const brovand_autotuner::config::AutoTunerConfig& section,
                                                           std::uint16_t chip_id, brovand_asic::PicType kind,
                                                           std::string_view operating_mode,
                                                           const std::optional<std::string>& sku_label);

// What the tuning start-up gets from the steps before it.
struct TuningInputs {
    brovand_asic::PicType kind = brovand_asic::PicType::Pic16F1704;
    ChainRunFlags flags;
    // Present when the autotuner is enabled (the dispatcher feeds it).
    std::optional<ChipStatsReceiver> chip_stats;
    ChainSkuMap skus;
    std::vector<FpgaChainSlot> chains;
    // The dispatcher's command queue (the autotuner steers chips through it).
    std::optional<brovand_common::sync::mpsc::Sender<brovand_api_types::dispatcher::DispatcherCommand>> commands;
    // The dispatcher's per-chain board temperatures and stamps, their time
    // base, and the die temperature the thermal task writes.
    std::vector<SharedCell32> board_temperature_cells;
    std::vector<SharedCell32> board_temperature_times;
    SharedCell32 die_temperature;
    brovand_common::clock::Instant daemon_start{};
    std::shared_ptr<brovand_autotuner::power_budget::SharedPowerCalibration> calibration;
    // The autotuner's channels, as the start-up inventory created them.
    std::optional<brovand_common::sync::watch::Sender<brovand_autotuner::telemetry::AutotunerStatus>> status;
    std::optional<AutotunerStatusReceiver> status_rx;
    std::optional<brovand_common::sync::watch::Sender<std::optional<brovand_autotuner::power_budget::EfficiencySnapshot>>>
        efficiency;
    std::optional<brovand_common::sync::watch::Sender<brovand_autotuner::telemetry::ChipHealthSnapshot>> chip_health;
    std::optional<brovand_common::sync::watch::Sender<brovand_autotuner::telemetry::CharacterizationTelemetry>>
        characterization;
    // The pool-state task's shares-per-energy record.
    std::optional<brovand_common::sync::watch::Receiver<std::optional<brovand_api::ShareEfficiency>>> share_efficiency{};
    std::optional<brovand_autotuner::LiveTunerCommandReceiver> live_commands;
};

struct TuningStart {
    bool dps_governor = false;
    bool tuner_driver = false;
    bool hashrate_target = false;
    bool bad_chip_supervisor = false;
    bool autotuner = false;
};

// The whole step, spawning what it starts into the run's scope.
[[nodiscard]] TuningStart start_tuning(DaemonContext& ctx, const brovand_common::runtime::Executor& executor,
                                       const RunState& run, TuningInputs inputs);

}  // namespace brovand::daemon
