#pragma once
// Questions about the chain UARTs around the hybrid chain initialisation:
// passive traffic right after the rail came up, and the lab sweep over every
// PL UART.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <brovand_hal/error.hpp>
#include <brovand_hal/hw_env.hpp>

namespace brovand::s19j_hybrid_mining {

// Bytes that arrived within 500 ms (at most 256), read straight from the
// mapped receive registers with the kernel driver left bound. Evidence
// only; a UART that cannot be mapped is the error.
[[nodiscard]] brovand_hal::HalResult<std::size_t> probe_chain_uart_after_enable(const brovand_hal::HwEnv& env,
                                                                               std::uint8_t chain_id,
                                                                               std::string_view chain_uart_device,
                                                                               std::uint8_t pic_addr);
// GetAddress on /dev/ttyS0../dev/ttyS7: the candidate with the most answering
// chips (the earlier on a tie), none when every one answered 0. The dsPIC
// behind a chain UART is launch.hpp's dspic_address_for_uart.
[[nodiscard]] std::optional<std::pair<std::string, std::uint32_t>> uart_fallback_scan(
    const brovand_hal::HwEnv& env, std::string_view default_device);

}  // namespace brovand::s19j_hybrid_mining
