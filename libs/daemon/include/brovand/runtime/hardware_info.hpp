#pragma once
// What hardware the daemon runs on, decided once at start of the default
// mode, with how sure that answer is; plus the small hardware reads the
// mining modes call directly. Nothing here changes hardware state, and every
// step falls back to a default instead of failing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <brovand/config/config.hpp>
#include <brovand_api_types/hardware_info.hpp>
#include <brovand_asic/pic_type.hpp>
#include <brovand_hal/hw_env.hpp>

namespace brovand::runtime::hardware_info {

using brovand_api_types::hardware_info::AutotunerPresetStatus;
using brovand_api_types::hardware_info::CapabilitySummary;
using brovand_api_types::hardware_info::HardwareInfo;

// Combines the configured model, the baked board target, the control-board
// fingerprint, the identity EEPROM (else the MAC address), the hash-board
// type and the power supply (probed on I2C bus 1, or the operator's
// override). Never fails.
[[nodiscard]] HardwareInfo collect_hardware_info(const brovand_hal::HwEnv& env,
                                                 const brovand::config::BrovandConfig& config);

// Only what the configured model, the baked board target and the device
// nodes say: the chip family with its confidence, and the control board. It
// touches no bus, so it serves the modes that own their hardware while the
// API starts.
[[nodiscard]] HardwareInfo identify_hardware(const brovand_common::fs::Root& root,
                                             const brovand::config::BrovandConfig& config);

// "AML Amlogic", "BeagleBone S9", "Unknown", "Zynq am2-s17" or "Zynq am1-s9",
// from which device nodes exist.
[[nodiscard]] std::string detect_control_board(const brovand_common::fs::Root& root);

// "/tmp/miner_hwver" when it holds 1 to 31 bytes, else the longest
// letter-and-digit run (6 to 31 long) of the hash-board EEPROM.
[[nodiscard]] std::optional<std::string> read_hashboard_type(const brovand_common::fs::Root& root);

struct SysfsEepromError {
    enum class Kind : std::uint8_t {
        // 0x50 + slot does not fit in a byte.
        AddressOutOfRange,
        DeadlinePassed,
    };
    std::uint8_t slot;
    Kind kind;

    friend bool operator==(const SysfsEepromError&, const SysfsEepromError&) = default;
};

// The hash-board EEPROM of `slot` through the kernel's EEPROM driver (bus 1,
// then bus 0), retried every 50 ms on `env.clock` until `deadline`.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, SysfsEepromError> read_sysfs_eeprom(
    const brovand_hal::HwEnv& env, std::uint8_t slot, brovand_hal::HwClock::Instant deadline);

// `declarative`, unless BROVA_AM2_EEPROM_PIC_DETECT is on and a chain's
// EEPROM names a board without a PIC (preamble 0x05 0x11): then NoPic.
[[nodiscard]] brovand_asic::PicType resolve_chain_pic_type(const brovand_hal::HwEnv& env,
                                                           brovand_asic::PicType declarative,
                                                           std::uint8_t chain_count);

// Fraction of wall power that reaches the DC rail for a PSU model text.
[[nodiscard]] std::optional<double> psu_efficiency_for_model(std::string_view model);

}  // namespace brovand::runtime::hardware_info
