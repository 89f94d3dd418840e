#include <brovand/daemon/fpga_bringup_steps.hpp>

#include <brovand/daemon/context.hpp>

namespace brovand::daemon {

brovand_common::runtime::Task<brovand_common::Status> run_cold_boot(std::shared_ptr<DaemonContext> ctx,
                                                                    ColdBootInputs inputs) {
    (void)ctx;
    (void)inputs;
    co_return brovand_common::Status{};
}

}  // namespace brovand::daemon
