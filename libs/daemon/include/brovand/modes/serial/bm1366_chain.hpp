#pragma once
// BM1366 chains (S19 XP / S19k Pro class, experimental): the whole bring-up
// at 115200 baud, with a first GetAddress count that the lab's rambo-mode
// tolerance may let pass short of the configured chip count, and the search
// over candidate serial ports that keeps the first port whose chain comes up.

#include <cstdint>
#include <string_view>

#include <brovand/modes/serial/bm1368_chain.hpp>
#include <brovand_common/error.hpp>
#include <brovand_hal/hw_env.hpp>

namespace brovand::serial_mining {

// Chips that must answer the first count: max(1, n - r), n - r stopping at 0.
[[nodiscard]] constexpr std::size_t bm1366_min_required(std::uint8_t chip_count, std::uint8_t rambo_max) noexcept {
    const std::size_t left = chip_count > rambo_max ? static_cast<std::size_t>(chip_count - rambo_max) : 0;
    return left < 1 ? 1 : left;
}

// Reads the experimental file afresh, resets the chips' baud, and brings the
// chain on `device` up at 115200; the open chain at reply length 9 with an
// empty input buffer.
[[nodiscard]] brovand_common::Result<ChainLink> init_bm1366_chain(const brovand_hal::HwEnv& env, std::string_view device,
                                                                  std::uint8_t chip_count, std::uint16_t freq_mhz,
                                                                  const brovand_hal::StopCheck& stop = {});

// The configured device, then "/dev/ttyS1".."/dev/ttyS4" (none twice) until
// one initialises; else "BM1366 init failed on all serial ports". A stop
// ends the search at once.
[[nodiscard]] brovand_common::Result<ChainLink> bm1366_port_search(const brovand_hal::HwEnv& env,
                                                                   std::string_view configured,
                                                                   std::uint8_t chip_count, std::uint16_t freq_mhz,
                                                                   const brovand_hal::StopCheck& stop = {});

}  // namespace brovand::serial_mining
