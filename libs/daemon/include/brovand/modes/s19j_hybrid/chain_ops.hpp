#pragma once
// BM1362 register operations of the hybrid chain initialisation and cold
// wake, over one chain UART. Blocking: every pause sleeps the calling thread
// on the given clock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <brovand_hal/error.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/serial_chain.hpp>

namespace brovand::s19j_hybrid_mining {

using brovand_hal::serial_chain::SerialChainBackend;

// "context: cause", the chain of a wrapped transport error.
[[nodiscard]] brovand_hal::HalError with_context(std::string context, const brovand_hal::HalError& cause);
// Broadcast (0x51) and one-chip (0x41) register writes, value big-endian.
[[nodiscard]] brovand_hal::HalResult<void> write_all(SerialChainBackend& chain, std::uint8_t reg,
                                                     std::uint32_t value);
[[nodiscard]] brovand_hal::HalResult<void> write_chip(SerialChainBackend& chain, std::uint8_t addr,
                                                      std::uint8_t reg, std::uint32_t value);

[[nodiscard]] brovand_hal::HalResult<void> write_misc_ctrl_triple(SerialChainBackend& chain, brovand_hal::HwClock& clock,
                                                                  std::uint32_t value);
[[nodiscard]] brovand_hal::HalResult<void> write_misc_ctrl_triple_chip(SerialChainBackend& chain,
                                                                       brovand_hal::HwClock& clock, std::uint8_t addr,
                                                                       std::uint32_t value);
[[nodiscard]] brovand_hal::HalResult<void> ablate_per_chip_misc_ctrl(SerialChainBackend& chain,
                                                                     brovand_hal::HwClock& clock, std::uint8_t chips,
                                                                     std::uint8_t interval);
// The first reply body of at least 4 bytes within 50 ms, big-endian.
[[nodiscard]] std::optional<std::uint32_t> read_chip0_register(SerialChainBackend& chain, std::uint8_t reg);

// The register words the factory jig writes for `target_baud`: FastUART
// (0x28) always, PLL1 (0x60) above 3,000,000 baud.
struct JigReclockWords {
    std::uint32_t reg28 = 0;
    std::optional<std::uint32_t> reg60;
};
[[nodiscard]] JigReclockWords jig_reclock_words(std::uint32_t r60, std::uint32_t r28, std::uint32_t target_baud);
[[nodiscard]] brovand_hal::HalResult<void> jig_reclock_bm1362(SerialChainBackend& chain, brovand_hal::HwClock& clock,
                                                              std::uint32_t target_baud);
[[nodiscard]] brovand_hal::HalResult<void> send_uart_relay_lab_broadcast(SerialChainBackend& chain,
                                                                         brovand_hal::HwClock& clock,
                                                                         std::string_view stage);

// BROVA_AM2_DUAL_CHAIN_SECOND_UART when set and not empty, else "/dev/ttyS3".
[[nodiscard]] std::string second_chain_uart_path();
// Trimmed decimal or "0x"-hex u32; the default (with a WARN) when malformed.
[[nodiscard]] std::uint32_t read_env_u32_with_default(std::string_view name, std::uint32_t fallback);
// BROVA_AM2_FASTUART_SETTLE_MS clamped to 100..3000 (default 1000).
[[nodiscard]] std::uint64_t fast_uart_settle_ms();

}  // namespace brovand::s19j_hybrid_mining
