#pragma once
// Reference tables behind the read-only catalog documents: chip registers
// and commands, hash-board transports, power supplies, EEPROM SKUs, boot
// flows and other firmwares' interfaces. The tables live in this library's
// .cpp files; nothing here reads hardware.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace brovand_api_types::re_catalog {

// ---- chip registers and commands ------------------------------------------

struct AsicRegisterRow {
    std::uint8_t address;
    std::string_view name;
    std::uint32_t reset_value;
    std::string_view description;
};

struct AsicRegisterMap {
    // The chip family's slug ("bm1387").
    std::string_view family;
    std::string_view label;
    std::span<const AsicRegisterRow> registers;
};

[[nodiscard]] AsicRegisterMap bm1387_register_map();
[[nodiscard]] AsicRegisterMap bm1397_register_map();

struct AsicCommandRow {
    std::string_view command;
    std::optional<std::uint8_t> bm1387_byte;
    std::optional<std::uint8_t> bm1397plus_byte;
    bool broadcast;
};
[[nodiscard]] std::span<const AsicCommandRow> asic_commands();

struct ColdBootStepRow {
    std::string_view step;
    bool bm1387_required;
    bool bm1397plus_required;
};
[[nodiscard]] std::span<const ColdBootStepRow> cold_boot_steps();

struct StrideExample {
    std::uint32_t chip_count;
    std::uint32_t stride;
};
[[nodiscard]] std::span<const StrideExample> bm1397plus_stride_examples();

// ---- thermal model ---------------------------------------------------------

struct FanSafetyCap {
    std::string_view mode;
    std::string_view display;
    std::uint8_t max_pwm;
    std::uint8_t safety_cap_pwm;
};
[[nodiscard]] std::span<const FanSafetyCap> fan_safety_caps();

// ---- transports and FPGA ---------------------------------------------------

struct UartTransIoctl {
    std::string_view op;
    std::uint32_t nr;
};
[[nodiscard]] std::span<const UartTransIoctl> uart_trans_ioctls();

struct FpgaRegisterRow {
    std::uint32_t offset;
    std::string_view name;
    // "r", "w" or "rw".
    std::string_view access;
    std::string_view description;
};

struct FpgaWindow {
    std::string_view window;
    std::uint32_t index;
    std::span<const FpgaRegisterRow> registers;
};
[[nodiscard]] std::span<const FpgaWindow> fpga_windows();

inline constexpr std::uint32_t FPGA_CHAIN0_BASE = 0x43C00000;
inline constexpr std::uint32_t FPGA_CHAIN_STRIDE = 0x10000;
inline constexpr std::uint32_t FPGA_WINDOW_SIZE = 0x1000;

// ---- diode-voltage reference -----------------------------------------------

struct DiodeReferenceRow {
    std::string_view pin;
    std::optional<std::uint32_t> diode_ohms;
    std::optional<std::uint32_t> diode_tolerance_ohms;
    std::optional<float> voltage_v;
    std::optional<float> voltage_tolerance_v;
    std::optional<std::array<float, 2>> voltage_range_v;
};

struct DiodeFamily {
    std::string_view family;
    std::span<const DiodeReferenceRow> reference;
};
[[nodiscard]] std::span<const DiodeFamily> diode_families();

// ---- S21 fixture warnings --------------------------------------------------

struct FixtureWarning {
    std::string_view id;
    std::string_view fixture_evidence;
    std::string_view production_rule;
    std::string_view operator_gate;
    std::string_view source;
};
[[nodiscard]] std::span<const FixtureWarning> fixture_warnings();

// ---- APW power supply ------------------------------------------------------

struct ApwCommand {
    std::string_view command;
    std::uint8_t code;
};
[[nodiscard]] std::span<const ApwCommand> apw_commands();
// Commands with the top bit set are echoed back as their acknowledgement.
[[nodiscard]] constexpr bool apw_echo_ack(std::uint8_t code) { return code >= 0x80; }
// Set-voltage and write-calibration change the supply's output or memory.
[[nodiscard]] constexpr bool apw_destructive(std::uint8_t code) { return code == 0x83 || code == 0x86; }

struct ApwOutputRail {
    std::string_view output;
    std::string_view connector;
    std::string_view role;
    bool watchdog_can_cut;
    double voltage_min_v;
    double voltage_max_v;
    double max_current_a;
    double max_power_w;
};
// The APW12's outputs: the hash-board rail (control_board false) and the
// control-board rail.
[[nodiscard]] ApwOutputRail apw12_output_rail(bool control_board);

// Output voltage = reference + offset per count x DAC code.
inline constexpr float APW_DAC_REFERENCE_V = 15.1084F;
inline constexpr float APW_DAC_OFFSET_PER_COUNT_V = -0.013046F;
inline constexpr float APW_DAC_0XC8_VOLTAGE_V = 12.499201F;
inline constexpr float APW_ADC_RAW_800_VOLTAGE_V = 12.708658F;

// ---- voltage-controller frames ---------------------------------------------

struct ControllerOpcode {
    std::string_view opcode;
    std::uint8_t code;
};
[[nodiscard]] std::span<const ControllerOpcode> controller_opcodes();
// Flash and bootloader opcodes (1, 2, 3, 6, 7) can brick a controller.
[[nodiscard]] constexpr bool controller_opcode_destructive(std::uint8_t code) {
    return code < 8 && ((0xCEU >> code) & 1U) != 0;
}

struct WireForm {
    std::string_view name;
    std::string_view shape;
    std::string_view families;
};
[[nodiscard]] std::span<const WireForm> controller_wire_forms();

// ---- EEPROM SKUs -----------------------------------------------------------

struct BhbSkuRow {
    std::string_view pattern;
    std::string_view chip_family;
    std::string_view model_family;
    std::string_view eeprom_variant;
    std::string_view confidence;
    std::string_view source;
    std::string_view note;
};
[[nodiscard]] std::span<const BhbSkuRow> bhb_sku_catalog();
// The first catalog row whose pattern matches `sku` once trimmed of
// surrounding white space; case-sensitive.
[[nodiscard]] const BhbSkuRow* lookup_bhb_sku(std::string_view sku);

struct EepromPreamble {
    std::array<std::uint8_t, 2> bytes;
    std::string_view variant;
    std::string_view families;
};
[[nodiscard]] std::span<const EepromPreamble> eeprom_preambles();
[[nodiscard]] std::span<const std::string_view> sku_lookup_samples();

// ---- other firmwares' interfaces -------------------------------------------

// Shared with the cgminer command descriptors' kinds.
[[nodiscard]] std::string_view operation_kind_name(std::uint8_t kind);

struct LuxosPortExposure {
    std::string_view port;
    std::uint16_t port_number;
    std::string_view process;
    std::string_view auth_kind;
    bool has_tls;
    std::string_view risk_level;
    bool should_disable_by_default;
};
[[nodiscard]] std::span<const LuxosPortExposure> luxos_port_exposure();

struct VnishEndpointRow {
    std::string_view endpoint;
    std::string_view method;
    std::string_view path;
    std::string_view auth;
    // An operation kind code, 0 read .. 3 destructive.
    std::uint8_t kind;
    bool requires_confirmation;
};
[[nodiscard]] std::span<const VnishEndpointRow> vnish_endpoints();

// ---- boot orchestration and flow -------------------------------------------

[[nodiscard]] std::span<const std::string_view> orchestration_phases();
// 0 init .. 12 recovery; "" for any other value.
[[nodiscard]] std::string_view boot_subsystem_name(std::uint8_t subsystem);
[[nodiscard]] std::span<const std::array<std::uint8_t, 2>> subsystem_dependencies();
[[nodiscard]] std::span<const std::uint8_t> subsystem_bringup_order();

struct BootFlowStep {
    std::string_view phase;
    std::uint32_t min_ms;
    std::uint32_t max_ms;
    std::string_view description;
};
struct BootFlowTimeline {
    std::string_view tier;
    std::span<const BootFlowStep> timeline;
};
[[nodiscard]] std::span<const BootFlowTimeline> boot_flow_timelines();

}  // namespace brovand_api_types::re_catalog
