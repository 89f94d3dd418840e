#include <brovand_asic/drivers/registry.hpp>

#include <brovand_asic/drivers/bm1362.hpp>
#include <brovand_asic/drivers/scaffold.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/log.hpp>

#include "families.hpp"

namespace brovand_asic::drivers {
namespace {

constexpr std::string_view TARGET = "brovand_asic::drivers";

bool exactly_one(std::string_view name) {
    const auto value = brovand_common::env::var(name);
    return value && *value == "1";
}

}  // namespace

DriverRegistry DriverRegistry::with_production_drivers() {
    DriverRegistry r;
    r.insert(0x1387, detail::make_bm1387());
    r.insert(0x1397, detail::make_bm1397());
    r.insert(0x1398, detail::make_bm1398());
    r.insert(bm1362::CHIP_ID, std::make_shared<bm1362::Bm1362Driver>());
    r.insert(0x1366, detail::make_bm1366());
    r.insert(0x1368, detail::make_bm1368());
    r.insert(0x1370, detail::make_bm1370());
    return r;
}

std::shared_ptr<const AsicDriver> DriverRegistry::get(std::uint16_t chip_id) const {
    const auto it = m_drivers.find(chip_id);
    return it == m_drivers.end() ? nullptr : it->second;
}

void DriverRegistry::insert(std::uint16_t chip_id, std::shared_ptr<const AsicDriver> driver) {
    m_drivers.insert_or_assign(chip_id, std::move(driver));
}

DriverRegistry build_driver_registry() {
    DriverRegistry r = DriverRegistry::with_production_drivers();
    if (!exactly_one(ALLOW_SCAFFOLD_ENV)) return r;
    if (!exactly_one(CONFIRM_SCAFFOLD_ENV)) {
        BROVAND_WARN(TARGET,
                     "BROVA_ALLOW_SCAFFOLD_ASIC_DRIVERS is set but the mandatory second confirmation gate "
                     "BROVA_CONFIRM_SCAFFOLD_DRIVERS_ARE_SIMULATOR_STUBS is NOT — scaffold/simulator ASIC drivers "
                     "(BM1373/BM1489) will NOT be registered. They emit projected/synthetic values, not real mining; "
                     "set BROVA_CONFIRM_SCAFFOLD_DRIVERS_ARE_SIMULATOR_STUBS=1 to explicitly acknowledge stub behavior "
                     "before they can be loaded.");
        return r;
    }
    auto bm1373 = std::make_shared<bm1373::Bm1373Driver>();
    r.insert(0x1373, bm1373);
    r.insert(0x1372, bm1373);
    r.insert(0x1489, std::make_shared<bm1489::Bm1489Driver>());
    r.insert(0x1391, std::make_shared<bm1391::Bm1391Driver>());
    return r;
}

std::uint8_t classify_chip_id_conflict(std::uint16_t configured, std::uint16_t detected, bool soft) {
    if (configured == detected || configured == 0 || detected == 0) return 0;
    const DriverRegistry production = DriverRegistry::with_production_drivers();
    if (!production.contains(configured) || !production.contains(detected)) return 0;
    return soft ? 2 : 1;
}

}  // namespace brovand_asic::drivers
