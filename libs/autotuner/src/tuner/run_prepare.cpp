/*
 * Prepares a tuning run: it settles the policy, then decides which chains can start from a saved
 * profile. Settings are resolved from the configuration and the hardware's capabilities and
 * afterwards only tightened by the circuit and board limits. Each chain's saved profile is checked
 * against those final settings, and the profiles that pass are matched against the resume state.
 * The resulting plan lists warm candidates and cold chains, and a chain whose profile fails a
 * check moves to the cold list instead of failing the run.
 */
#include <brovand_autotuner/tuner/run.hpp>

#include <brovand_autotuner/telemetry.hpp>
#include <brovand_autotuner/tuner.hpp>
#include <brovand_autotuner/tuner/ladders.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/log.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace brovand_autotuner::tuner {
namespace {

namespace blog = brovand_common::log;

constexpr std::string_view TARGET = "brovand_autotuner::tuner";
constexpr std::string_view PROFILE_TARGET = "brovand_autotuner::profile";
constexpr std::string_view VOLTAGE_AUTOTUNE_ENV = "BROVA_AM2_VOLTAGE_AUTOTUNE";
constexpr std::uint8_t UNKNOWN_SKU = 15;
// An SKU the parser does not know gets the envelope maximum of the oldest
// boards (classes 0 to 3).
constexpr std::uint16_t UNKNOWN_SKU_MAX_MHZ = 545;

// Indexed by the SKU number, so the order is part of the meaning: an entry moved or inserted would
// give other boards the wrong name in the log.
constexpr std::array<std::string_view, 15> SKU_NAMES = {
    "BHB42601", "BHB42603", "BHB42621", "BHB42641", "BHB42631", "BHB42632", "BHB42651", "BHB42801",
    "BHB42811", "BHB42821", "BHB42831", "BHB42803", "BHB42611", "BHB42701", "BHB42841"};

// Numbers from 15 up lie past the table and give "unknown" instead of reading outside it.
std::string_view sku_name(std::uint8_t sku) { return sku < SKU_NAMES.size() ? SKU_NAMES[sku] : "unknown"; }

std::uint16_t envelope_max_mhz(std::uint8_t sku) {
    if (const auto envelope = pvt_envelope(sku)) return envelope->max_freq_mhz;
    return UNKNOWN_SKU_MAX_MHZ;
}

// Picks a capability profile, resolves the configured settings against it and stores all three
// results in the tuner.
void resolve_policy(AutoTuner& tuner, const std::vector<TuningChainInfo>& chains) {
    config::CapabilityProfile capability;
    // The empty check comes first because the other branch reads the front chain. Mixed families
    // get a shared profile, since no single chip id would describe them all.
    if (chains.empty() || mixed_chip_families(tuner)) {
        capability = config::mixed_family_profile();
    } else {
        // The variable only has to be present to select the opt-in path; its value is passed on
        // and interpreted there.
        const std::optional<std::string> opt_in = brovand_common::env::var(VOLTAGE_AUTOTUNE_ENV);
        capability = opt_in ? config::capability_profile_with_voltage_autotune(chains.front().chip_id,
                                                                               tuner.voltage_control, *opt_in)
                            : config::capability_profile_for(chains.front().chip_id, tuner.voltage_control);
    }
    // Starts from the configured settings, not the active ones, so the ceilings tightened by an
    // earlier run do not carry over into this one.
    config::PresetResolution resolution = config::resolve_autotuner_settings(tuner.configured_settings, capability);
    // Copied out before the resolution is moved into the tuner on the next line; the log below
    // therefore reads the stored one.
    tuner.settings = resolution.settings;
    tuner.preset_resolution = std::move(resolution);
    tuner.capability_profile = std::move(capability);
    const auto& r = tuner.preset_resolution;
    BROVAND_INFO(TARGET, "Autotuner policy resolved for current runtime",
                 blog::field("requested_preset", r.requested_preset.value_or("")),
                 blog::field("effective_preset", r.effective_preset.value_or("")),
                 blog::field("degraded", r.degraded), blog::field("reason", r.reason.value_or("")),
                 blog::field("capability_profile", tuner.capability_profile.profile_key));
}

// All chains share one frequency ceiling, so the lowest envelope wins. With a setting of 650 and
// envelopes of 600 and 545 it ends at 545; an envelope at or above the current ceiling changes
// nothing.
void apply_sku_ceiling(AutoTuner& tuner) {
    for (const auto& [chain_id, sku] : tuner.chain_pvt_sku) {
        const std::uint16_t envelope_max = envelope_max_mhz(sku);
        const std::uint16_t previous = tuner.settings.max_freq_mhz;
        if (envelope_max >= previous) continue;
        tuner.settings.max_freq_mhz = envelope_max;
        BROVAND_INFO(TARGET, "CE-011: tightened autotuner frequency ceiling to SKU PVT envelope max (ceiling-only)",
                     blog::field("chain_id", chain_id), blog::field("sku", sku_name(sku)),
                     blog::field("envelope_max_mhz", envelope_max), blog::field("previous_max_mhz", previous),
                     blog::field("new_max_mhz", envelope_max));
    }
}

// Names the objective the run can really pursue. A hashrate target or power cap needs a single
// chip family and a nonzero target; otherwise the label is plain hashrate, as for power mode with
// 0 watts.
std::string objective_label(const AutoTuner& tuner) {
    const auto& s = tuner.settings;
    const bool mixed = mixed_chip_families(tuner);
    switch (s.target_mode) {
        case config::TargetMode::Hashrate: return "hashrate";
        case config::TargetMode::Efficiency: return "efficiency";
        case config::TargetMode::EfficiencyJth: return "efficiency_jth";
        case config::TargetMode::HashrateTarget:
            return !mixed && s.target_hashrate_ths > 0.0 ? "hashrate_target" : "hashrate";
        case config::TargetMode::Power: return !mixed && s.target_watts != 0 ? "power_cap" : "hashrate";
    }
    return "hashrate";
}

// The checks a loaded profile must pass before it is put back on the chain.
bool warm_profile_acceptable(const AutoTuner& tuner, const TuningChainInfo& chain, const profile::TuningProfile& p) {
    // The saved type is compared as a parsed id rather than as text, so a profile whose type
    // cannot be parsed is refused outright.
    const auto saved_id = profile::parse_chip_type_id(p.chip_type);
    if (!saved_id) {
        BROVAND_INFO(PROFILE_TARGET, "Profile chip type could not be parsed into chip id",
                     blog::field("saved", p.chip_type));
        return false;
    }
    if (*saved_id != chain.chip_id) {
        BROVAND_INFO(PROFILE_TARGET, "Profile chip id mismatch", blog::field("expected", fmt::format("{:#x}", chain.chip_id)),
                     blog::field("saved", fmt::format("{:#x}", *saved_id)));
        return false;
    }
    if (p.chain_id != chain.chain_id) {
        BROVAND_INFO(PROFILE_TARGET, "Profile chain id mismatch", blog::field("expected", chain.chain_id),
                     blog::field("saved", p.chain_id));
        return false;
    }
    // The chip type was already matched by id above, so the profile's own text is passed here and
    // the chain's chip count is the new input to the check.
    if (!profile::is_compatible(p, p.chip_type, chain.chip_count)) return false;
    // A warm start never raises the rail: a profile saved above the chain's
    // voltage now (the configuration lowered it since) tunes afresh.
    if (tuner.capability_profile.voltage_optimization_supported && chain.voltage_mv != 0) {
        const std::uint16_t saved_mv = warm_start_voltage_mv(tuner, p);
        if (saved_mv > chain.voltage_mv) {
            BROVAND_WARN(TARGET, "Warm-start profile voltage is above the chain's voltage now",
                         blog::field("chain_id", chain.chain_id), blog::field("saved_mv", saved_mv),
                         blog::field("chain_mv", chain.voltage_mv));
            return false;
        }
    }
    const auto ladder = family_ladder(chain.chip_id);
    // These bounds already include the circuit and board limits, so a profile tuned under a higher
    // ceiling is refused here and the chain tunes afresh. Both ends are allowed values.
    const std::uint16_t lo = tuner.settings.min_freq_mhz;
    const std::uint16_t hi = tuner.settings.max_freq_mhz;
    for (const auto& chip : p.chips) {
        if (chip.operating_mhz < lo || chip.operating_mhz > hi) {
            BROVAND_WARN(TARGET, "Warm-start profile frequency is outside the current configured range",
                         blog::field("chain_id", chain.chain_id), blog::field("chip", chip.chip_index),
                         blog::field("operating_mhz", chip.operating_mhz), blog::field("min_freq_mhz", lo),
                         blog::field("max_freq_mhz", hi));
            return false;
        }
        // Lying within the range is not enough: the frequency must be an exact ladder entry. A
        // single chip that fails rejects the profile for the whole chain.
        if (std::find(ladder.begin(), ladder.end(), chip.operating_mhz) == ladder.end()) {
            BROVAND_WARN(TARGET, "Warm-start profile frequency is not in the active PLL table",
                         blog::field("chain_id", chain.chain_id), blog::field("chip", chip.chip_index),
                         blog::field("operating_mhz", chip.operating_mhz));
            return false;
        }
    }
    return true;
}

// Appends to the cold list, keeping the chains already on it, and clears the candidates so that no
// chain is in both lists.
void send_all_cold(RunPlan& plan) {
    for (const auto& c : plan.warm_candidates) plan.cold_chains.emplace_back(c.chain_id, c.chip_count);
    plan.warm_candidates.clear();
}

// Decides how far the warm candidates can be relied on. Without candidates or without a state file
// they stay as they are; a state that cannot be loaded or does not match the hardware sends them
// all cold; a matching one keeps only the chains it lists. Each way out records a resume status.
void match_resume_state(AutoTuner& tuner, RunPlan& plan) {
    const std::string path = resume_state_path(tuner.profile_path);
    constexpr std::string_view LEGACY =
        "No matching resume-state file was evaluated; using legacy saved-profile warm-start behavior";
    if (plan.warm_candidates.empty()) {
        set_resume_status(tuner, "legacy_no_state", path, false, 0, std::string(LEGACY));
        return;
    }
    auto loaded = load_resume_state(tuner.root, path);
    // Loaded without error but empty means there is no state to compare with, which is not a
    // failure: the saved profiles keep their warm start.
    if (loaded && !*loaded) {
        set_resume_status(tuner, "legacy_no_state", path, false, 0, std::string(LEGACY));
        return;
    }
    if (!loaded) {
        const std::string error = loaded.error().to_string();
        set_resume_status(tuner, "error", path, false, 0,
                          fmt::format("Resume state could not be loaded ({}); cold-starting saved profiles", error));
        BROVAND_WARN(TARGET, "Autotuner resume state could not be loaded; cold-starting saved profiles",
                     blog::field("path", path), blog::field("error", error));
        send_all_cold(plan);
        return;
    }
    const AutotunerResumeState& state = **loaded;
    // The fingerprint is built from the candidates' profiles only, so chains already sent cold
    // have no profile in the comparison.
    std::map<std::uint8_t, profile::TuningProfile> candidates;
    for (const auto& c : plan.warm_candidates) candidates.insert_or_assign(c.chain_id, c.profile);
    const auto current = telemetry::build_hardware_fingerprint(candidates, tuner.platform, tuner.board_identities);
    if (!telemetry::fingerprints_match(state, current)) {
        set_resume_status(tuner, "invalid", path, false, 0,
                          "Resume state did not match current hardware fingerprint; cold-starting saved profiles");
        BROVAND_WARN(TARGET, "Autotuner resume state does not match current hardware; cold-starting saved profiles",
                     blog::field("path", path));
        send_all_cold(plan);
        return;
    }
    BROVAND_INFO(TARGET, "Autotuner resume state matched current hardware", blog::field("path", path),
                 blog::field("chains", state.chains.size()));
    std::vector<WarmCandidate> kept;
    for (auto& c : plan.warm_candidates) {
        // Both the chain id and the chip count must agree; a state listing chain 1 with 100 chips
        // does not cover chain 1 with 99.
        const bool listed = std::any_of(state.chains.begin(), state.chains.end(), [&](const auto& s) {
            return s.chain_id == c.chain_id && s.chip_count == c.chip_count;
        });
        if (listed) {
            kept.push_back(std::move(c));
            continue;
        }
        BROVAND_WARN(TARGET, "Autotuner resume state lacks this chain; cold-starting chain profile",
                     blog::field("chain_id", c.chain_id), blog::field("chips", c.chip_count));
        plan.cold_chains.emplace_back(c.chain_id, c.chip_count);
    }
    plan.warm_candidates = std::move(kept);
    // The count is taken after the unlisted chains were dropped, so it can be lower than the
    // number of profiles loaded, even zero, with the status still "matched".
    set_resume_status(tuner, "matched", path, true, static_cast<std::uint32_t>(plan.warm_candidates.size()),
                      "Resume state matched current hardware fingerprint");
}

}  // namespace

// Replaces what an earlier run recorded about the chains. The order list keeps the caller's
// sequence, while the two maps are keyed by chain id.
void record_requested_chains(AutoTuner& tuner, const std::vector<TuningChainInfo>& chains) {
    tuner.chain_chip_ids.clear();
    tuner.board_identities.clear();
    tuner.chain_order.clear();
    std::uint32_t total = 0;
    for (const auto& chain : chains) {
        tuner.chain_chip_ids[chain.chain_id] = chain.chip_id;
        tuner.board_identities[chain.chain_id] =
            BoardIdentity{chain.eeprom_serial, chain.eeprom_fingerprint, chain.dspic_fw_byte};
        tuner.chain_order.emplace_back(chain.chain_id, chain.chip_count);
        total += chain.chip_count;
    }
    // Summed in 32 bits and capped at 65535, so a larger total saturates instead of wrapping to a
    // small number.
    tuner.total_chips = static_cast<std::uint16_t>(std::min<std::uint32_t>(total, 0xFFFF));
    tuner.target_chains = static_cast<std::uint32_t>(tuner.chain_chip_ids.size());
}

// The order matters: resolving the policy replaces the settings as a whole, so both limits must be
// applied after it, and the profiles must be checked after the limits.
RunPlan prepare_run(AutoTuner& tuner, const std::vector<TuningChainInfo>& chains) {
    resolve_policy(tuner, chains);
    // The circuit's declared capacity bounds every power figure the run
    // works towards, whatever the preset or the configuration asked for.
    clamp_to_circuit_cap(tuner);
    apply_sku_ceiling(tuner);

    // Results of an earlier run are dropped so that the final phase and summary reflect this run
    // alone. The settings and the recorded chain data stay.
    tuner.profiles.clear();
    tuner.recent_stats.clear();
    tuner.failed_chains.clear();
    tuner.active_objective = objective_label(tuner);
    tuner.target_mode_name = std::string(target_mode_name(tuner.settings.target_mode));
    // Set from the resolved settings before the loop, because both loading the profiles and
    // locating the resume state use it.
    tuner.profile_path = tuner.settings.profile_path;

    RunPlan plan;
    for (const auto& chain : chains) {
        auto saved = profile::load_profile(tuner.root, tuner.profile_path, chain.chain_id);
        // A profile that is absent, unreadable or refused by the checks leads to the same result,
        // a cold start for that chain.
        if (saved && warm_profile_acceptable(tuner, chain, *saved)) {
            plan.warm_candidates.push_back(WarmCandidate{chain.chain_id, chain.chip_count, std::move(*saved)});
        } else {
            plan.cold_chains.emplace_back(chain.chain_id, chain.chip_count);
        }
    }
    // Runs once all chains are sorted, as the fingerprint covers the candidates together; it may
    // still move some of them to the cold list.
    match_resume_state(tuner, plan);
    return plan;
}

}  // namespace brovand_autotuner::tuner
