#pragma once
// The driver registry: chip identifier -> the family's shared driver.

#include <cstdint>
#include <memory>
#include <unordered_map>

#include <brovand_asic/drivers/driver.hpp>

namespace brovand_asic::drivers {

inline constexpr std::string_view ALLOW_SCAFFOLD_ENV = "BROVA_ALLOW_SCAFFOLD_ASIC_DRIVERS";
inline constexpr std::string_view CONFIRM_SCAFFOLD_ENV = "BROVA_CONFIRM_SCAFFOLD_DRIVERS_ARE_SIMULATOR_STUBS";

class DriverRegistry {
public:
    // The seven production drivers under 0x1387, 0x1397, 0x1398, 0x1362,
    // 0x1366, 0x1368 and 0x1370 (BM1398 with its midstate code at 2).
    [[nodiscard]] static DriverRegistry with_production_drivers();

    // The driver of a chip identifier, or null.
    [[nodiscard]] std::shared_ptr<const AsicDriver> get(std::uint16_t chip_id) const;
    [[nodiscard]] bool contains(std::uint16_t chip_id) const { return m_drivers.contains(chip_id); }
    [[nodiscard]] std::size_t size() const { return m_drivers.size(); }

    // Replaces any entry under the key.
    void insert(std::uint16_t chip_id, std::shared_ptr<const AsicDriver> driver);

private:
    std::unordered_map<std::uint16_t, std::shared_ptr<const AsicDriver>> m_drivers;
};

// The production registry plus, when BROVA_ALLOW_SCAFFOLD_ASIC_DRIVERS and
// BROVA_CONFIRM_SCAFFOLD_DRIVERS_ARE_SIMULATOR_STUBS are both exactly "1",
// the scaffolds under 0x1373 and 0x1372 (one BM1373 driver), 0x1489 and
// 0x1391. Only the first switch on: one WARN, no scaffolds.
[[nodiscard]] DriverRegistry build_driver_registry();

// 0 when the configured and detected identifiers agree, when either is 0 or
// when either is not a production identifier; otherwise 2 when `soft`, else 1.
[[nodiscard]] std::uint8_t classify_chip_id_conflict(std::uint16_t configured, std::uint16_t detected, bool soft);

}  // namespace brovand_asic::drivers
