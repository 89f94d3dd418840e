#include "families.hpp"

namespace brovand_asic::drivers::detail {

std::shared_ptr<const AsicDriver> make_bm1366() {
    return make_pending(PendingConstants{0x1366, "BM1366", 894, 11, 115200, 1000000, 28, PendingSplit::Wide14});
}

}  // namespace brovand_asic::drivers::detail
