#pragma once
// Which kind of voltage controller sits on the hash boards, decided from the
// stock image's "/etc/subtype" text (with one I2C probe where the text alone
// is not conclusive) or from the board-target description's controller text.
//
// Fail-closed: a text that is not recognised yields NoPic, so no PIC or
// dsPIC voltage command goes to a board of unknown kind; only a missing
// subtype (older or non-stock images) yields the Dspic33Ep default. None of
// these operations fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <brovand_hal/hw_env.hpp>

namespace brovand_hal::platform::subtype {

enum class VoltageControllerKind : std::uint8_t {
    // PIC at 0x20 on bus 0, confirmed by a probe.
    Pic1704,
    // dsPIC33EP controllers; the default when no subtype file exists.
    Dspic33Ep,
    // PIC16F1704 controllers of the S9 family.
    Pic16f1704,
    // No controllable voltage controller: no PIC or dsPIC voltage commands.
    NoPic,
};

// "pic1704", "dspic33ep", "pic16f1704" or "nopic".
[[nodiscard]] std::string_view to_string(VoltageControllerKind kind);

// The trimmed text of "/etc/subtype"; none when the file is missing,
// unreadable, not UTF-8 or blank.
[[nodiscard]] std::optional<std::string> read_platform_subtype(const HwEnv& env);

// The controller kind a subtype names. An AMLCtrl_/CVCtrl_/BBCtrl_ subtype
// naming BHB42XXX is confirmed by a zero-length write to 0x20 on I2C bus 0
// (through `env.i2c`); a missing acknowledgement falls back to Dspic33Ep.
[[nodiscard]] VoltageControllerKind classify_subtype(const HwEnv& env, std::optional<std::string_view> subtype);

// The override a board-target description's `voltage_controller` or
// `psu_kind` text gives; none when the text names no known controller.
[[nodiscard]] std::optional<VoltageControllerKind> classify_board_target(std::string_view text);

}  // namespace brovand_hal::platform::subtype
