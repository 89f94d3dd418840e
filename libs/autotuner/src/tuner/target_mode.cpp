#include <brovand_autotuner/tuner/run.hpp>

#include "run_internal.hpp"

#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_autotuner/binary_search.hpp>
#include <brovand_autotuner/power_budget.hpp>
#include <brovand_autotuner/telemetry.hpp>
#include <brovand_autotuner/tuner.hpp>
#include <brovand_autotuner/tuner/ladders.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <algorithm>
#include <cmath>

namespace brovand_autotuner::tuner {
namespace {

namespace blog = brovand_common::log;
namespace pb = power_budget;
namespace text = brovand_common::text;
using brovand_common::runtime::Task;

constexpr std::string_view TARGET = "brovand_autotuner::tuner";
// Chain voltage assumed when no chain says otherwise.
constexpr std::uint16_t FALLBACK_VOLTAGE_MV = 9100;
constexpr std::string_view VOLTAGE_CAPABLE_PROFILE = "bm1387-home-pic16";

// The chips of listed chains with a profile, each held to what its own curve
// allows at the chain voltage, and where each chain's run of them starts.
struct ChainSlice {
    std::uint32_t first = 0;
    std::uint16_t voltage_mv = 0;
    std::uint8_t chain_id = 0;
    std::uint32_t chips = 0;
};

struct Budget {
    std::vector<profile::ChipProfile> chips;
    std::vector<ChainSlice> slices;
};

// The highest frequency an objective may give a chip: the one tuning settled
// on, not the raw limit the search found. That is the frequency the chip held
// through thermal refinement when it ran, else the search's limit less the
// safety margin, as grading derives it. The raw limit itself carries no
// margin, so an objective that used it would run chips harder than maximum
// hashrate does. 0 stays 0: the chip has no measured limit.
std::uint16_t tuned_ceiling_mhz(const AutoTuner& tuner, std::uint16_t chip_id, const profile::ChipProfile& chip) {
    if (chip.max_stable_mhz == 0) return 0;
    if (chip.thermal_max_stable_mhz && *chip.thermal_max_stable_mhz != 0) {
        return std::min(chip.max_stable_mhz, *chip.thermal_max_stable_mhz);
    }
    const double derate = std::clamp(1.0 - tuner.settings.safety_margin_pct / 100.0, 0.0, 1.0);
    // A NaN margin passes the clamp: the cast gives 0 for it, where a plain
    // cast would be undefined.
    const auto target = brovand_common::num::saturating_cast<std::uint16_t>(derate * chip.max_stable_mhz);
    const auto grid = binary_search::frequency_grid(chip_id);
    const auto above = std::upper_bound(grid.begin(), grid.end(), target);
    if (above == grid.begin()) return chip.max_stable_mhz;
    return std::min(chip.max_stable_mhz, *(above - 1));
}

Budget build_budget(const AutoTuner& tuner, const std::vector<TuningChainInfo>& chains) {
    Budget b;
    for (const auto& chain : chains) {
        const auto it = tuner.profiles.find(chain.chain_id);
        if (it == tuner.profiles.end()) continue;
        const profile::TuningProfile& p = it->second;
        const std::uint16_t mv = p.optimal_voltage_mv.value_or(chain.voltage_mv);
        const std::uint16_t chip_id = telemetry::chain_chip_id(tuner, chain.chain_id);
        b.slices.push_back({static_cast<std::uint32_t>(b.chips.size()), mv, chain.chain_id,
                            static_cast<std::uint32_t>(p.chips.size())});
        for (auto chip : p.chips) {
            chip.max_stable_mhz = tuned_ceiling_mhz(tuner, chip_id, chip);
            if (const auto curve = pb::max_stable_mhz_at_voltage(chip, mv)) {
                chip.max_stable_mhz = std::min(chip.max_stable_mhz, *curve);
            }
            b.chips.push_back(std::move(chip));
        }
    }
    return b;
}

pb::FamilyPowerModel family_model(const AutoTuner& tuner, std::uint16_t chip_id) {
    static const pb::SharedPowerCalibration uncalibrated;
    return pb::power_model_for_family(tuner.calibration ? *tuner.calibration : uncalibrated, chip_id);
}

std::uint16_t first_chain_chip_id(const AutoTuner& tuner, const std::vector<TuningChainInfo>& chains) {
    return telemetry::chain_chip_id(tuner, chains.empty() ? 0 : chains.front().chain_id);
}

// The frequencies the engine picks never exceed the ceiling in force, even
// when a saved max_stable_mhz came from a run with a higher one.
std::uint16_t capped(const AutoTuner& tuner, std::uint8_t chain_id, std::uint16_t mhz) {
    return cap_frequency(family_ladder(telemetry::chain_chip_id(tuner, chain_id)), tuner.settings.max_freq_mhz, mhz);
}

void refresh_estimates(AutoTuner& tuner, const std::vector<TuningChainInfo>& chains) {
    std::vector<pb::ChainVoltageResult> results;
    for (const auto& chain : chains) {
        results.push_back({chain.chain_id, telemetry::chain_chip_id(tuner, chain.chain_id), chain.voltage_mv});
    }
    pb::report_voltage_optimization(tuner, results);
}

void complete(AutoTuner& tuner, const std::vector<TuningChainInfo>& chains) {
    refresh_estimates(tuner, chains);
    for (const auto& [chain_id, p] : tuner.profiles) {
        if (auto saved = profile::save_profile(tuner.root, p, tuner.profile_path); !saved) {
            BROVAND_WARN(TARGET, "Failed to save profile with power estimates", blog::field("chain_id", chain_id),
                         blog::display("error", saved.error()));
        }
    }
    save_resume_state(tuner);
}

// The frequency a profile keeps for a chip asked for `asked_mhz`: the
// acknowledged one (PLL rounding, the frequency floor), unless a ceiling
// holds the chip a step or more below what was asked: then what it is to run
// once the ceiling lifts, not the ceiling's.
std::uint16_t frequency_to_keep(const AutoTuner& tuner, std::uint8_t chain_id, std::uint16_t asked_mhz,
                                std::uint16_t acknowledged_mhz) {
    const auto ladder = family_ladder(telemetry::chain_chip_id(tuner, chain_id));
    return held_below(ladder, asked_mhz, acknowledged_mhz) ? asked_mhz : acknowledged_mhz;
}

// Sends one chain's allocated frequencies. `store_first` writes the new value
// into the profile before the command (the hashrate-target form); otherwise
// the frequency to keep of the acknowledgement is stored.
Task<TargetApplyReport> apply_slice(AutoTuner& tuner, CommandSender commands, const ChainSlice& slice,
                                    const std::vector<std::uint16_t>& allocation, bool store_first) {
    TargetApplyReport report;
    const auto it = tuner.profiles.find(slice.chain_id);
    if (it == tuner.profiles.end()) co_return report;
    const std::string_view what = store_first ? "Hashrate target mode" : "Target mode DVFS";
    std::optional<std::uint16_t> lowest;
    for (std::uint32_t i = 0; i < slice.chips && i < it->second.chips.size(); ++i) {
        profile::ChipProfile& chip = it->second.chips[i];
        const std::uint16_t target = capped(tuner, slice.chain_id, allocation[slice.first + i]);
        const std::uint16_t old = chip.operating_mhz;
        lowest = lowest ? std::min(*lowest, target) : target;
        if (store_first) chip.operating_mhz = target;
        auto applied = co_await apply_chip_frequency(commands, slice.chain_id, chip.chip_index, target);
        ++report.sent;
        if (applied) {
            if (!store_first) chip.operating_mhz = frequency_to_keep(tuner, slice.chain_id, target, *applied);
        } else {
            ++report.refused;
            BROVAND_WARN(TARGET, "{}: failed to apply chip frequency", what, blog::field("chain_id", slice.chain_id),
                         blog::field("chip", chip.chip_index), blog::display("error", applied.error()));
        }
        if (!store_first && target != old) {
            BROVAND_DEBUG(TARGET, "Power budget: adjusted chip {} freq {} → {} MHz", chip.chip_index, old, target,
                          blog::field("chain_id", slice.chain_id), blog::field("chip", chip.chip_index),
                          blog::field("old_freq", old), blog::field("new_freq", target));
        }
    }
    const std::uint16_t min_mhz = lowest.value_or(tuner.current_mhz);
    dispatcher::DispatcherCommand work_time = dispatcher::command::UpdateWorkTime{slice.chain_id, min_mhz};
    (void)co_await send_dispatcher_command(commands, std::move(work_time));
    BROVAND_INFO(TARGET, "AUTOTUNE: UpdateWorkTime chain={} min_freq={} MHz ({})", slice.chain_id, min_mhz,
                 store_first ? "power budget" : "DVFS apply");
    if (auto synced = co_await sync_dispatcher(commands); !synced) {
        BROVAND_WARN(TARGET, "{}: dispatcher sync failed after frequency batch", what,
                     blog::field("chain_id", slice.chain_id), blog::display("error", synced.error()));
    }
    if (auto again = tuner.profiles.find(slice.chain_id); again != tuner.profiles.end()) refresh_profile_stats(again->second);
    co_return report;
}

void add_to(TargetApplyReport& total, const TargetApplyReport& part) {
    total.sent += part.sent;
    total.refused += part.refused;
    total.fell_back = total.fell_back || part.fell_back;
}

// A power or hashrate target lowers the chips' operating points: maximum
// hashrate puts each chip back at the frequency tuning settled on (at the
// chain's voltage). A chip without a measured limit keeps its point, and a
// chain already there is sent nothing.
Task<TargetApplyReport> restore_tuned_frequencies(AutoTuner& tuner, const std::vector<TuningChainInfo>& chains,
                                                  CommandSender commands) {
    TargetApplyReport report;
    const Budget b = build_budget(tuner, chains);
    for (const auto& slice : b.slices) {
        const auto it = tuner.profiles.find(slice.chain_id);
        if (it == tuner.profiles.end()) continue;
        std::vector<std::uint16_t> allocation(b.chips.size(), 0);
        bool moves = false;
        for (std::uint32_t i = 0; i < slice.chips && i < it->second.chips.size(); ++i) {
            const std::uint16_t now = it->second.chips[i].operating_mhz;
            const std::uint16_t ceiling = b.chips[slice.first + i].max_stable_mhz;
            allocation[slice.first + i] = ceiling != 0 ? ceiling : now;
            if (capped(tuner, slice.chain_id, allocation[slice.first + i]) != now) moves = true;
        }
        if (moves) add_to(report, co_await apply_slice(tuner, commands, slice, allocation, false));
    }
    co_return report;
}

// The power model of the first chain with the persisted calibration, when
// every profile agrees on one.
std::pair<pb::FamilyPowerModel, std::optional<double>> calibrated_model(const AutoTuner& tuner,
                                                                         const std::vector<TuningChainInfo>& chains) {
    pb::FamilyPowerModel model = family_model(tuner, first_chain_chip_id(tuner, chains));
    std::optional<double> persisted = reconcile_persisted_c_eff(tuner.profiles);
    if (persisted && std::isfinite(*persisted) && *persisted > 0.0) {
        model.c_eff = *persisted;
    } else {
        persisted.reset();
    }
    return {model, persisted};
}

Task<TargetApplyReport> apply_power_target(AutoTuner& tuner, const std::vector<TuningChainInfo>& chains,
                                           CommandSender commands) {
    TargetApplyReport report;
    if (mixed_chip_families(tuner)) {
        tuner.active_objective = "hashrate";
        BROVAND_WARN(TARGET,
                     "Power target mode is not yet supported across mixed chip families — using per-chain "
                     "estimate-only fallback");
        refresh_estimates(tuner, chains);
        report.fell_back = true;
        co_return report;
    }
    const auto [model, persisted] = calibrated_model(tuner, chains);
    std::uint32_t budget = tuner.settings.target_watts;
    if (budget == 0) {
        tuner.active_objective = "hashrate";
        BROVAND_WARN(TARGET, "Power mode selected but target_watts=0 — falling back to hashrate mode");
        refresh_estimates(tuner, chains);
        report.fell_back = true;
        co_return report;
    }
    if (tuner.settings.immersion_mode) {
        const auto adjusted = static_cast<std::uint32_t>(static_cast<double>(budget) * 0.955);
        if (adjusted < budget) {
            BROVAND_INFO(TARGET, "Immersion mode: reducing power budget by 4.5% for thermal C_eff correction",
                         blog::field("raw_watts", budget), blog::field("adjusted_watts", adjusted));
            budget = adjusted;
        }
    }
    BROVAND_INFO(TARGET, "Target mode: Power — allocating per-chip frequencies within {} W budget", budget,
                 blog::field("target_watts", budget));
    const Budget b = build_budget(tuner, chains);
    if (b.chips.empty()) co_return report;
    std::uint64_t weighted = 0;
    std::uint64_t count = 0;
    for (const auto& s : b.slices) {
        weighted += static_cast<std::uint64_t>(s.voltage_mv) * s.chips;
        count += s.chips;
    }
    const std::uint16_t mv = count == 0 ? FALLBACK_VOLTAGE_MV : static_cast<std::uint16_t>(weighted / count);
    const auto allocation =
        pb::allocate_chip_frequencies(model, b.chips, static_cast<double>(budget), mv / 1000.0,
                                      tuner.settings.min_freq_mhz, static_cast<std::uint8_t>(chains.size()), persisted);
    for (const auto& slice : b.slices) add_to(report, co_await apply_slice(tuner, commands, slice, allocation, false));
    BROVAND_INFO(TARGET, "Power budget applied — frequencies adjusted for {} chips across {} chain(s)",
                 b.chips.size(), b.slices.size(), blog::field("target_watts", budget),
                 blog::field("refused", report.refused));
    complete(tuner, chains);
    co_return report;
}

Task<TargetApplyReport> apply_hashrate_target(AutoTuner& tuner, const std::vector<TuningChainInfo>& chains,
                                              CommandSender commands) {
    TargetApplyReport report;
    if (mixed_chip_families(tuner)) {
        tuner.active_objective = "hashrate";
        BROVAND_WARN(TARGET,
                     "HashrateTarget mode is not yet supported across mixed chip families — using per-chain "
                     "estimate-only fallback");
        refresh_estimates(tuner, chains);
        report.fell_back = true;
        co_return report;
    }
    const auto [model, persisted] = calibrated_model(tuner, chains);
    const double target = tuner.settings.target_hashrate_ths;
    if (!(target > 0.0)) {
        tuner.active_objective = "hashrate";
        BROVAND_WARN(TARGET, "HashrateTarget mode but target_hashrate_ths=0 — falling back to hashrate mode");
        refresh_estimates(tuner, chains);
        report.fell_back = true;
        co_return report;
    }
    std::uint32_t total_chips = 0;
    for (const auto& [id, p] : tuner.profiles) total_chips += static_cast<std::uint32_t>(p.chips.size());
    std::uint64_t weighted = 0;
    std::uint64_t count = 0;
    for (const auto& chain : chains) {
        const auto it = tuner.profiles.find(chain.chain_id);
        const std::uint64_t chips = it != tuner.profiles.end() ? it->second.chips.size() : chain.chip_count;
        const std::uint16_t mv = it != tuner.profiles.end() ? it->second.optimal_voltage_mv.value_or(chain.voltage_mv)
                                                            : chain.voltage_mv;
        weighted += chips * mv;
        count += chips;
    }
    const std::uint16_t mv = count == 0 ? FALLBACK_VOLTAGE_MV : static_cast<std::uint16_t>(weighted / count);
    const double volts = mv / 1000.0;
    const double budget =
        pb::model_power_w(model, total_chips, static_cast<std::uint8_t>(chains.size()), target, volts);
    BROVAND_INFO(TARGET, "Target mode: HashrateTarget — {} TH/s at minimum power (~{}W budget)", target,
                 text::fixed_f64(budget, 0), blog::display("target_ths", target),
                 blog::display("synthetic_budget_w", budget));
    const Budget b = build_budget(tuner, chains);
    if (!b.chips.empty()) {
        const auto allocation = pb::allocate_chip_frequencies(model, b.chips, budget, volts, tuner.settings.min_freq_mhz,
                                                              static_cast<std::uint8_t>(chains.size()), persisted);
        for (const auto& slice : b.slices) add_to(report, co_await apply_slice(tuner, commands, slice, allocation, true));
    }
    complete(tuner, chains);
    co_return report;
}

}  // namespace

Task<TargetApplyReport> apply_target_mode(AutoTuner& tuner, const std::vector<TuningChainInfo>& chains,
                                          CommandSender commands) {
    tuner.active_objective = std::string(target_mode_name(tuner.settings.target_mode));
    switch (tuner.settings.target_mode) {
        case config::TargetMode::Hashrate: {
            BROVAND_INFO(TARGET, "Target mode: Hashrate — using max stable frequencies (no power budget applied)");
            const TargetApplyReport report = co_await restore_tuned_frequencies(tuner, chains, commands);
            complete(tuner, chains);
            co_return report;
        }
        case config::TargetMode::Power: co_return co_await apply_power_target(tuner, chains, commands);
        case config::TargetMode::HashrateTarget: co_return co_await apply_hashrate_target(tuner, chains, commands);
        case config::TargetMode::Efficiency:
        case config::TargetMode::EfficiencyJth:
            if (tuner.settings.target_mode == config::TargetMode::EfficiencyJth) {
                BROVAND_INFO(TARGET,
                             "Target mode: EfficiencyJTH — minimizing operator-anchored J/TH (wattmeter "
                             "source-of-truth when available)");
            } else {
                BROVAND_INFO(TARGET, "Target mode: Efficiency — minimizing J/TH (lower voltage preferred)");
            }
            for (const auto& chain : chains) {
                if (tuner.profiles.contains(chain.chain_id)) co_await apply_efficiency_point(tuner, chain, commands);
            }
            complete(tuner, chains);
            co_return TargetApplyReport{};
    }
    co_return TargetApplyReport{};
}

// ---- efficiency operating point ------------------------------------------------------------

Task<void> apply_efficiency_point(AutoTuner& tuner, const TuningChainInfo& chain, CommandSender commands) {
    const std::uint8_t chain_id = chain.chain_id;
    const auto& capability = tuner.preset_resolution.capability_profile;
    const bool voltage_capable = tuner.settings.voltage_optimization && capability.voltage_optimization_supported &&
                                 capability.profile_key == VOLTAGE_CAPABLE_PROFILE;
    const std::uint16_t min_mv = tuner.settings.min_voltage_mv;
    const std::uint16_t floor_mhz = tuner.settings.min_freq_mhz;
    std::uint16_t target_mv = chain.voltage_mv;
    std::uint16_t reference_mv = chain.voltage_mv;
    std::vector<std::uint16_t> targets;
    {
        const profile::TuningProfile& p = tuner.profiles.at(chain_id);
        if (voltage_capable) {
            const auto* spec = brovand_asic::drivers::chip_spec_for(chain.chip_id);
            reference_mv = spec ? spec->default_voltage_mv : FALLBACK_VOLTAGE_MV;
            target_mv = min_mv;
            if (p.optimal_voltage_mv) {
                const std::uint16_t v = std::max(*p.optimal_voltage_mv, min_mv);
                const bool reached = std::any_of(p.chips.begin(), p.chips.end(), [&](const auto& chip) {
                    return pb::max_stable_mhz_at_voltage(chip, v).has_value();
                });
                if (reached) target_mv = v;
            }
        }
        const std::uint16_t chip_id = telemetry::chain_chip_id(tuner, chain_id);
        const auto ladder = family_ladder(chip_id);
        const double scale = reference_mv == 0 ? 1.0 : std::sqrt(static_cast<double>(target_mv) / reference_mv);
        for (const auto& chip : p.chips) {
            std::uint16_t f = floor_mhz;
            if (chip.max_stable_mhz != 0) {
                double raw = 0.0;
                if (const auto curve = pb::max_stable_mhz_at_voltage(chip, target_mv)) {
                    raw = *curve;
                } else {
                    raw = std::clamp(std::trunc(tuned_ceiling_mhz(tuner, chip_id, chip) * scale), 0.0, 65535.0);
                }
                const auto wanted = std::max(static_cast<std::uint16_t>(raw), floor_mhz);
                f = snap_down_on_ladder(ladder, wanted).value_or(floor_mhz);
            }
            targets.push_back(capped(tuner, chain_id, f));
        }
    }

    bool persist_voltage = false;
    if (voltage_capable) {
        auto applied = co_await apply_chain_voltage(commands, *tuner.clock, chain_id, target_mv);
        if (!applied) {
            BROVAND_WARN(TARGET, "Efficiency mode: voltage change failed", blog::field("chain_id", chain_id),
                         blog::display("error", applied.error()));
        } else if (auto read = co_await verify_chain_voltage(commands, *tuner.clock, chain_id, target_mv); !read) {
            BROVAND_WARN(TARGET, "Efficiency mode: voltage verification failed", blog::field("chain_id", chain_id),
                         blog::display("error", read.error()));
        } else if (!*read) {
            BROVAND_WARN(TARGET,
                         "Efficiency mode: voltage verification returned no readback; not persisting voltage truth",
                         blog::field("chain_id", chain_id), blog::field("target_mv", target_mv));
        } else {
            persist_voltage = true;
        }
    }
    BROVAND_INFO(TARGET, "Efficiency mode: voltage {} → {} mV for chain {}", chain.voltage_mv, target_mv, chain_id,
                 blog::field("chain_id", chain_id), blog::field("original_voltage_mv", chain.voltage_mv),
                 blog::field("optimal_voltage_mv", target_mv));

    // The profile may only be reached through the table across awaits.
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::uint8_t index = tuner.profiles.at(chain_id).chips[i].chip_index;
        auto applied = co_await apply_chip_frequency(commands, chain_id, index, targets[i]);
        if (applied) {
            const std::uint16_t kept = frequency_to_keep(tuner, chain_id, targets[i], *applied);
            tuner.profiles.at(chain_id).chips[i].operating_mhz = kept;
        } else {
            BROVAND_WARN(TARGET, "Efficiency mode: failed to apply chip frequency", blog::field("chain_id", chain_id),
                         blog::field("chip", index), blog::display("error", applied.error()));
        }
    }
    profile::TuningProfile& p = tuner.profiles.at(chain_id);
    const std::uint16_t lowest = lowest_operating_mhz(p.chips, tuner.current_mhz);
    dispatcher::DispatcherCommand work_time = dispatcher::command::UpdateWorkTime{chain_id, lowest};
    (void)co_await send_dispatcher_command(commands, std::move(work_time));
    BROVAND_INFO(TARGET, "AUTOTUNE: UpdateWorkTime chain={} min_freq={} MHz (efficiency)", chain_id, lowest);
    if (auto synced = co_await sync_dispatcher(commands); !synced) {
        BROVAND_WARN(TARGET, "Efficiency mode: dispatcher sync failed after frequency batch",
                     blog::field("chain_id", chain_id), blog::display("error", synced.error()));
    }
    profile::TuningProfile& after = tuner.profiles.at(chain_id);
    if (persist_voltage) after.optimal_voltage_mv = target_mv;
    refresh_profile_stats(after);
}

}  // namespace brovand_autotuner::tuner
