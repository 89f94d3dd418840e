#include "families.hpp"

namespace brovand_asic::drivers::detail {

std::shared_ptr<const AsicDriver> make_bm1397() {
    return make_pending(PendingConstants{0x1397, "BM1397", 672, 9, 115740, 3125000, 28, PendingSplit::Wide14});
}

}  // namespace brovand_asic::drivers::detail
