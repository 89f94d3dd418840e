// The least chain initialisation and serial work paths: the chain is opened
// and its chips counted; serial mining itself is not available yet.
#include <brovand/modes/s19j_hybrid/chain.hpp>

#include <brovand/modes/s19j_hybrid/presence.hpp>
#include <brovand_common/log.hpp>

#include <string>
#include <utility>

namespace brovand::s19j_hybrid_mining {

brovand_common::Result<ChainInitOutcome> init_asic_chain(const brovand_hal::HwEnv& env,
                                                         std::string_view chain_uart_device,
                                                         std::uint8_t expected_chips, std::uint16_t frequency_mhz,
                                                         bool pll_ramp) {
    (void)pll_ramp;
    BROVAND_INFO("brovand::s19j_hybrid_mining", "=== BM1362 ASIC INIT ({} chips, {} MHz) ===", expected_chips,
                 frequency_mhz);
    auto opened = brovand_hal::serial_chain::SerialChainBackend::open(env, 0, chain_uart_device, 115200);
    if (!opened) return std::unexpected(brovand_common::Error(opened.error().to_string()));
    (*opened)->set_response_len(9);
    auto probe = probe_chip_presence(**opened);
    if (!probe || probe->unique_chips == 0) {
        return std::unexpected(brovand_common::Error("BM1362 chain initialisation is not built yet"));
    }
    ChainInitOutcome out;
    out.chain = std::move(*opened);
    out.unique_chip_replies = probe->unique_chips;
    return out;
}

brovand_common::runtime::Task<brovand_common::Status> run_serial_work_dispatch(SerialDispatch dispatch) {
    (void)dispatch;
    co_return std::unexpected(brovand_common::Error("S19j hybrid serial work dispatch is not built yet"));
}

brovand_common::runtime::Task<brovand_common::Status> run_dual_chain_serial_work_dispatch(
    SerialDispatch dispatch, std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend> second_chain,
    std::uint8_t second_dspic_addr) {
    (void)dispatch;
    (void)second_chain;
    (void)second_dspic_addr;
    co_return std::unexpected(brovand_common::Error("S19j hybrid dual-chain serial work dispatch is not built yet"));
}

}  // namespace brovand::s19j_hybrid_mining
