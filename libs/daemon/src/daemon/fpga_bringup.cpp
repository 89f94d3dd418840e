#include <brovand/daemon/fpga_bringup.hpp>

#include <string>
#include <utility>

namespace brovand::daemon {

namespace {

class FpgaBoardBringUp final : public BoardBringUp {
public:
    brovand_common::runtime::Task<BringUpOutcome> bring_up(std::shared_ptr<DaemonContext> context) override {
        return bring_up_fpga_chains(std::move(context));
    }
};

}  // namespace

brovand_common::runtime::Task<BringUpOutcome> bring_up_fpga_chains(std::shared_ptr<DaemonContext> context) {
    (void)context;
    co_return std::unexpected(brovand_common::Error(std::string(FPGA_BRINGUP_NOT_BUILT)));
}

std::shared_ptr<BoardBringUp> fpga_board_bring_up() {
    return std::make_shared<FpgaBoardBringUp>();
}

std::shared_ptr<BoardBringUp> board_bring_up_of(const DaemonContext& context) {
    if (context.seams.board) return context.seams.board;
    return fpga_board_bring_up();
}

}  // namespace brovand::daemon
