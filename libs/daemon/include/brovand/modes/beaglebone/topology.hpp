#pragma once
// What the BeagleBone entry fixes before it touches the board: the chain
// UARTs actually used, the chip count and frequency, the quiet fan cap, the
// board-enable polarity and the reset lines in use, and the host-link
// choices the lab switches make.

#include <cstdint>
#include <string>
#include <vector>

#include <brovand/config/config.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_hal/platform/board_targets.hpp>

namespace brovand::am3_bb_mining {

struct ChainUartSpec {
    std::uint8_t index = 0;
    std::string device;
    friend bool operator==(const ChainUartSpec&, const ChainUartSpec&) = default;
};
// `ChainUartSpec { index: 1, device: "/dev/ttyO1" }`
[[nodiscard]] std::string debug_text(const ChainUartSpec& spec);
// "[ChainUartSpec { .. }, ..]"
[[nodiscard]] std::string debug_text(const std::vector<ChainUartSpec>& specs);

// The configured device when it exists; else the omap-serial name of
// ttyS1/2/4/5 (ttyO1/2/4/5) when that exists; else the configured one.
[[nodiscard]] std::vector<ChainUartSpec> resolve_chain_devices(
    const brovand_common::fs::Root& root, const std::vector<brovand_hal::platform::beaglebone::BoardTargetUartChain>& chains);

struct BringUpValues {
    std::uint32_t expected_chips_per_chain = 126;
    std::uint16_t target_freq_mhz = 400;
    bool frequency_clamped = false;
    std::uint8_t safe_pwm = 10;
};
[[nodiscard]] BringUpValues bring_up_values(const brovand::config::BrovandConfig& config);

// mining.voltage_mv inside 11940..15140, else 13700 (with a warning).
[[nodiscard]] std::uint16_t steady_rail_mv(std::uint16_t configured_mv);

// The chain-link switches: host baud, FastUART value and whether the
// FastUART hand-off is skipped (it is unless explicitly enabled).
struct LinkChoice {
    std::uint32_t mining_baud = 0;
    std::uint32_t fast_uart = 0x3011;
    bool skip_fast_uart = true;
};
[[nodiscard]] LinkChoice choose_link(std::uint32_t topology_mining_baud);

// BROVA_AM3_BB_OPEN_CORE_MV clamped to 11940..15140 (default 14920) and
// BROVA_AM3_BB_OPEN_CORE_HOLD_MS (default 20000).
struct OpenCoreStage {
    std::uint16_t mv = 14920;
    std::uint64_t hold_ms = 20000;
};
[[nodiscard]] OpenCoreStage open_core_stage();

}  // namespace brovand::am3_bb_mining
