#pragma once
// BM1362 chains on a serial UART: the traced 115200 sequence (preamble,
// addressing, broadcast block, PLL pair), the switch of chips and host to
// the fast rate, and the per-chip configuration at that rate. Lab switches
// add response probes, stop before the PLL, or add the UART_RELAY writes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <brovand/modes/serial/bm1368_chain.hpp>
#include <brovand_common/error.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/serial_chain.hpp>

namespace brovand::serial_mining {

// Once `stop` reports a stop no frame more goes out, the long settles end
// within a slice, and the init ends with an error.
[[nodiscard]] brovand_common::Result<ChainLink> init_bm1362_chain(const brovand_hal::HwEnv& env, std::string_view device,
                                                                  std::uint8_t chip_count, std::uint16_t freq_mhz,
                                                                  const brovand_hal::StopCheck& stop = {});

// MiscCtrl (0x18) = 0x00C100B0 three times, 5 ms apart.
[[nodiscard]] brovand_common::Status write_misc_ctrl_triple(const brovand_hal::HwEnv& env,
                                                            brovand_hal::serial_chain::SerialChainBackend& link);
[[nodiscard]] brovand_common::Status write_misc_ctrl_triple_chip(const brovand_hal::HwEnv& env,
                                                                 brovand_hal::serial_chain::SerialChainBackend& link,
                                                                 std::uint8_t addr);
// Only with BROVA_BM1362_ENABLE_UART_RELAY_LAB: registers 0x2C and 0x34.
[[nodiscard]] brovand_common::Status send_uart_relay_lab_broadcast(const brovand_hal::HwEnv& env,
                                                                   brovand_hal::serial_chain::SerialChainBackend& link,
                                                                   std::string_view stage);
[[nodiscard]] bool early_115200_probe_enabled();
[[nodiscard]] bool stop_after_pre_pll_probe_requested();

// GetAddress, 150 ms, replies for 500 ms, one "BM1362 probe ladder" line. A
// stop `link` carries ends it with an error before the answer window.
[[nodiscard]] brovand_common::Status probe_chain_responses(const brovand_hal::HwEnv& env,
                                                           brovand_hal::serial_chain::SerialChainBackend& link,
                                                           std::string_view stage);
// The first four bodies as "AA BB .. | CC DD ..".
[[nodiscard]] std::string format_response_samples(std::span<const std::vector<std::uint8_t>> bodies);

// BROVA_BRAIINS_GLITCH_UIO as 0..255 (optional leading "+"), else 18.
[[nodiscard]] std::uint8_t glitch_uio_index();

}  // namespace brovand::serial_mining
