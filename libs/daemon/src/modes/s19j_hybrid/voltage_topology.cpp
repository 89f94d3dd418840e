#include <brovand/modes/s19j_hybrid/voltage_topology.hpp>

#include <algorithm>
#include <string>

#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand_common/ascii_case.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

namespace blog = brovand_common::log;

namespace brovand::s19j_hybrid_mining {

namespace {

constexpr std::string_view ENV_OPEN_CORE_VOLTAGE = "BROVA_AM2_OPEN_CORE_VOLTAGE";
constexpr std::string_view ENV_OPEN_CORE_MV = "BROVA_AM2_OPEN_CORE_MV";
constexpr std::string_view ENV_ALLOW_LAB_OVERVOLT = "BROVA_AM2_ALLOW_LAB_OVERVOLT";

bool open_core_requested(const brovand_common::fs::Root& root) {
    return env_flag(ENV_OPEN_CORE_VOLTAGE) && matches_xil25_kovu_fingerprint(root);
}

}  // namespace

std::string_view to_string(VoltageControllerKind kind) {
    switch (kind) {
        case VoltageControllerKind::Pic16: return "Pic16";
        case VoltageControllerKind::DsPic: return "DsPic";
        case VoltageControllerKind::NoPic: return "NoPic";
        case VoltageControllerKind::Tas5782m: return "Tas5782m";
        case VoltageControllerKind::Pmbus: return "Pmbus";
        case VoltageControllerKind::Unknown: return "Unknown";
        case VoltageControllerKind::Unspecified: return "Unspecified";
    }
    return "Unknown";
}

VoltageControllerKind voltage_controller_kind(std::string_view text) {
    const std::string lower = brovand_common::ascii_case::to_lower(brovand_common::text::trim(text));
    if (lower == "pic16") return VoltageControllerKind::Pic16;
    if (lower == "dspic") return VoltageControllerKind::DsPic;
    if (lower == "nopic") return VoltageControllerKind::NoPic;
    if (lower == "dac" || lower == "i2c_dac" || lower == "tas5782m") return VoltageControllerKind::Tas5782m;
    if (lower == "pmbus") return VoltageControllerKind::Pmbus;
    return VoltageControllerKind::Unknown;
}

void select_voltage_controller(std::uint8_t chain_id, std::uint8_t chip_count) {
    // The hybrid mode drives its rail through the dsPIC33 alone.
    const VoltageControllerKind kind = voltage_controller_kind("dspic");
    if (chip_count == 126) {
        BROVAND_INFO(TARGET, "BM1362 voltage-domain topology", blog::field("chain_id", chain_id),
                     blog::text("profile", "bm1362-s19jpro-126x42"), blog::field("chips_per_chain", 126U),
                     blog::field("domains_per_chain", 42U), blog::field("chips_per_domain", 3U),
                     blog::display("controller", to_string(kind)), blog::field("verified_from_re", true));
        return;
    }
    BROVAND_WARN(TARGET, "BM1362 voltage-domain topology unavailable for detected geometry",
                 blog::field("chain_id", chain_id), blog::field("chip_count", chip_count));
}

std::uint16_t resolve_open_core_mv(const brovand_common::fs::Root& root) {
    if (!open_core_requested(root)) return STEADY_CHIP_RAIL_MV;
    const std::uint64_t requested = env_u64_or_default(ENV_OPEN_CORE_MV, STEADY_CHIP_RAIL_MV);
    const auto target = static_cast<std::uint16_t>(
        std::clamp<std::uint64_t>(requested, STEADY_CHIP_RAIL_MV, OPEN_CORE_MAX_MV));
    if (target == STEADY_CHIP_RAIL_MV) return target;
    BROVAND_INFO(TARGET, "AM2 .25 open-core chip-rail target resolved (default 13700 unchanged elsewhere)",
                 blog::text("env", ENV_OPEN_CORE_MV), blog::field("requested_mv", requested),
                 blog::field("open_core_mv", target), blog::field("steady_mv", STEADY_CHIP_RAIL_MV),
                 blog::field("max_mv", OPEN_CORE_MAX_MV));
    return target;
}

bool open_core_ramp_armed(const brovand_common::fs::Root& root) {
    if (!open_core_requested(root)) return false;
    if (brovand_common::env::var(ENV_ALLOW_LAB_OVERVOLT) == std::optional<std::string>("1")) return true;
    const std::uint16_t requested = resolve_open_core_mv(root);
    BROVAND_WARN(TARGET,
                 "BROVA_AM2_OPEN_CORE_VOLTAGE is set on .25 but the dsPIC lab over-volt cap is NOT lifted — any "
                 "open-core target above {} mV will be SILENTLY CLAMPED to {} mV at the rail boundary. Set {}=1 to "
                 "actually reach the open-core voltage. Open-core ramp NOT armed.",
                 DSPIC_LAB_OVERVOLT_CAP_MV, DSPIC_LAB_OVERVOLT_CAP_MV, ENV_ALLOW_LAB_OVERVOLT,
                 blog::text("env", ENV_OPEN_CORE_VOLTAGE), blog::text("overvolt_env", ENV_ALLOW_LAB_OVERVOLT),
                 blog::field("hard_cap_mv", DSPIC_LAB_OVERVOLT_CAP_MV),
                 blog::field("requested_open_core_mv", requested));
    return false;
}

}  // namespace brovand::s19j_hybrid_mining
