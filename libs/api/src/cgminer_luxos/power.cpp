#include <brovand_api/cgminer_luxos.hpp>

#include "ascii_case.hpp"

#include <brovand_api/runtime_status.hpp>
#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_common/text.hpp>

#include <array>
#include <cmath>
#include <utility>

namespace brovand_api::cgminer_luxos {

namespace {

// BM1387's figures, used when no catalogue row is found.
constexpr double FALLBACK_POWER_COEFF = 0.00011599093835538712;
constexpr double FALLBACK_CHAIN_OVERHEAD_W = 50.0;
constexpr double FALLBACK_BASE_OVERHEAD_W = 20.0;
constexpr double FALLBACK_VOLTAGE_V = 9.1;
constexpr double PSU_EFFICIENCY = 0.88;
constexpr double BTU_PER_WATT = 3.412;

std::uint32_t to_u32(double watts) { return brovand_common::num::saturating_cast<std::uint32_t>(watts); }

}  // namespace

std::optional<std::uint16_t> chip_id_from_chip_type(std::string_view chip_type) {
    static constexpr std::array<std::pair<std::string_view, std::uint16_t>, 7> KNOWN = {{
        {"BM1387", 0x1387},
        {"BM1397", 0x1397},
        {"BM1398", 0x1398},
        {"BM1362", 0x1362},
        {"BM1366", 0x1366},
        {"BM1368", 0x1368},
        {"BM1370", 0x1370},
    }};
    const std::string_view trimmed = brovand_common::text::trim(chip_type);
    if (trimmed.size() != 6) return std::nullopt;
    const std::string upper = ascii_case::to_upper(trimmed);
    for (const auto& [name, id] : KNOWN) {
        if (upper == name) return id;
    }
    return std::nullopt;
}

const brovand_asic::drivers::ChipSpec* chip_profile_for(std::string_view chip_type) {
    const std::optional<std::uint16_t> id = chip_id_from_chip_type(chip_type);
    return id ? brovand_asic::drivers::chip_spec_for(*id) : nullptr;
}

PowerReading classify_power_source(const LivePowerState& live, const MinerState& state, std::string_view chip_type) {
    PowerReading r;
    if (live_power_available(live)) {
        const std::string_view label = live_power_label(live.source);
        const LivePowerProvenance provenance = classify_live_power_label(label, live.calibrated);
        r.source = std::string(label);
        r.source_detail = std::string(provenance.kind);
        r.modeled = provenance.modeled;
        r.note = std::string(provenance.note);
        r.watts = to_u32(live.board_watts);
        r.wall_watts = to_u32(live.watts);
        r.efficiency_jth = live.efficiency_jth && std::isfinite(*live.efficiency_jth) ? *live.efficiency_jth : 0.0;
        r.btu_h = live.btu_h && std::isfinite(*live.btu_h) && *live.btu_h >= 0.0
                      ? *live.btu_h
                      : static_cast<double>(r.wall_watts) * BTU_PER_WATT;
        r.calibration_multiplier = live.calibration_multiplier;
        r.calibrated = live.calibrated;
        r.live_power_available = true;
        return r;
    }

    const brovand_asic::drivers::ChipSpec* spec = chip_profile_for(chip_type);
    if (spec == nullptr) spec = brovand_asic::drivers::chip_spec_for(0x1387);
    const double k = spec != nullptr ? spec->power_coeff : FALLBACK_POWER_COEFF;
    const double c = spec != nullptr ? spec->chain_overhead_w : FALLBACK_CHAIN_OVERHEAD_W;
    const double b = spec != nullptr ? spec->base_overhead_w : FALLBACK_BASE_OVERHEAD_W;
    const double default_v = spec != nullptr ? spec->default_voltage_mv / 1000.0 : FALLBACK_VOLTAGE_V;
    double unit = b;
    for (const ChainState& chain : state.chains) {
        // A chain switched off, asleep, or left off at bring-up draws nothing.
        if (!chain_alive(chain) || chain.frequency_mhz == 0) continue;
        const double v = chain.voltage_mv != 0 ? chain.voltage_mv / 1000.0 : default_v;
        unit += c + chain.chips * k * v * v * chain.frequency_mhz;
    }
    const double wall = unit / PSU_EFFICIENCY;
    r.watts = to_u32(unit);
    r.wall_watts = to_u32(wall);
    r.efficiency_jth = state.hashrate_ghs > 0.0 ? wall / (state.hashrate_ghs / 1000.0) : 0.0;
    r.btu_h = wall * BTU_PER_WATT;
    r.source = "static_model_fallback";
    r.source_detail = "static_power_fallback_from_miner_state";
    r.note = "Live power has not published a positive reading; values are modeled from miner state and chip-profile "
             "defaults.";
    r.live_power_available = false;
    r.modeled = true;
    r.calibrated = false;
    return r;
}

}  // namespace brovand_api::cgminer_luxos
