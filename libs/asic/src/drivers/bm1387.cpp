#include "families.hpp"

namespace brovand_asic::drivers::detail {

std::shared_ptr<const AsicDriver> make_bm1387() {
    return make_pending(PendingConstants{0x1387, "BM1387", 114, 9, 115200, 6000000, 12, PendingSplit::Bm1387});
}

}  // namespace brovand_asic::drivers::detail
