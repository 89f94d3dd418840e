#include "families.hpp"

namespace brovand_asic::drivers::detail {

std::shared_ptr<const AsicDriver> make_bm1368() {
    return make_pending(PendingConstants{0x1368, "BM1368", 1280, 11, 115200, 3000000, 24, PendingSplit::Wide16});
}

}  // namespace brovand_asic::drivers::detail
