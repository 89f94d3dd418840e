#pragma once
// Production drivers of the families whose register bring-up is not built
// yet: their constant operations, nonce decoding, baud divisor, pacing and
// ticket mask are the families' own; the hardware operations refuse with
// InvalidParameter until each family's driver replaces its stand-in.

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
