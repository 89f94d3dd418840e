/*
 * Turns a requested tuner mode into numeric targets, records them and, when tuned chains are
 * already being monitored, puts them on the running chips. The mode is validated first, then
 * written to both settings copies, and finally the stored profiles are gathered per chain and
 * handed to apply_target_mode. The answer tells three outcomes apart: a rejected mode changed
 * nothing, a deferred one is recorded but not in effect, and an applied one was carried through
 * without falling back.
 */
#include <brovand_autotuner/tuner/live.hpp>

#include <brovand_autotuner/telemetry.hpp>
#include <brovand_autotuner/tuner.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace brovand_autotuner::tuner {
namespace {

using brovand_common::runtime::Task;

constexpr double BTU_PER_WATT = 3.412;

struct ModeTargets {
    config::TargetMode target_mode = config::TargetMode::Hashrate;
    std::uint32_t watts = 0;
    double ths = 0.0;
};

// The numbers a mode does not use come back as 0, so storing the result also wipes a wattage or
// hashrate left by the previous mode.
ModeTargets targets_of(const config::TunerMode& mode) {
    return std::visit(
        [](const auto& m) -> ModeTargets {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, config::TunerMode::PowerTarget>) {
                return {config::TargetMode::Power, m.watts, 0.0};
            } else if constexpr (std::is_same_v<M, config::TunerMode::HashrateTarget>) {
                return {config::TargetMode::HashrateTarget, 0, m.ths};
            } else if constexpr (std::is_same_v<M, config::TunerMode::Efficiency>) {
                return {config::TargetMode::Efficiency, 0, 0.0};
            } else if constexpr (std::is_same_v<M, config::TunerMode::Heater>) {
                // Heater mode becomes a plain power target: 5000 BTU/h divided by 3.412 is 1465.4,
                // stored as 1465 W.
                const double watts = std::round(static_cast<double>(m.btu_h) / BTU_PER_WATT);
                // A very small heat request would round to 0, and the monitor's start treats 0 W
                // as having no power target, hence the floor of 1 W.
                return {config::TargetMode::Power, std::max<std::uint32_t>(1, static_cast<std::uint32_t>(watts)),
                        0.0};
            } else {
                // Performance, and Manual (recorded only).
                return {config::TargetMode::Hashrate, 0, 0.0};
            }
        },
        mode);
}

bool monitoring(TunerPhase phase) {
    return phase == TunerPhase::Tuned || phase == TunerPhase::PartiallyTuned ||
           phase == TunerPhase::BackgroundAdjust;
}

}  // namespace

// Keeps the order of chain_ids and skips a chain without a profile, so the result may be shorter
// than the request or empty. A chain with no known board identity is still included, with the
// identity fields left at their defaults.
std::vector<TuningChainInfo> collect_tuned_profiles(const AutoTuner& tuner, const std::vector<std::uint8_t>& chain_ids) {
    std::vector<TuningChainInfo> out;
    for (const std::uint8_t chain_id : chain_ids) {
        const auto it = tuner.profiles.find(chain_id);
        if (it == tuner.profiles.end()) continue;
        TuningChainInfo info;
        if (const auto id = tuner.board_identities.find(chain_id); id != tuner.board_identities.end()) {
            info.eeprom_serial = id->second.eeprom_serial;
            info.eeprom_fingerprint = id->second.eeprom_fingerprint;
            info.dspic_fw_byte = id->second.dspic_fw_byte;
        }
        // The voltage found by tuning wins; the profile's plain voltage stands in when none was
        // recorded.
        info.voltage_mv = it->second.optimal_voltage_mv.value_or(it->second.voltage_mv);
        info.chip_id = telemetry::chain_chip_id(tuner, chain_id);
        info.chain_id = chain_id;
        info.chip_count = it->second.chip_count;
        out.push_back(std::move(info));
    }
    return out;
}

Task<LiveTunerAck> apply_live_target_mode(config::TunerMode mode, AutoTuner& tuner, CommandSender commands,
                                          const std::function<void()>& after_apply) {
    // Must come before any write: a rejected mode leaves settings, objective and chips as they
    // were.
    if (auto valid = config::validate_tuner_mode(mode); !valid) {
        co_return LiveTunerAck{std::move(mode), valid.error(), false, LiveApplyOutcome::Rejected};
    }
    const ModeTargets t = targets_of(mode);
    // Both copies are written before any of the deferrals below, which is what lets a Deferred
    // answer promise that the mode is recorded.
    for (config::AutoTunerConfig* s : {&tuner.configured_settings, &tuner.settings}) {
        s->tuner_mode = mode;
        s->target_mode = t.target_mode;
        s->target_watts = t.watts;
        s->target_hashrate_ths = t.ths;
    }
    // Has to follow the loop: it is handed nothing but the tuner, so it can take account of the
    // new targets only once they are stored there.
    clamp_to_circuit_cap(tuner);
    tuner.active_objective = std::string(target_mode_name(t.target_mode));
    tuner.target_mode_name = tuner.active_objective;

    if (std::holds_alternative<config::TunerMode::Manual>(mode)) {
        co_return LiveTunerAck{std::move(mode),
                               "manual runtime mode is persisted but not applied live by the autotuner command channel",
                               false, LiveApplyOutcome::Deferred};
    }
    // Outside the monitoring phases a tuning run may still own the frequencies, so nothing is sent
    // to the chips here.
    if (!monitoring(tuner.phase) || tuner.profiles.empty()) {
        publish_status(tuner, "Autotuner target mode persisted; runtime apply deferred", std::nullopt);
        co_return LiveTunerAck{std::move(mode),
                               "autotuner is not in background monitoring, so the new mode will apply on the next "
                               "tuning cycle",
                               false, LiveApplyOutcome::Deferred};
    }
    std::vector<std::uint8_t> ids;
    for (const auto& [chain_id, p] : tuner.profiles) ids.push_back(chain_id);
    const std::vector<TuningChainInfo> chains = collect_tuned_profiles(tuner, ids);
    if (chains.empty()) {
        publish_status(tuner, "Autotuner target mode persisted; no profiles available for runtime apply",
                       std::nullopt);
        co_return LiveTunerAck{std::move(mode), "no tuned profiles are available for a live target-mode apply",
                               false, LiveApplyOutcome::Deferred};
    }
    const TargetApplyReport report = co_await apply_target_mode(tuner, chains, commands);
    // Runs even when the report is a failure, because some chips may have moved before the
    // refusals. The monitor passes rebase_all here, so its limiters and health records are brought
    // up to date before the status is published.
    if (after_apply) after_apply();
    // An objective that could not be put on the chains, or that no chip
    // took, is recorded but not in effect: the answer says so rather than
    // "applied".
    if (report.fell_back || (report.sent != 0 && report.refused == report.sent)) {
        publish_status(tuner, "Autotuner target mode persisted; runtime apply failed", std::nullopt);
        co_return LiveTunerAck{std::move(mode),
                               report.fell_back
                                   ? "the target mode cannot be applied across mixed chip families; the chips stay at "
                                     "maximum hashrate"
                                   : fmt::format("no chip took its new frequency ({} refused); the target mode is "
                                                 "recorded but not in effect",
                                                 report.refused),
                               false, LiveApplyOutcome::Deferred};
    }
    publish_status(tuner, "Autotuner target mode applied live", std::nullopt);
    std::string message = "runtime autotuner accepted and applied the target mode";
    // Partial refusal still counts as applied: with 126 sent and 3 refused the answer is positive
    // and names the 3. A report with nothing sent and no fallback also ends up here, without the
    // extra text.
    if (report.refused != 0) {
        message += fmt::format("; {} of {} chips refused their new frequency", report.refused, report.sent);
    }
    co_return LiveTunerAck{std::move(mode), std::move(message), true, LiveApplyOutcome::AppliedLive};
}

}  // namespace brovand_autotuner::tuner
