#pragma once
// The API's read-only descriptor of the machine: the chip family and board it
// believes it runs on, how sure it is, the support tier that follows, the
// runtime capabilities granted, what an installer could do and the fail-safe
// rules. Derived afresh from the resolved HardwareInfo and a copy of the
// runtime state on every call; nothing in it is stored.

#include <brovand_api/capability.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_api_types/hardware_info.hpp>
#include <brovand_common/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_api {

struct AppState;

using HardwareInfo = brovand_api_types::hardware_info::HardwareInfo;

enum class InstallCapability : std::uint8_t {
    AuthSsh,
    RootSsh,
    PersistentInstall,
    RuntimeInstall,
    RestoreVerified,
    RecoveryStaged,
    Backup,
    PhysicalSdCard,
    LuxosUninstall,
    VnishCgminerDetected,
    Cv1835EmmcProven,
    Bcb100AcceptUnverified,
    HttpOtaOrUsbSerial,
    ManifestBoardMatch,
    StockBmuRootFlasher,
};
[[nodiscard]] std::string_view slug(InstallCapability capability);

struct IdentityBlock {
    IdentityConfidence confidence = IdentityConfidence::Unknown;
    std::vector<std::string> sources;
    std::optional<std::string> note;
    std::optional<std::string> device_model;
    std::optional<std::string> board_target;
    std::optional<std::string> board_version;
    std::string platform = "brovaos-antminer";
};

struct BoardBlock {
    std::optional<std::string> board_target;
    std::optional<std::string> family;
    std::optional<std::string> control_board;
    std::vector<std::string> fixture_refs;
};

struct ControlBoardBlock {
    std::optional<std::string> soc;
    std::optional<std::string> control_board_id;
    std::optional<std::string> uio_model;
};

// ASIC family texts are fixed for this firmware: "bitmain-bm13xx".
struct AsicBlock {
    std::optional<std::string> chip_model;
    std::string asic_family = "bitmain-bm13xx";
    std::optional<std::uint16_t> chip_id;
    std::optional<std::uint32_t> baud;
    std::optional<std::uint32_t> cores_per_chip;
    std::optional<std::uint32_t> nonce_attribution_cores;
};

struct HashboardEntry {
    std::optional<std::uint8_t> index;
    std::optional<std::uint8_t> chain_index;
    std::optional<std::string> chip_model;
    std::string asic_family = "bitmain-bm13xx";
    std::optional<std::uint16_t> chip_id;
    std::optional<std::uint16_t> chips_per_chain;
    std::optional<bool> present;
    std::optional<std::string> serial;
};

struct TopologyBlock {
    std::optional<std::uint8_t> chain_count;
    std::optional<std::uint16_t> chips_per_chain;
    std::optional<std::uint8_t> fan_count;
    std::vector<std::string> temp_sensors;
    std::vector<HashboardEntry> hashboards;
};

struct FanEntryTopology {
    std::optional<std::uint8_t> index;
    std::optional<std::uint8_t> tach_channel;
    std::optional<std::uint8_t> pwm_channel;
    std::optional<std::string> label;
};

struct FanTopologyBlock {
    // "pwm-and-tach" or "unknown" as derived here.
    std::string control_mode = "unknown";
    std::optional<std::uint8_t> fan_count;
    std::vector<std::uint8_t> tach_channels;
    std::vector<std::uint8_t> pwm_channels;
    std::vector<FanEntryTopology> per_fan;
};

struct TempSensorEntry {
    // "board-i2c", "xadc" or "unknown" as derived here.
    std::string sensor_class = "unknown";
    std::optional<std::string> name;
    std::optional<std::string> bus;
    std::optional<std::uint8_t> address;
    std::optional<std::uint8_t> index;
    std::optional<std::uint8_t> fallback_order;
};

struct ThermalBlock {
    std::vector<Capability> runtime_caps;
    bool fail_closed_on_sensor_loss = true;
};

struct PowerBlock {
    std::vector<Capability> runtime_caps;
    std::optional<std::string> voltage_control;
    std::optional<std::string> psu_protocol;
    // "pmbus-monitor" or "unknown" as derived here.
    std::string psu_mode = "unknown";
    std::optional<std::string> psu_model;
    bool writes_enabled = false;
};

struct ControllerEntry {
    // "pic16f1704", "dspic33ep" or "tas-no-pic".
    std::string kind = "unknown";
    std::optional<std::string> fw_version;
    std::vector<std::uint8_t> write_denied_addrs;
    bool degraded_fw_refuse = false;
};

struct FrequencyEnvelope {
    std::optional<std::uint16_t> min_mhz;
    std::optional<std::uint16_t> max_mhz;
    std::optional<std::uint16_t> step_mhz;
};
struct VoltageEnvelope {
    std::optional<std::uint16_t> min_mv;
    std::optional<std::uint16_t> max_mv;
    std::optional<std::uint16_t> step_mv;
};
struct FanEnvelope {
    std::optional<std::uint8_t> min_pwm;
    std::optional<std::uint8_t> max_pwm;
};
struct OperatingEnvelopes {
    std::optional<FrequencyEnvelope> frequency;
    std::optional<VoltageEnvelope> voltage;
    std::optional<FanEnvelope> fan;
};

struct ReferencesBlock {
    std::vector<std::string> fixture_refs;
    std::optional<std::string> sim_profile_ref;
    std::optional<std::string> bench_checklist_ref;
};

struct InstallBlock {
    // "supported", "ota-supported", "runtime-only" or "evidence-gap".
    std::string planner_outcome = "evidence-gap";
    std::optional<std::string> proof_scope;
    std::vector<InstallCapability> required_capabilities;
    std::vector<InstallCapability> missing_capabilities;
    std::optional<std::string> recovery_route_id;
    std::optional<std::string> note;
};

struct SafeDefaults {
    bool mining_enabled = false;
    std::uint8_t fan_pwm_cap = 30;
    std::optional<std::uint16_t> frequency_mhz;
    std::optional<std::uint16_t> voltage_mv;
};

struct FailSafe {
    bool read_only = true;
    bool mining_start_allowed = false;
    bool mutating_routes_allowed = false;
    std::string reason;
};

struct HardwareIdentity {
    std::uint16_t schema_version = 2;
    std::string family = "antminer";
    IdentityBlock identity;
    SupportTier support = SupportTier::Unknown;
    BoardBlock board;
    ControlBoardBlock control_board;
    AsicBlock asic;
    TopologyBlock topology;
    FanTopologyBlock fan_topology;
    std::vector<TempSensorEntry> temp_sensors;
    ThermalBlock thermal;
    PowerBlock power;
    std::vector<ControllerEntry> controllers;
    OperatingEnvelopes operating_envelopes;
    ReferencesBlock references;
    // The granted capabilities: the list the capability gate searches.
    std::vector<Capability> runtime_caps;
    InstallBlock install;
    SafeDefaults safe_defaults;
    FailSafe fail_safe;
};

// The whole record as one JSON object, camelCase keys in declared order,
// absent optionals as null. The writer pairs each record's table of keys
// with its fields by position: a field added here needs its key there.
void write_json(brovand_common::json::Writer& w, const HardwareIdentity& identity);
[[nodiscard]] std::string to_json(const HardwareIdentity& identity);

// A copy of the state's resolved hardware information; while nothing is
// resolved, the default record (empty board and chip texts, confidence
// "unknown", note "hardware identity has not been resolved").
[[nodiscard]] HardwareInfo current_hardware_info(const AppState& state);

}  // namespace brovand_api

namespace brovand_api::rest {

// "antminer-amlogic" (begins with "AML"), "antminer-zynq-am2" (contains
// "am2"), else "antminer-zynq-am1". Case-sensitive.
[[nodiscard]] std::string platform_family_id(std::string_view control_board);
// The control board itself when it begins with "AML" or contains "am2",
// else "am1-s9".
[[nodiscard]] std::string board_key(std::string_view control_board);
// The control board itself when it begins with "AML" or names a known board
// family (am2, xil, am3-bb, beaglebone, am335, am3, aml; letter case
// ignored), else "am1-s9".
[[nodiscard]] std::string board_version_text(std::string_view control_board);

[[nodiscard]] HardwareIdentity build_hardware_identity(const MinerState& state, const HardwareInfo& info);

// Copies the runtime state, then the resolved HardwareInfo (the unresolved
// placeholder when the slot is empty), one lock at a time, and derives the
// identity from the copies. Never fails.
[[nodiscard]] HardwareIdentity resolve_hardware_identity(const AppState& state);

}  // namespace brovand_api::rest
