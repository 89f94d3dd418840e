#pragma once
// One S19j Pro chain of BM1362 chips from reset to accepting work: count the
// bytes that answer GetAddress, address the chips, write their registers
// (broadcast and per chip), ramp the PLL, move chips and host to the mining
// baud and check the chain still answers. It counts bytes and never parses
// a reply; whether the chain is alive is the caller's decision.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include <brovand/modes/beaglebone/uart_transport.hpp>
#include <brovand_common/error.hpp>
#include <brovand_hal/hw_clock.hpp>

namespace brovand::am3_bb_mining {

struct ChainInitReport {
    std::uint32_t assigned_chips = 0;
    std::size_t get_address_rx_bytes = 0;
    std::size_t fast_get_address_rx_bytes = 0;

    // Either count above zero.
    [[nodiscard]] bool rx_proven() const { return get_address_rx_bytes > 0 || fast_get_address_rx_bytes > 0; }
};

struct Bm1362InitValues {
    std::string_view init_plan;
    std::uint32_t init_control_bcast = 0;
    std::uint32_t init_control_per_chip = 0;
    std::uint32_t misc_pre_baud = 0;
    std::uint32_t misc_post_fast = 0;
};
inline constexpr Bm1362InitValues CANONICAL_INIT = {"canonical-bm1362-init-plan", 0x00070000, 0x000701F0, 0xFF0FC100,
                                                    0x00C100B0};
inline constexpr Bm1362InitValues LEGACY_AMLOGIC_INIT = {"legacy-amlogic", 0x00000000, 0x02000000, 0x00C100B0,
                                                         0x00C100B0};

// The ticket mask chain initialisation gives every chip: a chip returns only
// nonces whose hash meets difficulty TICKET_MASK + 1.
inline constexpr std::uint32_t TICKET_MASK = 0x000000FF;
inline constexpr double TICKET_DIFFICULTY = TICKET_MASK + 1.0;

struct PllStep {
    std::uint32_t word = 0;
    std::uint16_t mhz = 0;
    friend bool operator==(const PllStep&, const PllStep&) = default;
};
// 400 MHz up to the target (clamped to 400..597) in 25 MHz steps through the
// PLL table; at exactly 525 MHz the 525 MHz step carries 0x40A80265.
[[nodiscard]] std::vector<PllStep> build_pll_ramp(std::uint16_t target_freq_mhz);

// Command bytes after the 55 AA preamble, CRC-5 included.
[[nodiscard]] std::vector<std::uint8_t> bm1362_get_address();
[[nodiscard]] std::vector<std::uint8_t> bm1362_chain_inactive();
[[nodiscard]] std::vector<std::uint8_t> bm1362_set_chip_address(std::uint8_t address);
[[nodiscard]] std::vector<std::uint8_t> bm1362_write_broadcast(std::uint8_t reg, std::uint32_t value);
[[nodiscard]] std::vector<std::uint8_t> bm1362_write_chip(std::uint8_t address, std::uint8_t reg, std::uint32_t value);

struct ChainInitParams {
    std::uint32_t chain = 0;
    std::uint32_t mining_baud = 0;
    std::uint32_t fast_uart = 0;
    bool skip_fast_uart = true;
    std::uint32_t expected_chips_per_chain = 0;
    std::uint16_t target_freq_mhz = 0;
    bool run_miscctrl_triple_write = false;
    // A stop the caller asked for: once true, nothing more is written to the
    // chain and the init ends with an error.
    std::function<bool()> stop_requested{};
};

[[nodiscard]] brovand_common::Result<ChainInitReport> init_chain(Am335xUartTransport& transport,
                                                                 const ChainInitParams& params,
                                                                 brovand_hal::HwClock& clock);

}  // namespace brovand::am3_bb_mining
