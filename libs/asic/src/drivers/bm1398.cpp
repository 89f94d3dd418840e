#include "families.hpp"

namespace brovand_asic::drivers::detail {

std::shared_ptr<const AsicDriver> make_bm1398() {
    return make_pending(PendingConstants{0x1398, "BM1398", 672, 9, 115740, 3125000, 28, PendingSplit::Bm1398});
}

}  // namespace brovand_asic::drivers::detail
