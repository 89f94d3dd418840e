#pragma once
// Production drivers of the families whose register bring-up is not built
// yet: their constant operations, nonce decoding, baud divisor, pacing and
// ticket mask are the families' own; the hardware operations refuse with
// InvalidParameter until each family's driver replaces its stand-in.

#include <cstdint>
#include <memory>
#include <string_view>

#include <brovand_asic/drivers/driver.hpp>

namespace brovand_asic::drivers::detail {

// Stand-in for a family whose driver is not built yet.
enum class PendingSplit : std::uint8_t { Bm1387, Wide14, Bm1362, Bm1398, Wide16 };
struct PendingConstants {
    std::uint16_t chip_id;
    std::string_view name;
    std::uint32_t core_count;
    std::uint32_t response_len;
    std::uint32_t init_baud;
    std::uint32_t fast_baud;
    std::uint32_t fpga_ctrl;
    PendingSplit split;
};
[[nodiscard]] std::shared_ptr<const AsicDriver> make_pending(const PendingConstants& constants);

[[nodiscard]] std::shared_ptr<const AsicDriver> make_bm1387();
[[nodiscard]] std::shared_ptr<const AsicDriver> make_bm1397();
[[nodiscard]] std::shared_ptr<const AsicDriver> make_bm1398();
[[nodiscard]] std::shared_ptr<const AsicDriver> make_bm1366();
[[nodiscard]] std::shared_ptr<const AsicDriver> make_bm1368();
[[nodiscard]] std::shared_ptr<const AsicDriver> make_bm1370();

}  // namespace brovand_asic::drivers::detail
