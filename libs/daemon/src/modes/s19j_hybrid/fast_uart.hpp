#pragma once
// The second half of the chain initialisation: the fast-rate hand-off, the
// per-chip loops and the presence checks after them.

#include <cstdint>
#include <memory>
#include <string_view>

#include <brovand/modes/s19j_hybrid/chain.hpp>

namespace brovand::s19j_hybrid_mining {

struct FastUartStage {
    std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend> chain;
    std::string_view device;
    std::uint8_t expected_chips = 0;
    unsigned interval = 0;
    std::uint16_t target_mhz = 0;
    std::uint32_t pll_word = 0;
    std::uint32_t count_115200 = 0;
    brovand_hal::StopCheck stop;
};

[[nodiscard]] brovand_common::Result<InitializedChain> run_fast_uart_stage(const brovand_hal::HwEnv& env,
                                                                           FastUartStage stage);

}  // namespace brovand::s19j_hybrid_mining
