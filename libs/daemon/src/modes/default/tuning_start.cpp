#include <brovand/modes/default/tuning_start.hpp>

#include <brovand/modes/default/board_model.hpp>
#include <brovand/modes/default/startup_inventory.hpp>
#include <brovand/runtime/hardware_info.hpp>
#include <brovand_asic/drivers/registry.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace brovand::daemon {

namespace blog = brovand_common::log;
namespace bsync = brovand_common::sync;
namespace atc = brovand_autotuner::config;
using brovand_asic::PicType;

namespace {

constexpr std::string_view TARGET = "brovand::daemon";

std::string_view target_mode_text(atc::TargetMode mode) {
    switch (mode) {
        case atc::TargetMode::Hashrate:
            return "Hashrate";
        case atc::TargetMode::Power:
            return "Power";
        case atc::TargetMode::Efficiency:
            return "Efficiency";
        case atc::TargetMode::HashrateTarget:
            return "HashrateTarget";
        case atc::TargetMode::EfficiencyJth:
            return "EfficiencyJTH";
    }
    return "Efficiency";
}

using brovand_common::hex4;

std::string percent_text(double v) { return brovand_common::text::display_f64(v) + "%"; }

}  // namespace

bool tuning_switch(std::string_view name) {
    const std::optional<std::string> value = brovand_common::env::var(name);
    return value && atc::is_truthy(*value);
}

ThermalProfile thermal_profile_for_chip(std::uint16_t chip_id) {
    switch (chip_id) {
        case 0x1387:
            return ThermalProfile::S9;
        case 0x1396:
        case 0x1397:
            return ThermalProfile::S17Family;
        case 0x1368:
        case 0x1370:
            return ThermalProfile::S21Family;
        default:
            return ThermalProfile::S19Family;
    }
}

std::string_view debug_name(SkuClass sku_class) {
    switch (sku_class) {
        case SkuClass::Standard:
            return "Standard";
        case SkuClass::MidBand:
            return "MidBand";
        case SkuClass::HighBin:
            return "HighBin";
    }
    return "Standard";
}

SkuClass sku_class_of(std::string_view label) {
    switch (atc::hashboard_sku_class(label)) {
        case 1:
            return SkuClass::MidBand;
        case 2:
            return SkuClass::HighBin;
        default:
            return SkuClass::Standard;
    }
}

std::uint16_t sku_ceiling_mhz(SkuClass sku_class) { return sku_class == SkuClass::Standard ? 545 : 597; }

FrequencyBand clamp_am2_band(FrequencyBand configured, std::uint16_t ceiling_mhz) {
    FrequencyBand band{std::max(configured.min_mhz, AM2_BAND_FLOOR_MHZ), std::min(configured.max_mhz, ceiling_mhz)};
    if (band.min_mhz > band.max_mhz) band = FrequencyBand{AM2_BAND_FLOOR_MHZ, ceiling_mhz};
    return band;
}

TunerDriverInputs tuner_driver_inputs(const atc::AutotuneMode& mode, std::uint16_t frequency_mhz,
                                      std::uint16_t voltage_mv) {
    TunerDriverInputs inputs;
    inputs.mode = mode;
    inputs.seed_freq_mhz = frequency_mhz;
    inputs.seed_voltage_mv = voltage_mv == 0 ? SHADOW_SEED_VOLTAGE_MV : voltage_mv;
    inputs.freq_min_mhz = atc::AUTOTUNE_FREQ_MIN_MHZ;
    inputs.freq_max_mhz = atc::AUTOTUNE_FREQ_MAX_MHZ;
    if (const auto* manual = std::get_if<atc::autotune_mode::Manual>(&mode);
        manual != nullptr && manual->freq_mhz == 0 && manual->voltage_mv == 0) {
        atc::autotune_mode::Manual seeded;
        seeded.freq_mhz = inputs.seed_freq_mhz;
        seeded.voltage_mv = inputs.seed_voltage_mv;
        seeded.freq_min_mhz = atc::AUTOTUNE_FREQ_MIN_MHZ;
        seeded.freq_max_mhz = atc::AUTOTUNE_FREQ_MAX_MHZ;
        inputs.mode = atc::AutotuneMode(seeded);
    }
    return inputs;
}

std::optional<double> configured_hashrate_target(double target_ths) {
    if (target_ths > 0.0) return target_ths;
    return std::nullopt;
}

bool am2_frequency_opt_in(const atc::AutoTunerConfig& section) {
    return section.am2_frequency_autotune || tuning_switch(AM2_FREQUENCY_AUTOTUNE_ENV);
}

std::string chip_name_for(std::uint16_t chip_id) {
    const brovand_asic::drivers::DriverRegistry registry = brovand_asic::drivers::build_driver_registry();
    if (auto driver = registry.get(chip_id)) return std::string(driver->name());
    return hex4(chip_id);
}

AutotunerStartConfig adjust_autotuner_config(const atc::AutoTunerConfig& section, std::uint16_t chip_id,
                                             PicType kind, std::string_view operating_mode,
                                             const std::optional<std::string>& sku_label) {
    AutotunerStartConfig out;
    atc::AutoTunerConfig& cfg = out.config;
    cfg = section;

    if (kind == PicType::DsPic33EP) {
        SkuClass sku_class = SkuClass::Standard;
        if (sku_aware_ceiling_enabled()) {
            if (sku_label) sku_class = sku_class_of(*sku_label);
            BROVAND_INFO(TARGET,
                         "PERF-004: SKU-aware ceiling opted in (BROVA_AM2_SKU_AWARE_CEILING=1) — classified live "
                         "hashboard SKU",
                         blog::text("sku_label", sku_label.value_or("<none>")),
                         blog::text("class", debug_name(sku_class)),
                         blog::field("ceiling_mhz", sku_ceiling_mhz(sku_class)));
        }
        const std::uint16_t ceiling = sku_ceiling_mhz(sku_class);
        const FrequencyBand band = clamp_am2_band({cfg.min_freq_mhz, cfg.max_freq_mhz}, ceiling);
        cfg.min_freq_mhz = band.min_mhz;
        cfg.max_freq_mhz = band.max_mhz;
        cfg.voltage_optimization = false;
        cfg.dvfs_enabled = false;
        BROVAND_INFO(TARGET,
                     "am2/BM1362 FREQUENCY-ONLY autotuner opted in: voltage/DVFS HARD-pinned off, frequency search "
                     "clamped to the SKU-class band (Standard=545). Voltage co-opt is a separate later wave.",
                     blog::text("chip_id", hex4(chip_id)), blog::text("sku_class", debug_name(sku_class)),
                     blog::text("freq_band", fmt::format("{}-{} MHz", band.min_mhz, band.max_mhz)),
                     blog::field("voltage_optimization", cfg.voltage_optimization),
                     blog::field("dvfs_enabled", cfg.dvfs_enabled));
    }

    if (cfg.target_mode == atc::TargetMode::Efficiency) {
        const atc::TargetMode adjusted = atc::profile_operating_mode(operating_mode);
        if (adjusted != cfg.target_mode) {
            BROVAND_INFO(TARGET,
                         "Autotuner target_mode adjusted by operating-mode default (W1.3 — Heater/Mining → Efficiency, "
                         "Hacker → Hashrate)",
                         blog::text("operating_mode", operating_mode), blog::text("old", target_mode_text(cfg.target_mode)),
                         blog::text("new", target_mode_text(adjusted)));
            cfg.target_mode = adjusted;
        }
    }

    const std::optional<std::string> opt_in = brovand_common::env::var(VOLTAGE_AUTOTUNE_ENV);
    std::optional<std::string_view> opt_in_view;
    if (opt_in) opt_in_view = *opt_in;
    out.capability_profile =
        atc::capability_profile_with_voltage_autotune(chip_id, controller_family(kind), opt_in_view);
    if (cfg.dvfs_enabled && !out.capability_profile.dvfs_runtime_supported) {
        BROVAND_WARN(TARGET,
                     "Autotuner DVFS requested but this family/controller path does not support live DVFS yet — "
                     "disabling it for truthful behavior",
                     blog::text("capability_profile", out.capability_profile.profile_key));
        cfg.dvfs_enabled = false;
    }
    if (cfg.voltage_optimization && !(kind == PicType::Pic16F1704 && chip_id == 0x1387)) {
        BROVAND_WARN(TARGET,
                     "Autotuner runtime voltage optimization is currently limited to BM1387/PIC16 until other "
                     "controller paths have a proven live-safe implementation",
                     blog::text("chip_id", hex4(chip_id)),
                     blog::text("pic_type", brovand_asic::debug_name(kind)));
        cfg.voltage_optimization = false;
    }
    return out;
}

namespace {

// The chains the autotuner tunes: the alive ones, as bring-up left them.
std::vector<brovand_autotuner::tuner::TuningChainInfo> tuning_chains(const std::vector<FpgaChainSlot>& slots,
                                                                     std::uint16_t chip_id) {
    std::vector<brovand_autotuner::tuner::TuningChainInfo> chains;
    for (const FpgaChainSlot& slot : slots) {
        if (!slot.alive) continue;
        brovand_autotuner::tuner::TuningChainInfo info;
        info.chain_id = slot.chain_id;
        info.chip_count = slot.chip_count;
        info.voltage_mv = slot.voltage_mv;
        info.chip_id = slot.chip_id != 0 ? slot.chip_id : chip_id;
        chains.push_back(std::move(info));
    }
    return chains;
}

}  // namespace

TuningStart start_tuning(DaemonContext& ctx, const brovand_common::runtime::Executor& executor, const RunState& run,
                         TuningInputs inputs) {
    TuningStart out;
    const config::BrovandConfig& config = ctx.config;
    brovand_common::runtime::TaskScope& scope = ctx.tasks(executor);
    const std::uint16_t chip_id = configured_chip_id(config.mining.model).value_or(ctx.chip_id);
    brovand_common::clock::Clock* clock = ctx.seams.clock.get();

    // 1. DPS governor shadow.
    if (tuning_switch(DPS_GOVERNOR_SHADOW_ENV) && run.runtime_rx) {
        const ThermalProfile profile = thermal_profile_for_chip(chip_id);
        BROVAND_INFO(TARGET,
                     "DPS-governor OBSERVE-ONLY shadow ENABLED — DpsActions are LOGGED only, NEVER actuated (no "
                     "freq/power/fan/PSU command). Stage-B (DPS actually drives) is separately soak + operator gated.",
                     blog::text("chip_id", hex4(chip_id)), blog::text("thermal_profile", debug_name(profile)),
                     blog::field("configured_power_target_watts", config.power.target_watts),
                     blog::text("env_flag", DPS_GOVERNOR_SHADOW_ENV));
        scope.spawn(dps_governor_task(ctx.mining_stop,
                                      DpsGovernorInputs{.runtime = *run.runtime_rx,
                                                        .autotuner = inputs.status_rx,
                                                        .chip_id = chip_id,
                                                        .thermal_profile = profile,
                                                        .configured_power_target_watts = config.power.target_watts,
                                                        .board_temperature_cells = inputs.board_temperature_cells,
                                                        .board_temperature_times = inputs.board_temperature_times,
                                                        .chip_temperature = inputs.die_temperature,
                                                        .daemon_start = inputs.daemon_start,
                                                        .clock = clock}));
        out.dps_governor = true;
    }

    // 2. Tuner driver shadow.
    if (tuning_switch(TUNER_DRIVER_SHADOW_ENV)) {
        TunerDriverInputs driver =
            tuner_driver_inputs(config.autotune.mode, config.mining.frequency_mhz, config.mining.voltage_mv);
        driver.chip_id = chip_id;
        driver.runtime = run.runtime_rx;
        driver.clock = clock;
        BROVAND_INFO(TARGET,
                     "TunerDriver OBSERVE-ONLY shadow ENABLED — TunerOutcomes are LOGGED only, NEVER actuated (no "
                     "freq/voltage/power/fan/PSU command). The live AutoTuner path is separate + operator-gated.",
                     blog::text("chip_id", hex4(chip_id)),
                     blog::text("tuner_mode", atc::debug(driver.mode)),
                     blog::field("seed_freq_mhz", driver.seed_freq_mhz),
                     blog::field("seed_voltage_mv", driver.seed_voltage_mv),
                     blog::text("env_flag", TUNER_DRIVER_SHADOW_ENV));
        scope.spawn(tuner_driver_task(ctx.mining_stop, std::move(driver)));
        out.tuner_driver = true;
    }

    // 3. Phase-adapter shadow.
    if (tuning_switch(VNISH_PHASE_SHADOW_ENV) && run.runtime_rx) {
        const std::optional<double> target = configured_hashrate_target(config.autotuner.target_hashrate_ths);
        BROVAND_INFO(TARGET,
                     "VnishPhaseAdapter OBSERVE-ONLY shadow ENABLED — VnishTuneActions are LOGGED only, NEVER "
                     "actuated (no freq/voltage/power/fan/PSU command). The Stage-B flip (FSM actually drives) is its "
                     "own [autotune.vnish_phase].enabled gate, separate + operator-gated.",
                     blog::text("chip_id", hex4(chip_id)), blog::debug("configured_target_ths", target),
                     blog::text("env_flag", VNISH_PHASE_SHADOW_ENV));
        scope.spawn(hashrate_target_task(ctx.mining_stop, *run.runtime_rx, target, clock));
        out.hashrate_target = true;
    }

    // 4. Frequency-autotune gate on dsPIC boards.
    std::optional<ChipStatsReceiver> chip_stats = std::move(inputs.chip_stats);
    if (inputs.kind == PicType::DsPic33EP && chip_stats && !am2_frequency_opt_in(config.autotuner)) {
        BROVAND_INFO(TARGET,
                     "am2/BM1362 frequency-only autotuner is DISABLED by default. Set [autotuner] "
                     "am2_frequency_autotune = true (or BROVA_AM2_FREQUENCY_AUTOTUNE=1) to opt in to FREQUENCY-ONLY "
                     "DEZI tuning (no live voltage write on am2 this wave).",
                     blog::text("chip_id", hex4(chip_id)));
        chip_stats.reset();
    }
    if (!chip_stats || !inputs.commands || !run.runtime_rx) return out;

    // 5. Bad-chip supervisor, between the dispatcher and the autotuner.
    if (config.autotune.bad_chip.enabled) {
        auto [forward_tx, forward_rx] =
            bsync::mpsc::channel<brovand_autotuner::chip_stats::ChipStatsSnapshot>(BAD_CHIP_FORWARD_CAPACITY);
        BROVAND_INFO(TARGET,
                     "W24-BC-1: bad-chip supervisor ENABLED (telemetry-first — actions are LOGGED only this pass, NOT "
                     "actuated; per-chip downclock / blacklist / board-reset / halt actuation is Wave-H "
                     "operator-gated)",
                     blog::field("chains", inputs.chains.size()));
        std::map<std::uint8_t, std::uint16_t> chain_chip_ids;
        for (const FpgaChainSlot& slot : inputs.chains) {
            chain_chip_ids[slot.chain_id] = slot.chip_id != 0 ? slot.chip_id : chip_id;
        }
        brovand_autotuner::bad_chip::BadChipSupervisor supervisor(bad_chip_settings(config.autotune.bad_chip),
                                                                 std::move(chain_chip_ids),
                                                                 config.mining.frequency_mhz);
        scope.spawn(bad_chip_supervisor_task(ctx.mining_stop, std::move(supervisor), std::move(*chip_stats),
                                             std::move(forward_tx)));
        chip_stats.emplace(std::move(forward_rx));
        out.bad_chip_supervisor = true;
    }

    // 6. The autotuner.
    std::optional<std::string> sku_label;
    if (inputs.kind == PicType::DsPic33EP && sku_aware_ceiling_enabled()) {
        sku_label = runtime::hardware_info::read_hashboard_type(ctx.seams.hw.root);
    }
    AutotunerStartConfig start =
        adjust_autotuner_config(config.autotuner, chip_id, inputs.kind, config.mode.active, sku_label);
    const atc::AutoTunerConfig& cfg = start.config;
    BROVAND_INFO(TARGET, "Auto-tuner enabled: DEZI per-chip frequency characterization with thermal refinement.",
                 blog::field("enabled", cfg.enabled), blog::text("target_mode", target_mode_text(cfg.target_mode)),
                 blog::field("measurement_s", cfg.measurement_window_s),
                 blog::text("error_threshold", percent_text(cfg.error_threshold_pct)),
                 blog::text("safety_margin", percent_text(cfg.safety_margin_pct)),
                 blog::text("freq_range", fmt::format("{}-{} MHz", cfg.min_freq_mhz, cfg.max_freq_mhz)));
    scope.spawn(autotuner_task(ctx.mining_stop,
                               AutotunerTaskInputs{.config = std::move(start.config),
                                                   .seed_freq_mhz = config.mining.frequency_mhz,
                                                   .chip_name = chip_name_for(chip_id),
                                                   .pic_type = inputs.kind,
                                                   .skus = std::move(inputs.skus),
                                                   .calibration = inputs.calibration,
                                                   .status = std::move(inputs.status),
                                                   .efficiency = std::move(inputs.efficiency),
                                                   .chip_health = std::move(inputs.chip_health),
                                                   .characterization = std::move(inputs.characterization),
                                                   .share_efficiency = std::move(inputs.share_efficiency),
                                                   .live_commands = std::move(inputs.live_commands),
                                                   .commands = std::move(*inputs.commands),
                                                   .chip_stats = std::move(*chip_stats),
                                                   .chains = tuning_chains(inputs.chains, chip_id),
                                                   .board_temperature_cells = inputs.board_temperature_cells,
                                                   .board_temperature_times = inputs.board_temperature_times,
                                                   .die_temperature = inputs.die_temperature,
                                                   .daemon_start = inputs.daemon_start,
                                                   .runtime = *run.runtime_rx,
                                                   .clock = ctx.seams.clock,
                                                   .root = ctx.seams.hw.root,
                                                   .run_full_tuning = {}}));
    out.autotuner = true;
    return out;
}

}  // namespace brovand::daemon
