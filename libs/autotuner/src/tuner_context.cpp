/*
 * Builds the state an AutoTuner works on and keeps parts of it consistent afterwards.
 * build_tuner_context finds the chip id, then the capabilities, then the resolved settings, in
 * that order because each result feeds the next. The other functions work on a tuner or its saved
 * profiles: they cap power requests, compare chip families and calibrations, copy the shared
 * snapshot, describe chains and cache profiles. Apart from the snapshot, which is read under its
 * own lock, nothing here locks, so callers must not change one tuner from two threads at once.
 */
#include <brovand_autotuner/tuner.hpp>

#include <cmath>
#include <mutex>
#include <set>
#include <variant>

#include <brovand_common/env.hpp>
#include <brovand_common/log.hpp>

namespace brovand_autotuner::tuner {
namespace {

namespace blog = brovand_common::log;

constexpr std::string_view TARGET = "brovand_autotuner::tuner";
constexpr std::uint16_t BM1387 = 0x1387;
// An absolute difference, not a ratio: two C_eff values further apart than this count as
// conflicting.
constexpr double C_EFF_AGREEMENT = 1e-9;

// The opt-in that lets dsPIC machines lower their chain voltage.
constexpr std::string_view VOLTAGE_AUTOTUNE_ENV = "BROVA_AM2_VOLTAGE_AUTOTUNE";

// The most specific source wins: the chain's recorded id, then the chip type in its profile, then
// the tuner's own id. A profile whose chip type does not parse yields BM1387 and does not fall
// through to the tuner's id.
std::uint16_t chain_chip_id(const AutoTuner& tuner, std::uint8_t chain_id) {
    if (const auto it = tuner.chain_chip_ids.find(chain_id); it != tuner.chain_chip_ids.end()) return it->second;
    if (const auto it = tuner.profiles.find(chain_id); it != tuner.profiles.end()) {
        return profile::parse_chip_type_id(it->second.chip_type).value_or(BM1387);
    }
    return tuner.chip_id;
}

// Overwrites the watts without comparing, so the caller must first decide that the cap applies.
// Modes other than PowerTarget stay as they are.
void clamp_power_target(std::optional<config::TunerMode>& mode, std::uint32_t cap) {
    if (!mode) return;
    if (auto* target = std::get_if<config::TunerMode::PowerTarget>(&*mode)) target->watts = cap;
}

}  // namespace

std::string_view target_mode_name(config::TargetMode mode) noexcept {
    switch (mode) {
        case config::TargetMode::Hashrate:
            return "hashrate";
        case config::TargetMode::Power:
            return "power_cap";
        case config::TargetMode::Efficiency:
            return "efficiency";
        case config::TargetMode::HashrateTarget:
            return "hashrate_target";
        case config::TargetMode::EfficiencyJth:
            return "efficiency_jth";
    }
    // Reached when the value matches none of the cases, which a cast from an integer can produce.
    return "efficiency";
}

AutoTuner build_tuner_context(const config::AutoTunerConfig& config, std::uint16_t current_mhz,
                              std::string_view chip_type, std::string_view voltage_control,
                              std::shared_ptr<power_budget::SharedPowerCalibration> calibration) {
    AutoTuner tuner;
    // The status the context publishes says whether the autotuner is on;
    // only an enabled section starts a tuner.
    tuner.enabled = config.enabled;
    tuner.chip_id = profile::parse_chip_type_id(chip_type).value_or(BM1387);
    // The presence of the variable selects the lookup; its text is passed on without being judged
    // here.
    const std::optional<std::string> opt_in = brovand_common::env::var(VOLTAGE_AUTOTUNE_ENV);
    config::CapabilityProfile capability =
        opt_in ? config::capability_profile_with_voltage_autotune(tuner.chip_id, voltage_control, *opt_in)
               : config::capability_profile_for(tuner.chip_id, voltage_control);
    config::PresetResolution resolution = config::resolve_autotuner_settings(config, capability);
    tuner.configured_settings = config;
    // Copied before the resolution is moved from two lines below. configured_settings keeps the
    // input as it came, settings what the preset made of it.
    tuner.settings = resolution.settings;
    tuner.dps_schedule = config.dps_schedule;
    tuner.preset_resolution = std::move(resolution);
    tuner.capability_profile = std::move(capability);
    tuner.chip_type = std::string(chip_type);
    tuner.voltage_control = std::string(voltage_control);
    tuner.current_mhz = current_mhz;
    tuner.calibration = std::move(calibration);
    // Named after the resolved mode, so a mode changed by the preset is the one shown.
    tuner.target_mode_name = std::string(target_mode_name(tuner.settings.target_mode));
    tuner.profile_path = tuner.settings.profile_path;
    // Reads the member because the local capability has already been moved from.
    tuner.platform = tuner.capability_profile.profile_key;
    return tuner;
}

std::uint8_t& set_chain_byte(AutoTuner& tuner, std::uint8_t chain_id, std::uint8_t sku_code) {
    std::uint8_t& entry = tuner.chain_pvt_sku[chain_id];
    entry = sku_code;
    return entry;
}

// Finds the one C_eff the saved chains agree on. Usable values are compared with the first in
// chain order, not with their neighbour, so small differences cannot add up. An empty result means
// either no usable value or a conflict.
std::optional<double> reconcile_persisted_c_eff(const std::map<std::uint8_t, profile::TuningProfile>& profiles) {
    std::optional<double> reference;
    for (const auto& [chain_id, profile] : profiles) {
        const std::optional<double>& c_eff = profile.calibrated_c_eff;
        // NaN, infinite, zero and negative values are skipped like missing ones, so one bad entry
        // does not discard the other chains' values.
        if (!c_eff || !std::isfinite(*c_eff) || *c_eff <= 0.0) continue;
        if (!reference) {
            reference = *c_eff;
        } else if (std::fabs(*c_eff - *reference) > C_EFF_AGREEMENT) {
            BROVAND_WARN(TARGET,
                         "Persisted calibrated C_eff disagrees across chains — ignoring saved power calibration",
                         blog::display("first_c_eff", *reference), blog::display("conflicting_c_eff", *c_eff));
            return std::nullopt;
        }
    }
    return reference;
}

// Checks target_watts and total_power_limit_w independently. With a capacity of 1800 W, a request
// of 3000 W becomes 1800 W and one of 1500 W stays. A request of zero is left alone, and an absent
// or zero capacity skips both checks.
AutoTuner& clamp_to_circuit_cap(AutoTuner& tuner) {
    const std::optional<std::uint32_t> declared = tuner.settings.circuit_capacity_watts;
    if (!declared || *declared == 0) return tuner;
    const std::uint32_t cap = *declared;
    if (const std::uint32_t requested = tuner.settings.target_watts; requested != 0 && requested > cap) {
        BROVAND_WARN(TARGET, "Clamping autotuner target_watts to declared circuit capacity (W8.2 circuit guard)",
                     blog::field("requested", requested), blog::field("circuit_cap", cap));
        // Both copies change together; otherwise configured_settings would still hold the larger
        // request.
        for (config::AutoTunerConfig* s : {&tuner.settings, &tuner.configured_settings}) {
            s->target_watts = cap;
            clamp_power_target(s->tuner_mode, cap);
        }
    }
    if (const std::uint32_t requested = tuner.settings.total_power_limit_w; requested != 0 && requested > cap) {
        BROVAND_WARN(TARGET, "Clamping autotuner total_power_limit_w to declared circuit capacity (W8.2 circuit guard)",
                     blog::field("requested", requested), blog::field("circuit_cap", cap));
        tuner.settings.total_power_limit_w = cap;
        tuner.configured_settings.total_power_limit_w = cap;
    }
    return tuner;
}

bool mixed_chip_families(const AutoTuner& tuner) {
    std::set<std::uint16_t> ids;
    for (const auto& [chain_id, chip_id] : tuner.chain_chip_ids) ids.insert(chip_id);
    return ids.size() > 1;
}

// Returns whether this is an unmixed bm1387 tuner with pic16 voltage control, not whether anything
// was copied: true also comes back when there is no shared snapshot.
bool sync_bm1387_pic16_snapshot(AutoTuner& tuner) {
    if (tuner.capability_profile.family_key != "bm1387" || tuner.capability_profile.voltage_control != "pic16" ||
        mixed_chip_families(tuner)) {
        return false;
    }
    if (tuner.shared_snapshot) {
        std::shared_lock lock(tuner.shared_snapshot->lock);
        // An empty shared value leaves the earlier cache in place.
        if (tuner.shared_snapshot->value) tuner.snapshot_cache = tuner.shared_snapshot->value;
    }
    return true;
}

// Keeps the order of chain_ids but leaves out chains without a profile, so positions in the result
// need not match the input.
std::vector<ChainHardwareFingerprint> chain_fingerprints(const AutoTuner& tuner,
                                                         std::span<const std::uint8_t> chain_ids) {
    std::vector<ChainHardwareFingerprint> out;
    for (const std::uint8_t chain_id : chain_ids) {
        const auto it = tuner.profiles.find(chain_id);
        if (it == tuner.profiles.end()) continue;
        ChainHardwareFingerprint fp;
        fp.chain_id = chain_id;
        fp.chip_id = chain_chip_id(tuner, chain_id);
        fp.chip_count = it->second.chip_count;
        // Without a board identity the chain is still listed, with the three identity fields at
        // their defaults.
        if (const auto id = tuner.board_identities.find(chain_id); id != tuner.board_identities.end()) {
            fp.eeprom_serial = id->second.eeprom_serial;
            fp.eeprom_fingerprint = id->second.eeprom_fingerprint;
            fp.dspic_fw_byte = id->second.dspic_fw_byte;
        }
        out.push_back(std::move(fp));
    }
    return out;
}

void store_chain_result(AutoTuner& tuner, std::uint32_t target_watts) {
    for (const auto& [chain_id, profile] : tuner.profiles) {
        // The watts are part of the key, so results for different targets coexist, and a repeat at
        // the same target replaces the older profile.
        tuner.profile_cache.insert_or_assign(std::pair{chain_id, target_watts}, profile);
        BROVAND_DEBUG(TARGET, "Cached profile for chain {} at {} W target", chain_id, target_watts,
                      blog::field("chain_id", chain_id), blog::field("target_watts", target_watts));
    }
}

}  // namespace brovand_autotuner::tuner
