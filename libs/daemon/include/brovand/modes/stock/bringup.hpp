#pragma once
// Phases 1 to 5 of the stock FPGA mode: the register window, hash-board
// detection, the PIC16 voltage controllers, the chain registers, the chip
// presence check, the operating voltage and the heartbeat thread. The boards'
// chips must have been initialised by the previous miner.

#include <brovand_common/clock.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/stock_fpga.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <optional>
#include <vector>

namespace brovand::stock_mining {

inline constexpr std::uint8_t DAC_INITIAL = 6;      // ~9.4 V
inline constexpr std::uint8_t DAC_OPERATING = 57;   // ~9.1 V
inline constexpr std::uint32_t HASH_ON_PLUG = 0x008;
inline constexpr std::uint32_t RESET_HASHBOARD = 0x034;
inline constexpr std::uint32_t QN_WRITE_DATA = 0x080;
inline constexpr std::uint32_t FAN_CONTROL = 0x084;
inline constexpr std::uint32_t TICKET_MASK = 0x08C;
inline constexpr std::uint32_t CHIP_ID_LO = 0x0F0;
inline constexpr std::uint32_t CHIP_ID_HI = 0x0F4;

struct BringUpSeams {
    brovand_hal::HwEnv env;
    std::shared_ptr<brovand_common::clock::Clock> clock;
    // After the controllers are powered (Phase 3): records the powered chains
    // for the panic hook and starts the hardware watchdog on the counter.
    std::function<void(const std::vector<std::uint8_t>& pics, std::shared_ptr<std::atomic<std::uint64_t>> liveness)>
        on_powered;
    // Starts the heartbeat thread; an error when it cannot be made. Empty: a
    // detached std::thread named "stock-pic-heartbeat".
    std::function<brovand_common::Status(std::vector<std::uint8_t> pics, brovand_common::sync::CancellationToken)>
        start_heartbeat;
};

struct BringUp {
    brovand_hal::stock_fpga::StockFpga fpga;
    std::vector<std::uint8_t> boards;
    std::vector<std::uint8_t> pics;
    bool passthrough = false;
    std::shared_ptr<std::atomic<std::uint64_t>> liveness;
};

// The error of a bring-up a stop cut short (its boards already powered down).
inline constexpr std::string_view STOPPED_DURING_BRING_UP = "stop requested during stock FPGA bring-up";

[[nodiscard]] brovand_common::runtime::Task<brovand_common::Result<BringUp>> bring_up(
    bool passthrough, brovand_common::sync::CancellationToken shutdown, BringUpSeams seams);

}  // namespace brovand::stock_mining
