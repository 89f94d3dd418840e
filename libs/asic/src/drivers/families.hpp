#pragma once
// The production driver of each chip family, for the registry.

#include <memory>

#include <brovand_asic/drivers/driver.hpp>

namespace brovand_asic::drivers::detail {

[[nodiscard]] std::shared_ptr<const AsicDriver> make_bm1387();
[[nodiscard]] std::shared_ptr<const AsicDriver> make_bm1397();
[[nodiscard]] std::shared_ptr<const AsicDriver> make_bm1398();
[[nodiscard]] std::shared_ptr<const AsicDriver> make_bm1366();
[[nodiscard]] std::shared_ptr<const AsicDriver> make_bm1368();
[[nodiscard]] std::shared_ptr<const AsicDriver> make_bm1370();

}  // namespace brovand_asic::drivers::detail
