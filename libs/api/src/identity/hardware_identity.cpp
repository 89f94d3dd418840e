#include <brovand_api/identity.hpp>

#include "ascii_case.hpp"

#include <brovand_api/cgminer_luxos.hpp>
#include <brovand_api/state.hpp>
#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_common/text.hpp>

#include <boost/pfr/core.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

namespace brovand_api {

namespace {

using brovand_asic::PicType;
using brovand_asic::drivers::ChipSpec;
using brovand_common::json::Writer;


using ascii_case::to_lower;
using ascii_case::to_upper;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

template <class T>
std::optional<std::uint8_t> u8_of(T value) {
    if (value > std::numeric_limits<std::uint8_t>::max()) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

void push_unique(std::vector<Capability>& caps, Capability cap) {
    if (std::find(caps.begin(), caps.end(), cap) == caps.end()) caps.push_back(cap);
}

void push_source(std::vector<std::string>& sources, std::string_view prefix, std::string_view value) {
    const std::string_view trimmed = brovand_common::text::trim(value);
    if (trimmed.empty()) return;
    std::string entry = std::string(prefix) + std::string(trimmed);
    if (std::find(sources.begin(), sources.end(), entry) == sources.end()) sources.push_back(std::move(entry));
}

IdentityConfidence confidence_of(std::string_view text, bool family_known, bool chip_type_blank) {
    const std::string lower = to_lower(text);
    if (lower == "exact") return IdentityConfidence::Exact;
    if (lower == "high") return IdentityConfidence::High;
    if (lower == "low" || lower == "medium") return IdentityConfidence::Low;
    return !family_known || chip_type_blank ? IdentityConfidence::Unknown : IdentityConfidence::Low;
}

SupportTier tier_of(std::optional<std::uint16_t> chip_id, const std::vector<std::string>& sources) {
    if (!chip_id) return SupportTier::Unknown;
    switch (*chip_id) {
        case 0x1387: return SupportTier::Beta;
        case 0x1362:
            for (const std::string& s : sources) {
                const std::string lower = to_lower(s);
                if (contains(lower, "am2-s19jpro-zynq") || contains(lower, "s19jproam2")) return SupportTier::Beta;
            }
            return SupportTier::Experimental;
        case 0x1366:
        case 0x1368:
        case 0x1370:
        case 0x1397:
        case 0x1398: return SupportTier::Experimental;
        default: return SupportTier::Unknown;
    }
}

std::string_view controller_kind(PicType type) {
    switch (type) {
        case PicType::Pic16F1704: return "pic16f1704";
        case PicType::DsPic33EP: return "dspic33ep";
        case PicType::NoPic: break;
    }
    return "tas-no-pic";
}

void derive_topology(HardwareIdentity& id, const MinerState& state, const ChipSpec* spec) {
    const std::size_t n = state.chains.size();
    TopologyBlock& topo = id.topology;
    if (n > 0) {
        topo.chain_count = u8_of(n);
    } else if (spec != nullptr) {
        topo.chain_count = spec->chain_count;
    }
    std::uint8_t most_chips = 0;
    for (const ChainState& c : state.chains) most_chips = std::max(most_chips, c.chips);
    if (most_chips > 0) {
        topo.chips_per_chain = most_chips;
    } else if (spec != nullptr) {
        topo.chips_per_chain = spec->chips_per_chain;
    }
    const std::optional<std::string> model =
        spec != nullptr ? std::optional<std::string>(std::string(spec->model)) : std::nullopt;
    for (std::size_t k = 0; k < n; ++k) {
        const ChainState& c = state.chains[k];
        HashboardEntry e;
        e.index = u8_of(k);
        e.chain_index = c.id;
        e.chip_model = model;
        e.chip_id = id.asic.chip_id;
        if (c.chips > 0) {
            e.chips_per_chain = c.chips;
        } else if (spec != nullptr) {
            e.chips_per_chain = spec->chips_per_chain;
        }
        e.present = c.chips > 0;
        topo.hashboards.push_back(std::move(e));
    }
    if (n == 0 && spec != nullptr) {
        for (std::size_t k = 0; k < spec->chain_count; ++k) {
            HashboardEntry e;
            e.index = u8_of(k);
            if (k < spec->chain_ids.size()) e.chain_index = spec->chain_ids[k];
            e.chip_model = model;
            e.chip_id = id.asic.chip_id;
            e.chips_per_chain = spec->chips_per_chain;
            topo.hashboards.push_back(std::move(e));
        }
    }

    std::vector<std::string> names;
    for (const ChainState& c : state.chains) {
        if (c.temp_source && !brovand_common::text::trim(*c.temp_source).empty()) names.push_back(*c.temp_source);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (std::size_t i = 0; i < names.size(); ++i) {
        TempSensorEntry t;
        t.sensor_class = names[i] == "board_sensor" ? "board-i2c" : names[i] == "soc_die_fallback" ? "xadc" : "unknown";
        t.name = names[i];
        t.index = u8_of(i);
        t.fallback_order = u8_of(i);
        id.temp_sensors.push_back(std::move(t));
    }
    topo.temp_sensors = std::move(names);

    const std::size_t f = state.fans.per_fan.size();
    if (f >= 1 && f <= 255) topo.fan_count = static_cast<std::uint8_t>(f);
    const bool known = (f >= 1 && f <= 255) || (f == 0 && state.fans.rpm != 0);
    if (known) {
        id.fan_topology.control_mode = "pwm-and-tach";
        id.fan_topology.fan_count = f == 0 ? std::uint8_t{1} : static_cast<std::uint8_t>(f);
    }
    for (const FanEntry& fan : state.fans.per_fan) {
        id.fan_topology.per_fan.push_back(
            FanEntryTopology{fan.id, fan.id, fan.id, "fan" + std::to_string(static_cast<unsigned>(fan.id))});
        id.fan_topology.tach_channels.push_back(fan.id);
        id.fan_topology.pwm_channels.push_back(fan.id);
    }
}

}  // namespace

std::string_view slug(InstallCapability capability) {
    static constexpr std::array<std::string_view, 15> SLUGS = {
        "auth-ssh",         "root-ssh",       "persistent-install",     "runtime-install",
        "restore-verified", "recovery-staged", "backup",                "physical-sd-card",
        "luxos-uninstall",  "vnish-cgminer-detected", "cv1835-emmc-proven", "bcb100-accept-unverified",
        "http-ota-or-usb-serial", "manifest-board-match", "stock-bmu-root-flasher"};
    return SLUGS[static_cast<std::size_t>(capability)];
}

HardwareInfo current_hardware_info(const AppState& state) {
    std::optional<HardwareInfo> info;
    if (state.hardware_info) info = state.hardware_info->get();
    // A default HardwareInfo is the unresolved placeholder.
    return info.value_or(HardwareInfo{});
}

}  // namespace brovand_api

namespace brovand_api::rest {

std::string platform_family_id(std::string_view control_board) {
    if (control_board.size() >= 3 && control_board.starts_with("AML")) return "antminer-amlogic";
    if (contains(control_board, "am2")) return "antminer-zynq-am2";
    return "antminer-zynq-am1";
}

std::string board_key(std::string_view control_board) {
    if (control_board.starts_with("AML") || contains(control_board, "am2")) return std::string(control_board);
    return "am1-s9";
}

std::string board_version_text(std::string_view control_board) {
    if (control_board.starts_with("AML")) return std::string(control_board);
    const std::string lower = to_lower(control_board);
    for (std::string_view family : {"am2", "xil", "am3-bb", "beaglebone", "am335", "am3", "aml"}) {
        if (contains(lower, family)) return std::string(control_board);
    }
    return "am1-s9";
}

HardwareIdentity build_hardware_identity(const MinerState& state, const HardwareInfo& info) {
    HardwareIdentity id;

    // 1. Chip family.
    const std::optional<std::uint16_t> chip_id = cgminer_luxos::chip_id_from_chip_type(info.chip_type);
    const ChipSpec* spec = chip_id ? brovand_asic::drivers::chip_spec_for(*chip_id) : nullptr;
    const bool family_known = spec != nullptr;
    const std::string_view chip_type = brovand_common::text::trim(info.chip_type);
    const std::string_view control_board = brovand_common::text::trim(info.control_board);

    // 2. Platform family and board key.
    const std::string platform = platform_family_id(info.control_board);
    const std::string key = board_key(info.control_board);

    // 3. Sources.
    std::vector<std::string> sources = info.identification_sources;
    push_source(sources, "hardware_info.chip_type:", info.chip_type);
    push_source(sources, "hardware_info.control_board:", info.control_board);

    // 4, 5, 6. Confidence, tier, anchor.
    const IdentityConfidence confidence =
        confidence_of(info.identification_confidence, family_known, chip_type.empty());
    const SupportTier tier = tier_of(chip_id, sources);
    const bool anchor = tier == SupportTier::Beta &&
                        (confidence == IdentityConfidence::Exact || confidence == IdentityConfidence::High);

    // 7. Granted capabilities.
    id.runtime_caps = {Capability::Detect,     Capability::Inventory,  Capability::Monitoring, Capability::PoolsRead,
                       Capability::ConfigRead, Capability::LogsRead,   Capability::Statistics};
    bool power_control = false;
    if (anchor) {
        for (Capability c : {Capability::PoolsRw, Capability::ConfigRw, Capability::AsicOptions, Capability::Identify,
                             Capability::Reboot, Capability::Backup}) {
            push_unique(id.runtime_caps, c);
        }
        if (platform.size() >= 14 && platform.starts_with("antminer-zynq-")) {
            push_unique(id.runtime_caps, Capability::FlashOta);
            push_unique(id.runtime_caps, Capability::Restore);
        }
        power_control = family_known && spec->pic_type != PicType::NoPic;
        if (power_control) push_unique(id.runtime_caps, Capability::PowerControl);
    }
    id.power.runtime_caps = power_control ? std::vector<Capability>{Capability::Monitoring, Capability::PowerControl}
                                          : std::vector<Capability>{Capability::Monitoring};
    id.power.writes_enabled = power_control;
    id.thermal.runtime_caps = {Capability::Monitoring};
    id.thermal.fail_closed_on_sensor_loss = true;

    // 8. Identity texts.
    id.support = tier;
    id.identity.confidence = confidence;
    if (confidence == IdentityConfidence::Unknown) {
        id.identity.note =
            info.identification_note.value_or("hardware identity has not been resolved; runtime is read-only");
    } else if (!info.identification_sources.empty()) {
        id.identity.note = info.identification_note;
    } else {
        id.identity.note = "ASIC family is derived from HardwareInfo.chip_type only; exact SKU tier is not inferred";
    }
    id.identity.sources = std::move(sources);
    if (family_known) id.identity.device_model = std::string(spec->model);
    id.identity.board_target = platform;
    id.identity.board_version = key;
    id.board.board_target = platform;
    id.board.family = "antminer";
    id.control_board.soc = key;
    if (!control_board.empty()) {
        id.board.control_board = info.control_board;
        id.control_board.control_board_id = info.control_board;
    }

    // 9. ASIC.
    if (family_known) {
        id.asic.chip_model = to_upper(chip_type);
        id.asic.cores_per_chip = spec->core_count;
        id.asic.nonce_attribution_cores = spec->hash_cores;
    }
    id.asic.chip_id = chip_id;
    if (chip_id == 0x1366 || chip_id == 0x1368 || chip_id == 0x1370) id.asic.baud = 3125000;

    // 10, 11. Topology, sensors, fans.
    derive_topology(id, state, spec);

    // 12. Power.
    if (family_known) id.power.voltage_control = std::string(brovand_asic::to_string(spec->pic_type));
    id.power.psu_protocol = info.psu_model;
    id.power.psu_model = info.psu_model;
    id.power.psu_mode = info.psu_model ? "pmbus-monitor" : "unknown";

    // 13. Controllers.
    if (family_known) {
        ControllerEntry c;
        c.kind = std::string(controller_kind(spec->pic_type));
        for (std::uint8_t a = 0x50; a <= 0x57; ++a) c.write_denied_addrs.push_back(a);
        c.degraded_fw_refuse = spec->pic_type == PicType::DsPic33EP;
        id.controllers.push_back(std::move(c));
    }

    // 14. Envelopes.
    if (family_known) id.operating_envelopes.frequency = FrequencyEnvelope{std::nullopt, spec->max_freq_mhz, std::nullopt};
    id.operating_envelopes.fan = FanEnvelope{0, 30};

    // 15. References.
    id.references.bench_checklist_ref = "bench/" + platform;

    // 16. Install, fail-safe, safe defaults.
    id.install.missing_capabilities = {InstallCapability::PersistentInstall, InstallCapability::RestoreVerified};
    if (anchor) {
        id.install.planner_outcome = "runtime-only";
        id.install.proof_scope = "exact_target_lab_only";
        id.install.required_capabilities = {InstallCapability::RuntimeInstall, InstallCapability::Backup,
                                            InstallCapability::ManifestBoardMatch};
        id.install.recovery_route_id = "antminer-" + platform + "-operator-gated";
        id.install.note = "beta means mining-proven on the current support matrix; persistent install and restore "
                          "remain operator-gated for " +
                          platform + ".";
        id.fail_safe.read_only = false;
        id.fail_safe.mutating_routes_allowed = true;
        id.fail_safe.reason = "Exact beta-anchor identity grants API mutations, but first-boot mining remains opt-in.";
    } else {
        id.install.planner_outcome = "evidence-gap";
        id.fail_safe.read_only = true;
        id.fail_safe.mutating_routes_allowed = false;
        switch (tier) {
            case SupportTier::Experimental:
                id.install.note =
                    "Experimental Antminer identity: host/runtime metadata exists, but this descriptor withholds "
                    "install and mutating runtime claims until live evidence promotes the exact SKU.";
                id.fail_safe.reason = "experimental support tier keeps this shared capability descriptor read-only";
                break;
            case SupportTier::Unsupported:
                id.install.note = "Unsupported Antminer identity for BROVA_OS Bitcoin firmware; no install or "
                                  "mutating runtime capability is granted.";
                id.fail_safe.reason = "unsupported hardware keeps this shared capability descriptor read-only";
                break;
            default:
                id.install.note =
                    "Hardware identity or exact SKU evidence is incomplete; install planner outcome is an evidence gap.";
                id.fail_safe.reason = "identity evidence gap keeps this shared capability descriptor read-only";
                break;
        }
    }
    id.fail_safe.mining_start_allowed = false;
    id.safe_defaults.mining_enabled = false;
    id.safe_defaults.fan_pwm_cap = 30;
    if (family_known) {
        id.safe_defaults.frequency_mhz = spec->default_freq;
        id.safe_defaults.voltage_mv = spec->default_voltage_mv;
    }
    return id;
}

HardwareIdentity resolve_hardware_identity(const AppState& state) {
    const MinerState runtime = *state.runtime_rx.borrow();
    return build_hardware_identity(runtime, current_hardware_info(state));
}

}  // namespace brovand_api::rest

namespace brovand_api {

namespace {

// The JSON keys of each record, one for each field in declared order: the
// writer pairs them with the fields by position.
template <class Record>
constexpr std::array<std::string_view, 0> KEYS{};

template <std::size_t N>
constexpr std::array<std::string_view, N> keys(const std::string_view (&names)[N]) {
    return std::to_array(names);
}

template <> constexpr auto KEYS<HardwareIdentity> = keys({
    "schemaVersion", "family", "identity", "support", "board", "controlBoard", "asic", "topology", "fanTopology",
    "tempSensors", "thermal", "power", "controllers", "operatingEnvelopes", "references", "runtimeCaps", "install",
    "safeDefaults", "failSafe"});
template <> constexpr auto KEYS<IdentityBlock> =
    keys({"confidence", "sources", "note", "deviceModel", "boardTarget", "boardVersion", "platform"});
template <> constexpr auto KEYS<BoardBlock> = keys({"boardTarget", "family", "controlBoard", "fixtureRefs"});
template <> constexpr auto KEYS<ControlBoardBlock> = keys({"soc", "controlBoardId", "uioModel"});
template <> constexpr auto KEYS<AsicBlock> =
    keys({"chipModel", "asicFamily", "chipId", "baud", "coresPerChip", "nonceAttributionCores"});
template <> constexpr auto KEYS<TopologyBlock> =
    keys({"chainCount", "chipsPerChain", "fanCount", "tempSensors", "hashboards"});
template <> constexpr auto KEYS<HashboardEntry> =
    keys({"index", "chainIndex", "chipModel", "asicFamily", "chipId", "chipsPerChain", "present", "serial"});
template <> constexpr auto KEYS<FanTopologyBlock> =
    keys({"controlMode", "fanCount", "tachChannels", "pwmChannels", "perFan"});
template <> constexpr auto KEYS<FanEntryTopology> = keys({"index", "tachChannel", "pwmChannel", "label"});
template <> constexpr auto KEYS<TempSensorEntry> =
    keys({"class", "name", "bus", "address", "index", "fallbackOrder"});
template <> constexpr auto KEYS<ThermalBlock> = keys({"runtimeCaps", "failClosedOnSensorLoss"});
template <> constexpr auto KEYS<PowerBlock> =
    keys({"runtimeCaps", "voltageControl", "psuProtocol", "psuMode", "psuModel", "writesEnabled"});
template <> constexpr auto KEYS<ControllerEntry> = keys({"kind", "fwVersion", "writeDeniedAddrs", "degradedFwRefuse"});
template <> constexpr auto KEYS<OperatingEnvelopes> = keys({"frequency", "voltage", "fan"});
template <> constexpr auto KEYS<FrequencyEnvelope> = keys({"minMhz", "maxMhz", "stepMhz"});
template <> constexpr auto KEYS<VoltageEnvelope> = keys({"minMv", "maxMv", "stepMv"});
template <> constexpr auto KEYS<FanEnvelope> = keys({"minPwm", "maxPwm"});
template <> constexpr auto KEYS<ReferencesBlock> = keys({"fixtureRefs", "simProfileRef", "benchChecklistRef"});
template <> constexpr auto KEYS<InstallBlock> = keys({
    "plannerOutcome", "proofScope", "requiredCapabilities", "missingCapabilities", "recoveryRouteId", "note"});
template <> constexpr auto KEYS<SafeDefaults> = keys({"miningEnabled", "fanPwmCap", "frequencyMhz", "voltageMv"});
template <> constexpr auto KEYS<FailSafe> = keys({"readOnly", "miningStartAllowed", "mutatingRoutesAllowed", "reason"});

template <class T>
constexpr bool IS_RECORD = !KEYS<T>.empty();

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct OptionalRecord : std::false_type {};
template <class T>
struct OptionalRecord<std::optional<T>> : std::bool_constant<IS_RECORD<T>> {};

template <class T>
void write_value(Writer& w, const T& value);

template <class Record>
void write_record(Writer& w, const Record& record) {
    static_assert(KEYS<Record>.size() == boost::pfr::tuple_size_v<Record>, "one key for each field");
    w.begin_object();
    boost::pfr::for_each_field(record, [&w](const auto& field, std::size_t i) {
        w.key(KEYS<Record>[i]);
        write_value(w, field);
    });
    w.end_object();
}

// A record as an object, a list as an array, an enumeration as its slug,
// an absent optional as null and a scalar as itself.
template <class T>
void write_value(Writer& w, const T& value) {
    if constexpr (IS_RECORD<T>) {
        write_record(w, value);
    } else if constexpr (OptionalRecord<T>::value) {
        if (value) {
            write_record(w, *value);
        } else {
            w.null();
        }
    } else if constexpr (IsVector<T>::value) {
        w.begin_array();
        for (const auto& item : value) write_value(w, item);
        w.end_array();
    } else if constexpr (std::is_enum_v<T>) {
        w.value(slug(value));
    } else {
        w.value(value);
    }
}

}  // namespace

void write_json(Writer& w, const HardwareIdentity& id) { write_record(w, id); }

std::string to_json(const HardwareIdentity& identity) {
    std::string out;
    Writer w(out);
    write_json(w, identity);
    return out;
}

}  // namespace brovand_api
