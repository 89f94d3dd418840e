#pragma once
// What the modes check just before they switch a hash board on: that it is
// a board they know, that it is not already at the dangerous temperature,
// and that the fans turn.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <brovand/runtime/hardware_info.hpp>
#include <brovand_common/error.hpp>
#include <brovand_silicon_profiles/energize_gate.hpp>

namespace brovand_hal {
class FanBackend;
class HwClock;
}
namespace brovand_hal::fan {
struct FanController;
}

namespace brovand::modes {

// Preamble 0x1104 (bytes 04 11) and 0x1105 identify the two S19j Pro
// boards; all 00 or all FF is blank; a timeout and a short or failed read
// have kinds of their own; any other preamble is malformed.
[[nodiscard]] brovand_silicon_profiles::energize_gate::EnergizeProbe classify_hashboard_eeprom(
    std::uint8_t chain,
    const std::expected<std::vector<std::uint8_t>, brovand::runtime::hardware_info::SysfsEepromError>& image);

// How a probe's debug text writes the board signature and the preamble
// bytes: in decimal, or in hex with "0x" (four and two digits).
enum class ProbeNumbers : std::uint8_t { Decimal, Hex };

// "Identified { sku: .., chain: 0, board_signature: .. }", and the other
// kinds as "Kind { chain: N }" ("MalformedPreamble" with its evidence).
[[nodiscard]] std::string probe_text(const brovand_silicon_profiles::energize_gate::EnergizeProbe& probe,
                                     ProbeNumbers numbers);

// "[a, b, ...]": each probe's text.
[[nodiscard]] std::string probes_text(std::span<const brovand_silicon_profiles::energize_gate::EnergizeProbe> probes,
                                      ProbeNumbers numbers);

// Chains 0 .. count - 1: each hash board's EEPROM header read through the
// kernel's EEPROM driver, all under one 2 s deadline on env.clock, and
// classified.
[[nodiscard]] std::vector<brovand_silicon_profiles::energize_gate::EnergizeProbe> probe_hashboards(
    const brovand_hal::HwEnv& env, std::uint8_t count);

// How each refusal for a board already at or above the dangerous temperature
// starts, in the log and in the stop reason the API shows.
inline constexpr std::string_view TOO_HOT_TO_ENERGISE = "HASH BOARD TOO HOT TO SWITCH ON";

// The fastest fan (rpm), 0 when none reads.
[[nodiscard]] std::uint32_t max_fan_rpm(const std::vector<std::pair<std::uint8_t, std::uint32_t>>& rpms);
[[nodiscard]] std::uint32_t max_fan_rpm(const brovand_hal::fan::FanController& fans);

// The fans are sampled every FAN_GATE_STEP for FAN_GATE_WINDOW after they
// were commanded on, which a fan spinning up from rest needs.
inline constexpr std::chrono::milliseconds FAN_GATE_STEP{200};
inline constexpr std::chrono::seconds FAN_GATE_WINDOW{3};

struct FanRpmProof {
    bool cleared = false;
    // The last fastest fan sampled.
    std::uint32_t rpm = 0;
};

// The refusal of a unit whose every fan still stands still at the window's
// end, in the log and in the stop reason the API shows.
inline constexpr std::string_view FAN_RPM_GATE_REFUSAL =
    "FAN RPM GATE — every fan reads 0 RPM 3 s after the fans were commanded on; hash boards left off";

// Samples the fastest fan at that cadence on `clock`'s blocking sleeps; the
// first sample that reaches `min_rpm` clears.
[[nodiscard]] FanRpmProof fan_rpm_gate(const std::function<std::uint32_t()>& fastest_rpm, brovand_hal::HwClock& clock,
                                       std::uint32_t min_rpm);
[[nodiscard]] FanRpmProof fan_rpm_gate(const brovand_hal::fan::FanController& fans, brovand_hal::HwClock& clock,
                                       std::uint32_t min_rpm);

// The gate over a backend's fans just before the first supply or rail: any
// fan turning within the window clears (logged under `log_target`); else
// the refusal is logged and returned.
[[nodiscard]] brovand_common::Status prove_fans_turn(brovand_hal::FanBackend& fans, brovand_hal::HwClock& clock,
                                                     std::string_view log_target);

}  // namespace brovand::modes
