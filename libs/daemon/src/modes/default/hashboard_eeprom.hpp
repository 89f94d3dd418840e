#pragma once
// The kernel's view of a slot's hash-board EEPROM (address 0x50 + slot on
// I2C bus 1, else bus 0), shared by the fingerprint and the SKU reads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <brovand_common/fs.hpp>

namespace brovand::daemon::detail {

// Slots from this one on have no EEPROM address (0x50 + slot > 0xFF).
inline constexpr std::size_t FIRST_SLOT_WITHOUT_EEPROM = 0x100 - 0x50;

struct HashboardEepromImage {
    std::uint8_t bus;
    std::uint8_t address;
    std::vector<std::uint8_t> bytes;
};

// "/sys/bus/i2c/devices/{bus}-{address:04x}/eeprom".
[[nodiscard]] std::string hashboard_eeprom_path(std::uint8_t bus, std::uint8_t address);

// The first image, bus 1 then bus 0, that holds at least `min_len` bytes
// and is neither all 0x00 nor all 0xFF.
[[nodiscard]] std::optional<HashboardEepromImage> read_hashboard_eeprom(const brovand_common::fs::Root& root,
                                                                       std::size_t slot, std::size_t min_len);

}  // namespace brovand::daemon::detail
