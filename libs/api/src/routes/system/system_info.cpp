// The flat system information document: the unit's own keys plus the keys
// that fleet tools written for other miner firmwares expect, each of those
// with its provenance or listed as an unsupported placeholder.

#include <brovand_api/routes/system/system_views.hpp>

#include "ascii_case.hpp"

#include <brovand_api/identity.hpp>
#include <brovand_api/nullable_json.hpp>
#include <brovand_api/routes/autotuner/saved_preset_status.hpp>
#include <brovand_api/routes/fleet/swarm.hpp>
#include <brovand_common/text.hpp>

#include <cmath>

#include <nlohmann/json.hpp>

namespace brovand_api::rest {

namespace {

using nullable_json::optional_or_null;

using nlohmann::json;
using brovand_api_types::hardware_info::HardwareInfo;

// Compared with the hottest chain, limit included: 75.0 sets overheat_mode to 1, 74.9 leaves it 0.
constexpr double OVERHEAT_C = 75.0;
constexpr std::uint64_t TEN_MINUTES_S = 600;
constexpr std::uint64_t ONE_HOUR_S = 3600;
// Source label for keys that hold a fixed 0, so that a reader of field_sources can tell them from
// a measured zero.
constexpr std::string_view UNSUPPORTED_ZERO = "unsupported_zero_for_compatibility";

bool begins_with_aml(std::string_view board) { return board.starts_with("AML"); }

// The first chain with chips, else the first chain; none without chains.
const ChainState* first_active_chain(const std::vector<ChainState>& chains) {
    // The pointer refers into the caller's vector and is valid while that vector stays unchanged.
    // It is null just for an empty vector, which callers must check.
    for (const ChainState& chain : chains) {
        if (chain.chips != 0) return &chain;
    }
    return chains.empty() ? nullptr : &chains.front();
}

// Never below 0.0; NaN readings and chains without a reading are passed over.
double max_chain_temp(const std::vector<ChainState>& chains) {
    // fmax returns the other operand when one is NaN, so a bad reading cannot spread. Starting
    // from 0.0 means that readings of -5 and -3 give 0.0, the same as no readings.
    double max = 0.0;
    for (const ChainState& chain : chains) {
        if (chain.temp_c) max = std::fmax(max, static_cast<double>(*chain.temp_c));
    }
    return max;
}

std::string_view mode_display(brovand_api_types::OperatingMode mode) {
    switch (mode) {
        case brovand_api_types::OperatingMode::Home: return "Space Heater";
        case brovand_api_types::OperatingMode::Standard: return "Mining";
        case brovand_api_types::OperatingMode::Hacker: return "Hacker";
    }
    // Reached for a value outside the named enumerators. With no default case above, compilers can
    // warn when an enumerator is added and not handled.
    return "Mining";
}

json hardware_json(const HardwareInfo& hw, const json& identification) {
    json capabilities = json::object();
    // Both arms are made json because the conditional operator needs one common type; an unknown
    // value becomes null instead of a missing key.
    capabilities["fan_rpm_feedback"] = hw.fan_rpm_feedback ? json(*hw.fan_rpm_feedback) : json(nullptr);
    capabilities["sleep_wake_supported"] = hw.sleep_wake_supported;
    capabilities["voltage_control"] = hw.voltage_control;

    json o = json::object();
    o["autotuner"] = serialize_saved_preset_status(hw.autotuner);
    o["capabilities"] = std::move(capabilities);
    o["chip_type"] = hw.chip_type;
    o["control_board"] = hw.control_board;
    o["hb_type"] = optional_or_null(hw.hb_type);
    o["identification"] = identification;
    o["miner_serial"] = optional_or_null(hw.miner_serial);
    o["psu_fw_version"] = optional_or_null(hw.psu_fw_version);
    o["psu_model"] = optional_or_null(hw.psu_model);
    o["psu_override_active"] = hw.psu_override_active;
    o["psu_serial"] = optional_or_null(hw.psu_serial);
    o["psu_voltage_range"] = optional_or_null(hw.psu_voltage_range);
    return o;
}

}  // namespace

std::string_view platform_key(std::string_view control_board) {
    // Blank and placeholder names must be sorted out first, as they would otherwise fall through
    // to "am1-zynq" at the end.
    if (brovand_common::text::trim(control_board).empty()) return "unknown";
    const std::string lower = ascii_case::to_lower(control_board);
    if (lower == "idle-first boot" || lower == "unknown") return "unknown";
    if (begins_with_aml(control_board)) return "am3-aml";
    // These tests use the lowercased copy, so "TI AM335x BeagleBone" matches; the AML and am2
    // tests read the name as given.
    if (lower.find("beaglebone") != std::string::npos || lower.find("am3-bb") != std::string::npos ||
        lower.find("am335") != std::string::npos) {
        return "am3-bb";
    }
    if (control_board.find("am2") != std::string_view::npos) return "am2-zynq";
    return "am1-zynq";
}

std::string_view soc_name(std::string_view control_board) {
    if (begins_with_aml(control_board)) return "Amlogic A113D";
    if (control_board.find("am2") != std::string_view::npos) return "Zynq XC7Z020";
    return "Zynq XC7Z010";
}

double hashrate_average(const std::vector<history::HistorySample>& samples, std::uint64_t now_unix_s,
                        std::uint64_t window_s, double current) {
    // When the window has no average to offer, the current rate stands in, so the 10 minute and 1
    // hour keys still get a value.
    return history::window_average(samples, now_unix_s, window_s).value_or(current);
}

// Keys that repeat a fact under several names, such as uptime, uptimeSeconds and uptime_s, read
// the same member, so a change to one must be made to its twins. nlohmann::json sorts object keys
// by default, so the order of the assignments does not shape the output.
json system_info_json(const SystemSnapshot& snapshot, const HostFacts& host) {
    const MinerState& miner = snapshot.miner;
    const HardwareInfo& hw = snapshot.hardware;
    const ChipFamily family = chip_family(hw.chip_type);
    // The unit's one wall figure, the same the other views report; its
    // label says whether a meter measured it.
    const double watts = static_cast<double>(snapshot.power.wall_watts);
    const bool chip_known = !brovand_common::text::trim(hw.chip_type).empty();

    std::uint16_t chip_count = 0;
    // The addition is done in int or wider, hence the cast back; the total has to stay within
    // 65,535. Three chains of 110 chips give 330.
    for (const ChainState& chain : miner.chains) chip_count = static_cast<std::uint16_t>(chip_count + chain.chips);
    // May be null. The keys below that read it then fall back to 0, except frequency_source, which
    // says "unavailable".
    const ChainState* first = first_active_chain(miner.chains);
    const double temp2 = max_chain_temp(miner.chains);
    const std::string board = board_key(hw.control_board);
    const json identification = serialize_sources_note(hw);

    // Names the origin of selected keys. These are plain strings not tied to the assignments
    // below, so both places must be edited together when a key starts to read something else.
    json sources = json::object();
    sources["bestDiff"] = UNSUPPORTED_ZERO;
    sources["bestSessionDiff"] = UNSUPPORTED_ZERO;
    sources["chip_type"] = chip_known ? "hardware_info.chip_type" : "unknown";
    sources["coreVoltage"] = "first_active_chain.voltage_mv";
    sources["fanrpm"] = "miner_state.fans.rpm";
    sources["frequency"] = "first_active_chain.frequency_mhz";
    sources["model"] = chip_known ? "hardware_info.chip_type" : "unknown";
    // The order decides: no positive figure means "unavailable", a positive meter value means
    // measured, and the rest is modelled. A wall figure of 1200 with a meter value of 0 is
    // labelled modelled_power.wall_watts.
    sources["power"] = watts <= 0.0               ? "unavailable"
                       : measured_watts(snapshot.power) > 0.0 ? "measured_power.wall_watts"
                                                              : "modelled_power.wall_watts";
    sources["temp"] = "first_active_chain.temp_c";
    sources["temp2"] = "max_chain_temp_c";
    sources["vrTemp"] = UNSUPPORTED_ZERO;

    json o = json::object();
    o["ASICModel"] = hw.chip_type;
    o["api_version"] = "1.0.0";
    o["axeOSVersion"] = miner.version;
    o["bestDiff"] = 0;
    o["bestSessionDiff"] = 0;
    o["board"] = board;
    o["boardVersion"] = board;
    o["brovaSwarm"] = swarm_node_json(snapshot);
    o["chain_count"] = miner.chains.size();
    o["chip_count"] = chip_count;
    o["chip_type"] = hw.chip_type;
    o["coreVoltage"] = first ? first->voltage_mv : 0;
    o["coreVoltageActual"] = first ? first->voltage_mv : 0;
    o["deviceModel"] = family.model;
    o["fan2rpm"] = miner.fans.per_fan.size() >= 2 ? miner.fans.per_fan[1].rpm : 0;
    o["fanrpm"] = miner.fans.rpm;
    o["field_sources"] = std::move(sources);
    o["firmware"] = "BROVAos";
    o["frequency"] = first ? first->frequency_mhz : 0;
    o["frequency_source"] = first ? frequency_source(*first) : std::string_view("unavailable");
    o["hardware"] = hardware_json(hw, identification);
    o["hashRate"] = miner.hashrate_ghs;
    o["hashRate_10m"] = hashrate_average(host.history, host.now_unix_s, TEN_MINUTES_S, miner.hashrate_ghs);
    o["hashRate_1h"] = hashrate_average(host.history, host.now_unix_s, ONE_HOUR_S, miner.hashrate_ghs);
    o["hashRate_1m"] = miner.hashrate_5s_ghs;
    o["hashrate_ghs"] = miner.hashrate_ghs;
    o["hostname"] = host.hostname;
    o["identification"] = identification;
    o["identification_confidence"] = hw.identification_confidence;
    o["ipv4"] = host.ipv4.value_or("unknown");
    o["isUsingFallbackStratum"] = 0;
    o["live_power_available"] = snapshot.power.live_power_available;
    o["mac"] = snapshot.mac;
    o["macAddress"] = snapshot.mac;
    o["mode"] = brovand_api_types::to_string(miner.operating_mode);
    o["mode_display"] = mode_display(miner.operating_mode);
    // Puts the chip code in brackets, so "BM1387" gives "Antminer (BM1387)"; blank text takes the
    // other arm.
    o["model"] = chip_known ? "Antminer (" + hw.chip_type + ")" : std::string("Antminer (unknown ASIC)");
    o["overheat_mode"] = temp2 >= OVERHEAT_C ? 1 : 0;
    o["platform_key"] = platform_key(hw.control_board);
    o["poolDifficulty"] = miner.pool.difficulty;
    o["power"] = watts;
    o["power_calibrated"] = snapshot.power.calibrated;
    o["power_calibration_multiplier"] =
        snapshot.power.calibration_multiplier ? json(*snapshot.power.calibration_multiplier) : json(nullptr);
    o["power_fault"] = false;
    o["power_modeled"] = snapshot.power.modeled;
    o["power_note"] = snapshot.power.note;
    o["power_source"] = snapshot.power.source;
    o["power_source_detail"] = snapshot.power.source_detail;
    o["sharesAccepted"] = miner.accepted;
    o["sharesRejected"] = miner.rejected;
    o["showNewBlock"] = false;
    o["soc"] = soc_name(hw.control_board);
    o["stratumDiff"] = miner.pool.difficulty;
    o["swarmColor"] = "gray";
    // No chains gives 0.0, a chosen chain without a reading gives null, and otherwise its reading
    // is used. temp2 is a plain number in all three cases.
    o["temp"] = !first ? json(0.0) : first->temp_c ? json(static_cast<double>(*first->temp_c)) : json(nullptr);
    o["temp2"] = temp2;
    // Lists keys whose values are constants here. A key that gains a real value must leave this
    // list and, where it has one, lose its UNSUPPORTED_ZERO label above.
    o["unsupported_metrics"] =
        json::array({"bestDiff", "bestSessionDiff", "vrTemp", "isUsingFallbackStratum", "showNewBlock"});
    o["uptime"] = miner.uptime_s;
    o["uptimeSeconds"] = miner.uptime_s;
    o["uptime_s"] = miner.uptime_s;
    o["version"] = miner.version;
    o["vrTemp"] = 0;
    return o;
}

}  // namespace brovand_api::rest
