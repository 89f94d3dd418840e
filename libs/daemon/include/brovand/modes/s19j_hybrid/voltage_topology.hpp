#pragma once
// The chip-rail side of an S19j Pro hash board: which controller kind drives
// it, how the BM1362 chips group into voltage domains, and the lab-only
// open-core target of the ".25"-class board.

#include <cstdint>
#include <string_view>

#include <brovand_common/fs.hpp>

namespace brovand::s19j_hybrid_mining {

enum class VoltageControllerKind : std::uint8_t { Pic16, DsPic, NoPic, Tas5782m, Pmbus, Unknown, Unspecified };

[[nodiscard]] std::string_view to_string(VoltageControllerKind kind);
// Trimmed and ASCII lower-cased first; anything unknown is Unknown.
[[nodiscard]] VoltageControllerKind voltage_controller_kind(std::string_view text);

inline constexpr std::uint16_t STEADY_CHIP_RAIL_MV = 13700;
inline constexpr std::uint16_t OPEN_CORE_MAX_MV = 15140;
inline constexpr std::uint16_t DSPIC_LAB_OVERVOLT_CAP_MV = 14500;

// Logs the chain's voltage-domain topology (or that this geometry has none).
void select_voltage_controller(std::uint8_t chain_id, std::uint8_t chip_count);
// The open-core target, 13700..15140 mV; 13700 off the ".25"-class board or
// without BROVA_AM2_OPEN_CORE_VOLTAGE.
[[nodiscard]] std::uint16_t resolve_open_core_mv(const brovand_common::fs::Root& root);
// Only with BROVA_AM2_ALLOW_LAB_OVERVOLT exactly "1": below it the dsPIC
// layer would clamp the target to 14500 mV silently.
[[nodiscard]] bool open_core_ramp_armed(const brovand_common::fs::Root& root);

}  // namespace brovand::s19j_hybrid_mining
