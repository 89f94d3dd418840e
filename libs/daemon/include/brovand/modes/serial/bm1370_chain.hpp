#pragma once
// BM1370 chains (experimental): the whole bring-up at 115200 baud with a
// GetAddress check before and after, one PLL write and no warm path.

#include <cstdint>
#include <string_view>

#include <brovand/modes/serial/bm1368_chain.hpp>
#include <brovand_common/error.hpp>
#include <brovand_hal/hw_env.hpp>

namespace brovand::serial_mining {

[[nodiscard]] brovand_common::Result<ChainLink> init_bm1370_chain(const brovand_hal::HwEnv& env, std::string_view device,
                                                                  std::uint8_t chip_count, std::uint16_t freq_mhz,
                                                                  const brovand_hal::StopCheck& stop = {});

}  // namespace brovand::serial_mining
