#include <brovand_autotuner/tuner/silicon_profile.hpp>

#include <brovand_autotuner/telemetry.hpp>
#include <brovand_autotuner/tuner.hpp>
#include <brovand_autotuner/tuner/ladders.hpp>
#include <brovand_common/ascii_case.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/sync/oneshot.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace blog = brovand_common::log;

namespace brovand_autotuner::tuner {
namespace {

constexpr std::string_view TARGET = "brovand_autotuner::tuner";
namespace cmd = dispatcher::command;
namespace oneshot = brovand_common::sync::oneshot;
using brovand_common::runtime::Task;

constexpr std::uint8_t UNKNOWN_SKU = 15;
// Firmware byte a dsPIC reports after a reset that corrupted it: any voltage
// write could land anywhere.
constexpr std::uint8_t CORRUPT_FW_BYTE = 0x86;
// Preset voltages from here up are chain-rail volts, not core volts.
constexpr float CHAIN_RAIL_V = 5.0F;

// Names of the SKU classes in code order.
constexpr std::array<std::string_view, UNKNOWN_SKU> SKU_NAMES{
    "BHB42601", "BHB42603", "BHB42621", "BHB42641", "BHB42631", "BHB42632", "BHB42651", "BHB42801",
    "BHB42811", "BHB42821", "BHB42831", "BHB42803", "BHB42611", "BHB42701", "BHB42841",
};
constexpr std::uint8_t SKU_BHB42803 = 11;
constexpr std::uint8_t SKU_BHB42611 = 12;

bool needs_apw12(std::uint8_t sku) { return (sku >= 7 && sku <= 11); }

// Highest chain voltage this step may set per chip family; none: frequency only.
std::optional<std::uint16_t> family_voltage_ceiling(std::uint16_t chip_id) {
    switch (chip_id) {
        case 0x1362: case 0x1366: case 0x1368: case 0x1370: case 0x1397: case 0x1398: return 14500;
        case 0x1387: return 9440;
        case 0x1485: case 0x1489: return 13500;
        default: return std::nullopt;
    }
}

bool axis_aware_clamp() {
    auto value = brovand_common::env::var(AXIS_AWARE_PVT_CLAMP_ENV);
    if (!value) return false;
    const std::string lower = brovand_common::ascii_case::to_lower(*value);
    return lower == "1" || lower == "true";
}

struct ChainPoint {
    std::uint16_t freq_mhz = 0;
    std::optional<std::uint16_t> voltage_mv;
};

// The point for one chain after the family, firmware and SKU rules, with
// their log events.
ChainPoint chain_point(const AutoTuner& tuner, std::uint8_t chain_id, const SiliconPresetRow& row, bool axis_aware) {
    const config::AutoTunerConfig& cfg = tuner.settings;
    const auto requested = static_cast<std::uint16_t>(std::min<std::uint32_t>(row.freq_mhz, 65535));
    ChainPoint point{std::min(std::max(requested, cfg.min_freq_mhz), cfg.max_freq_mhz), std::nullopt};
    const auto ceiling = family_voltage_ceiling(telemetry::chain_chip_id(tuner, chain_id));
    if (!ceiling || !std::isfinite(row.voltage_v) || row.voltage_v <= 0.0F) return point;
    const double rounded = std::round(static_cast<double>(row.voltage_v) * 1000.0);
    const auto proposed = static_cast<std::uint16_t>(std::clamp(rounded, 0.0, 65535.0));
    if (row.voltage_v >= CHAIN_RAIL_V) point.voltage_mv = std::min(std::max(proposed, cfg.min_voltage_mv), *ceiling);

    if (const auto id = tuner.board_identities.find(chain_id);
        id != tuner.board_identities.end() && id->second.dspic_fw_byte == CORRUPT_FW_BYTE) {
        BROVAND_WARN(TARGET,
                     "Silicon profile: refusing SetVoltage for fw=0x86 chain (post-PIC-RESET corruption signature); "
                     "applying freq only",
                     blog::field("chain_id", chain_id));
        point.voltage_mv.reset();
    }
    const auto sku_it = tuner.chain_pvt_sku.find(chain_id);
    if (sku_it == tuner.chain_pvt_sku.end() || sku_it->second >= UNKNOWN_SKU) return point;
    const std::uint8_t sku = sku_it->second;
    const auto envelope = pvt_envelope(sku);
    if (!envelope) return point;
    const std::string_view name = SKU_NAMES[sku];
    if (needs_apw12(sku) && proposed >= 1500) {
        BROVAND_WARN(TARGET, "Silicon profile: SKU requires APW12+ PSU; verify install preflight gate (W13.B7).",
                     blog::field("chain_id", chain_id), blog::field("sku", name),
                     blog::field("proposed_mv", proposed));
    }
    if (sku == SKU_BHB42611) {
        BROVAND_INFO(TARGET, "BHB42611 mix_levels not yet supported in W13; using symmetric freq",
                     blog::field("chain_id", chain_id), blog::field("sku", name));
    }
    const auto snapped = std::min(std::max(point.freq_mhz, envelope->min_freq_mhz), envelope->max_freq_mhz);
    if (axis_aware && proposed > 4999) {
        BROVAND_INFO(TARGET,
                     "Silicon profile: chain-rail preset voltage ({} mV) is not the core-mV axis the PVT envelope "
                     "models; applying freq-only (voltage suppressed by the chain-rail path / am2 freq-only "
                     "consumer). Not an envelope violation.",
                     proposed, blog::field("chain_id", chain_id), blog::field("sku", name),
                     blog::field("proposed_freq_mhz", point.freq_mhz), blog::field("chain_rail_mv", proposed),
                     blog::field("snapped_freq_mhz", snapped));
        return {snapped, std::nullopt};
    }
    if (point.freq_mhz != snapped || proposed < envelope->min_voltage_mv || proposed > envelope->max_voltage_mv) {
        BROVAND_WARN(TARGET,
                     "Silicon profile: (freq, volt) tuple OUTSIDE PVT envelope for SKU; snapping freq to envelope, "
                     "suppressing voltage",
                     blog::field("chain_id", chain_id), blog::field("sku", name),
                     blog::field("proposed_freq_mhz", point.freq_mhz), blog::field("proposed_volt_mv", proposed),
                     blog::field("valid_freq_min", envelope->min_freq_mhz),
                     blog::field("valid_freq_max", envelope->max_freq_mhz),
                     blog::field("valid_volt_min", envelope->min_voltage_mv),
                     blog::field("valid_volt_max", envelope->max_voltage_mv),
                     blog::field("snapped_freq_mhz", snapped));
        return {snapped, std::nullopt};
    }
    if (sku == SKU_BHB42803) point.voltage_mv.reset();
    return point;
}

// Puts the point on one chain; false when the frequency did not land (the
// chain is tried again next tick).
Task<bool> put_point(CommandSender commands, std::uint8_t chain_id, const ChainPoint& point, std::int32_t step) {
    {
        auto [tx, rx] = oneshot::channel<dispatcher::AckResult<dispatcher::Done>>();
        // Built before the await: GCC mishandles temporaries inside a co_await.
        dispatcher::DispatcherCommand command = cmd::SetChainFreq{chain_id, point.freq_mhz, std::move(tx)};
        auto sent = co_await send_dispatcher_command(commands, std::move(command));
        if (!sent) {
            BROVAND_WARN(TARGET, "Silicon profile: SetChainFreq dispatch failed", blog::field("chain_id", chain_id),
                         blog::field("error", sent.error().detail()));
            co_return false;
        }
        auto reply = co_await rx.recv();
        if (!reply) {
            BROVAND_WARN(TARGET, "Silicon profile: SetChainFreq ack channel dropped", blog::field("chain_id", chain_id));
            co_return false;
        }
        if (const auto* detail = std::get_if<std::string>(&*reply)) {
            BROVAND_WARN(TARGET, "Silicon profile: dispatcher rejected SetChainFreq", blog::field("chain_id", chain_id),
                         blog::field("target_freq_mhz", point.freq_mhz), blog::field("detail", *detail));
            co_return false;
        }
    }
    BROVAND_INFO(TARGET, "AUTOTUNE: silicon-profile broadcast freq to chain", blog::field("chain_id", chain_id),
                 blog::field("target_freq_mhz", point.freq_mhz), blog::field("step", step));
    dispatcher::DispatcherCommand work_time = cmd::UpdateWorkTime{chain_id, point.freq_mhz};
    (void)co_await send_dispatcher_command(commands, std::move(work_time));
    if (!point.voltage_mv) co_return true;

    const std::uint16_t mv = *point.voltage_mv;
    auto [tx, rx] = oneshot::channel<dispatcher::AckResult<std::uint16_t>>();
    dispatcher::DispatcherCommand command = cmd::SetVoltage{chain_id, mv, std::move(tx)};
    auto sent = co_await send_dispatcher_command(commands, std::move(command));
    if (!sent) {
        BROVAND_WARN(TARGET, "Silicon profile: SetVoltage dispatch failed", blog::field("chain_id", chain_id),
                     blog::field("error", sent.error().detail()));
        co_return true;
    }
    auto reply = co_await rx.recv();
    if (!reply) {
        BROVAND_WARN(TARGET, "Silicon profile: SetVoltage ack channel dropped", blog::field("chain_id", chain_id));
    } else if (const auto* detail = std::get_if<std::string>(&*reply)) {
        BROVAND_WARN(TARGET, "Silicon profile: dispatcher rejected SetVoltage", blog::field("chain_id", chain_id),
                     blog::field("target_mv", mv), blog::field("detail", *detail));
    } else {
        BROVAND_INFO(TARGET, "AUTOTUNE: silicon-profile voltage applied", blog::field("chain_id", chain_id),
                     blog::field("target_mv", mv), blog::field("applied_mv", std::get<std::uint16_t>(*reply)),
                     blog::field("step", step));
    }
    co_return true;
}

}  // namespace

SiliconSelectionAck select_silicon_profile(AutoTuner& tuner, SiliconProfileState& state, SiliconProfileKey key,
                                             std::string value, std::vector<SiliconPresetRow> rows) {
    state.selections.insert_or_assign(key, std::move(value));
    state.presets.insert_or_assign(std::move(key), std::move(rows));
    state.applied.clear();
    const bool live = tuner.phase == TunerPhase::Tuned || tuner.phase == TunerPhase::PartiallyTuned ||
                      tuner.phase == TunerPhase::BackgroundAdjust;
    if (live) {
        publish_status(tuner, "Silicon profile selection accepted by live autotuner", std::nullopt);
        return {"runtime autotuner accepted the silicon-profile selection; preset table will be re-pulled on the next "
                "iteration",
                true};
    }
    publish_status(tuner, "Silicon profile selection persisted; runtime apply deferred", std::nullopt);
    return {"autotuner is not in background monitoring; silicon profile will apply on the next tuning cycle", false};
}

std::optional<SiliconPresetRow> pick_silicon_preset_row(std::span<const SiliconPresetRow> rows,
                                                        config::TargetMode mode) {
    if (rows.empty()) return std::nullopt;
    const auto first_step_zero = [](std::span<const SiliconPresetRow> r) {
        const auto it = std::ranges::find(r, 0, &SiliconPresetRow::step);
        return it != r.end() ? *it : r.front();
    };
    using M = config::TargetMode;
    switch (mode) {
        case M::Hashrate: {
            const SiliconPresetRow* best = &rows.front();
            for (const auto& r : rows) {
                if (r.step >= best->step) best = &r;
            }
            return *best;
        }
        case M::Power:
        case M::HashrateTarget: return first_step_zero(rows);
        case M::Efficiency:
        case M::EfficiencyJth: {
            std::vector<SiliconPresetRow> sorted(rows.begin(), rows.end());
            std::ranges::stable_sort(sorted, {}, &SiliconPresetRow::step);
            if (sorted.size() >= 4) return sorted[sorted.size() / 2];
            return first_step_zero(sorted);
        }
    }
    return rows.front();
}

Task<void> apply_silicon_profile(AutoTuner& tuner, SiliconProfileState& state, CommandSender commands,
                                 LimiterTable& limiters) {
    const auto entry = std::ranges::find_if(state.presets, [](const auto& kv) { return !kv.second.empty(); });
    if (entry == state.presets.end()) co_return;
    const auto row = pick_silicon_preset_row(entry->second, tuner.settings.target_mode);
    const bool axis_aware = axis_aware_clamp();
    std::vector<std::uint8_t> chains;
    for (const auto& [chain_id, profile] : tuner.profiles) chains.push_back(chain_id);
    for (const std::uint8_t chain_id : chains) {
        const ChainPoint point = chain_point(tuner, chain_id, *row, axis_aware);
        if (const auto it = state.applied.find(chain_id); it != state.applied.end() &&
                                                           it->second.freq_mhz == point.freq_mhz &&
                                                           (!point.voltage_mv || it->second.voltage_mv == *point.voltage_mv)) {
            continue;
        }
        if (!co_await put_point(commands, chain_id, point, row->step)) continue;
        for (auto& [key, s] : chip_stats::chain_entries(limiters, chain_id)) {
            s.base_mhz = point.freq_mhz;
            s.profile_mhz = point.freq_mhz;
            s.clear_deficit();
            s.clean_windows = 0;
            s.boost_attempts = 0;
            chip_stats::recompute_limits(s);
        }
        state.applied[chain_id] = {point.freq_mhz, point.voltage_mv.value_or(0)};
    }
}

}  // namespace brovand_autotuner::tuner
