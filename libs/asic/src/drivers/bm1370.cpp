#include "families.hpp"

namespace brovand_asic::drivers::detail {

std::shared_ptr<const AsicDriver> make_bm1370() {
    return make_pending(PendingConstants{0x1370, "BM1370", 1280, 11, 115200, 1000000, 24, PendingSplit::Wide16});
}

}  // namespace brovand_asic::drivers::detail
