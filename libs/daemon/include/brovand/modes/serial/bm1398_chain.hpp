#pragma once
// BM1398 chains (S19 Pro class): the register sequence that takes an
// addressed chain from 115200 baud to the fast rate, the PLL0 table, and
// the search over candidate serial ports that keeps the first port on which
// the sequence succeeds.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <brovand/modes/serial/bm1368_chain.hpp>
#include <brovand/modes/serial/chain_common.hpp>
#include <brovand_common/error.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/serial_chain.hpp>

namespace brovand::serial_mining {

// The nearest of the eight PLL0 rows (400..700 MHz; a tie keeps the lower).
[[nodiscard]] PllEntry bm1398_pll0_for_mhz(std::uint16_t freq_mhz);

// The configured device first, then "/dev/ttyS1".."/dev/ttyS4", none twice.
[[nodiscard]] std::vector<std::string> candidate_ports(std::string_view configured);

// `port` names the device in the no-answer error. A stop `link` carries ends
// it at the next frame or within one slice of a long pause.
[[nodiscard]] brovand_common::Status init_bm1398_chain(const brovand_hal::HwEnv& env,
                                                       brovand_hal::serial_chain::SerialChainBackend& link,
                                                       std::string_view port, std::uint8_t chip_count,
                                                       std::uint16_t freq_mhz);

// Every candidate in order until one initialises; the open chain at reply
// length 7, or "BM1398 init failed on all serial ports". A stop ends the
// search at once.
[[nodiscard]] brovand_common::Result<ChainLink> bm1398_port_search(const brovand_hal::HwEnv& env,
                                                                   std::string_view configured,
                                                                   std::uint8_t chip_count, std::uint16_t freq_mhz,
                                                                   const brovand_hal::StopCheck& stop = {});

}  // namespace brovand::serial_mining
