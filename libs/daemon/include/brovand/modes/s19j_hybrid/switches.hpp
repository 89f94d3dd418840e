#pragma once
// The hybrid mode's environment switches and the identity files of the am2
// image: one rule per kind of switch, re-read on every call so a switch set
// in-process is seen by the next call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <brovand_common/fs.hpp>

namespace brovand::s19j_hybrid_mining {

inline constexpr std::string_view TARGET = "brovand::s19j_hybrid_mining";

// On exactly for "1", "on", "ON", "yes", "YES", "true", "TRUE"; nothing
// trimmed.
[[nodiscard]] bool env_flag(std::string_view name);
// A trimmed decimal u64 (one optional "+"); the default when unset, and with
// a WARN when malformed.
[[nodiscard]] std::uint64_t env_u64_or_default(std::string_view name, std::uint64_t fallback);

// Later chain opens of this process go through the kernel tty driver.
void prefer_kernel_uart();
// BROVA_PREFER_KERNEL_UART present with any value.
[[nodiscard]] bool prefer_kernel_uart_enabled();

// The ".25"-class board with the Kovu PSU interface.
[[nodiscard]] bool matches_xil25_kovu_fingerprint(const brovand_common::fs::Root& root);
// The first non-blank of the three chip-type marker files, trimmed.
[[nodiscard]] std::optional<std::string> read_chip_type_marker(const brovand_common::fs::Root& root);
[[nodiscard]] bool zynq_bm1362_class_recipe_enabled(const brovand_common::fs::Root& root);
[[nodiscard]] bool re018_cold_sequence_enabled(const brovand_common::fs::Root& root);
[[nodiscard]] bool fpga_uart_relay_cold_enabled(const brovand_common::fs::Root& root);
// A process whose comm is exactly "bosminer".
[[nodiscard]] bool bosminer_running(const brovand_common::fs::Root& root);

}  // namespace brovand::s19j_hybrid_mining
