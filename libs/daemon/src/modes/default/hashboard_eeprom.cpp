#include "hashboard_eeprom.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace brovand::daemon::detail {

std::string hashboard_eeprom_path(std::uint8_t bus, std::uint8_t address) {
    return fmt::format("/sys/bus/i2c/devices/{}-{:04x}/eeprom", bus, address);
}

std::optional<HashboardEepromImage> read_hashboard_eeprom(const brovand_common::fs::Root& root, std::size_t slot,
                                                          std::size_t min_len) {
    if (slot >= FIRST_SLOT_WITHOUT_EEPROM) return std::nullopt;
    const auto address = static_cast<std::uint8_t>(0x50 + slot);
    for (const std::uint8_t bus : {std::uint8_t{1}, std::uint8_t{0}}) {
        auto bytes = brovand_common::fs::read_bytes(root, hashboard_eeprom_path(bus, address));
        if (!bytes || bytes->size() < min_len) continue;
        const auto all = [&](std::uint8_t v) {
            return std::all_of(bytes->begin(), bytes->end(), [v](std::uint8_t b) { return b == v; });
        };
        if (all(0x00) || all(0xFF)) continue;
        return HashboardEepromImage{bus, address, std::move(*bytes)};
    }
    return std::nullopt;
}

}  // namespace brovand::daemon::detail
