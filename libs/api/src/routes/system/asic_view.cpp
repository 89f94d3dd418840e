// The pieces the chip view shares with the system information document (the
// snapshot, the measured power, the chip family, the swarm node block) and
// the chip view itself.

#include <brovand_api/routes/system/system_views.hpp>

#include <brovand_api/identity.hpp>
#include <brovand_api/nullable_json.hpp>
#include <brovand_api/routes/mcp/mcp.hpp>
#include <brovand_api/routes/fleet/swarm.hpp>
#include <brovand_api/state.hpp>
#include <brovand_asic/drivers/chip_spec.hpp>

#include <nlohmann/json.hpp>

namespace brovand_api::rest {

namespace {

using nullable_json::optional_or_null;

using nlohmann::json;

// Three-part frequency ranges: [first, last] in steps, then single values.
void append_range(std::vector<std::uint16_t>& out, std::uint16_t first, std::uint16_t last, std::uint16_t step) {
    for (std::uint32_t f = first; f <= last; f += step) out.push_back(static_cast<std::uint16_t>(f));
}

}  // namespace

SystemSnapshot take_system_snapshot(const AppState& state) {
    SystemSnapshot s;
    // One lock at a time: runtime state, identity, live power.
    s.miner = *state.runtime_rx.borrow();
    s.hardware = current_hardware_info(state);
    s.mac = read_eth0_mac(state.root);
    const LivePowerState live = state.live_power ? LivePowerState(*state.live_power->borrow()) : LivePowerState{};
    s.power = cgminer_luxos::classify_power_source(live, s.miner, s.hardware.chip_type);
    s.room_temp_tenths = state.room_temp_tenths ? state.room_temp_tenths->load() : 0;
    s.led_control = state.led_tx.has_value();
    return s;
}

double measured_watts(const cgminer_luxos::PowerReading& power) {
    const bool measured = power.source_detail == "adc_measured" || power.source_detail == "pmbus_measured";
    return power.live_power_available && measured ? static_cast<double>(power.wall_watts) : 0.0;
}

ChipFamily chip_family(std::string_view chip_type) {
    ChipFamily family;
    family.chip_id = cgminer_luxos::chip_id_from_chip_type(chip_type);
    if (!family.chip_id) return family;
    const brovand_asic::drivers::ChipSpec* spec = brovand_asic::drivers::chip_spec_for(*family.chip_id);
    if (spec == nullptr) return family;
    family.catalogued = true;
    family.model = std::string(spec->model);
    family.default_frequency_mhz = spec->default_freq;
    family.default_voltage_mv = spec->default_voltage_mv;
    return family;
}

std::vector<std::uint16_t> frequency_options(std::optional<std::uint16_t> chip_id) {
    std::vector<std::uint16_t> out;
    if (!chip_id) return out;
    switch (*chip_id) {
        case 0x1362:
            out = {400, 412, 425, 437, 450, 462, 475, 487, 500, 512, 525, 531, 537, 545, 550, 556, 562, 575, 587, 597};
            break;
        case 0x1366: append_range(out, 350, 750, 25); break;
        case 0x1368: append_range(out, 400, 600, 25); break;
        case 0x1370: append_range(out, 200, 600, 25); break;
        case 0x1397:
            append_range(out, 50, 400, 50);
            append_range(out, 425, 650, 25);
            out.insert(out.end(), {700, 750, 800});
            break;
        case 0x1398:
            append_range(out, 50, 400, 50);
            append_range(out, 425, 700, 25);
            out.insert(out.end(), {750, 800});
            break;
        default:
            append_range(out, 100, 450, 25);
            out.push_back(462);
            append_range(out, 475, 650, 25);
            append_range(out, 700, 900, 25);
            break;
    }
    return out;
}

std::string_view frequency_source(const ChainState& chain) {
    if (chain.frequency_mhz != 0 && !chain.frequency_source.empty()) return chain.frequency_source;
    if (chain.frequency_mhz != 0) return "chain_state";
    if (chain.chips != 0) return "unreported_active_chain";
    return "unavailable";
}

json swarm_node_json(const SystemSnapshot& snapshot) {
    const SwarmNodeSummary node = build_swarm_node_summary(snapshot.room_temp_tenths, snapshot.led_control ? 1U : 0U,
                                                           snapshot.miner, snapshot.mac,
                                                           measured_watts(snapshot.power));
    json capabilities = json::object();
    capabilities["canCoordinate"] = node.capabilities.can_coordinate;
    capabilities["identify"] = node.capabilities.identify;
    capabilities["mcp"] = node.capabilities.mcp;
    capabilities["roomTempInput"] = node.capabilities.room_temp_input;
    capabilities["targetTempControl"] = node.capabilities.target_temp_control;
    capabilities["targetWattsControl"] = node.capabilities.target_watts_control;

    json home = json::object();
    serialize_control_mode_block(home, node.control_mode);
    home["heatBtuH"] = node.heat_btu_h;
    home["heatWatts"] = node.heat_watts;
    home["heatingActive"] = node.heating_active;
    home["observedRoomTempC"] = optional_or_null(node.observed_room_temp_c);
    home["targetRoomTempC"] = optional_or_null(node.target_room_temp_c);
    home["targetWatts"] = optional_or_null(node.target_watts);

    json o = json::object();
    o["capabilities"] = std::move(capabilities);
    o["clusterId"] = node.cluster_id ? json(*node.cluster_id) : json(nullptr);
    o["family"] = node.family;
    o["home"] = std::move(home);
    o["nodeId"] = node.node_id;
    o["queenId"] = node.queen_id ? json(*node.queen_id) : json(nullptr);
    serialize_role_block(o, node.role);
    o["schema"] = node.schema;
    return o;
}

json system_asic_json(const SystemSnapshot& snapshot) {
    const std::string& chip_type = snapshot.hardware.chip_type;
    const ChipFamily family = chip_family(chip_type);

    std::uint16_t chip_count = 0;
    json asics = json::array();
    for (const ChainState& chain : snapshot.miner.chains) {
        chip_count = static_cast<std::uint16_t>(chip_count + chain.chips);
        json entry = json::object();
        entry["chain_id"] = chain.id;
        entry["chips"] = chain.chips;
        entry["errors"] = chain.errors;
        entry["frequency"] = chain.frequency_mhz;
        entry["frequency_source"] = frequency_source(chain);
        entry["hashrate"] = chain.hashrate_ghs;
        entry["status"] = chain.status;
        entry["temp"] = chain.temp_c ? json(static_cast<double>(*chain.temp_c)) : json(nullptr);
        entry["voltage"] = chain.voltage_mv / 1000.0;
        asics.push_back(std::move(entry));
    }

    json voltages = json::array();
    if (family.catalogued) voltages.push_back(family.default_voltage_mv);
    // The multi-domain families are matched on the text as stored.
    const bool multi_domain = chip_type == "BM1366" || chip_type == "BM1368" || chip_type == "BM1370";

    json o = json::object();
    o["ASICModel"] = chip_type;
    o["asicCount"] = chip_count;
    o["asics"] = std::move(asics);
    o["brovaSwarm"] = swarm_node_json(snapshot);
    o["defaultFrequency"] = family.default_frequency_mhz;
    o["defaultVoltage"] = family.default_voltage_mv;
    o["deviceModel"] = family.model;
    o["frequencyOptions"] = frequency_options(family.chip_id);
    o["hashDomains"] = multi_domain ? 4 : 1;
    o["swarmColor"] = "gray";
    o["voltageOptions"] = std::move(voltages);
    return o;
}

}  // namespace brovand_api::rest
