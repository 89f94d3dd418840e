#include <brovand/modes/stock/heartbeat.hpp>

#include <brovand_common/log.hpp>
#include <brovand_hal/stock_fpga.hpp>
#include <brovand_hal/stock_fpga_iic.hpp>

namespace brovand::stock_mining {

namespace blog = brovand_common::log;

void pic_heartbeat_thread(brovand_hal::HwEnv env, std::vector<std::uint8_t> chains,
                          brovand_common::sync::CancellationToken token) {
    auto fpga = brovand_hal::stock_fpga::StockFpga::open(env);
    if (!fpga) {
        BROVAND_ERROR(LOG_TARGET, "Heartbeat thread: failed to open stock FPGA",
                      blog::display("error", fpga.error().to_string()));
        return;
    }
    BROVAND_INFO(LOG_TARGET, "PIC heartbeat thread running — {} chain(s), every {}ms (stock timeout ~60s)",
                 chains.size(), PIC_HEARTBEAT_INTERVAL.count(), blog::field("chains", chains.size()),
                 blog::field("interval_ms", static_cast<std::uint64_t>(PIC_HEARTBEAT_INTERVAL.count())));
    for (;;) {
        if (token.is_cancelled()) {
            BROVAND_INFO(LOG_TARGET, "PIC heartbeat stopping");
            return;
        }
        for (const std::uint8_t chain : chains) {
            auto sent = brovand_hal::stock_fpga_iic::StockFpgaIic::send_pic_heartbeat(*fpga, chain);
            if (!sent) {
                BROVAND_WARN(LOG_TARGET, "PIC heartbeat failed on chain {}", chain, blog::field("chain", chain),
                             blog::display("error", sent.error().to_string()));
            }
        }
        env.clock->sleep(PIC_HEARTBEAT_INTERVAL);
    }
}

}  // namespace brovand::stock_mining
