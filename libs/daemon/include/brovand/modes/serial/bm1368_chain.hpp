#pragma once
// BM1368 chains on a serial UART: the cold bring-up at 115200 baud (address,
// registers, PLL ramp; the chain mines at 115200), the warm re-init of a
// chain whose chips already answer on a live fast handle, and the PLL word
// search.

#include <cstdint>
#include <memory>
#include <string_view>

#include <brovand_common/error.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/serial_chain.hpp>

namespace brovand::serial_mining {

using ChainLink = std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend>;

struct Bm1368Pll {
    std::uint32_t word = 0;
    std::uint16_t actual_mhz = 0;
    friend bool operator==(const Bm1368Pll&, const Bm1368Pll&) = default;
};
// The divider set nearest `freq_mhz` (first found wins a tie).
[[nodiscard]] Bm1368Pll bm1368_pll_for_mhz(std::uint16_t freq_mhz);
// The same search over fbdiv 160..239, a tie going to the lower VCO.
[[nodiscard]] Bm1368Pll bm1370_pll_for_mhz(std::uint16_t freq_mhz);
// The same search over fbdiv 144..235, a tie going to the lower VCO.
[[nodiscard]] Bm1368Pll bm1366_pll_for_mhz(std::uint16_t freq_mhz);
// The frequency a BM1368 chain's cold init ramps to: the target limited to
// 50..800 MHz.
[[nodiscard]] std::uint16_t bm1368_target_mhz(std::uint16_t freq_mhz);

// The chain family inits of this mode take the run's stop check: once it
// reports a stop, no frame more goes to the chips and the init ends with an
// error (the caller tells the stop from a failure by its own token).
[[nodiscard]] brovand_common::Result<ChainLink> init_bm1368_chain(const brovand_hal::HwEnv& env, std::string_view device,
                                                                  std::uint8_t chip_count, std::uint16_t freq_mhz,
                                                                  const brovand_hal::StopCheck& stop = {});

// Every failed write or flush is dropped: only a stop ends it with an error.
[[nodiscard]] brovand_common::Status warm_init_bm1368_chain(const brovand_hal::HwEnv& env,
                                                            brovand_hal::serial_chain::SerialChainBackend& link,
                                                            std::uint8_t chip_count,
                                                            const brovand_hal::StopCheck& stop = {});

}  // namespace brovand::serial_mining
