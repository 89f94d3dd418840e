#pragma once
// The am2 glitch-monitor block, for diagnostics only: a window dump of its
// first sixteen words and a short timeline of the work-transmit registers
// right after the first dispatches. Without the block everything degrades to
// log lines; nothing here can fail the bring-up.

#include <cstdint>
#include <optional>
#include <string_view>

#include <brovand/modes/s19j_hybrid/fpga_diag.hpp>
#include <brovand_hal/glitch_monitor.hpp>
#include <brovand_hal/hw_env.hpp>

namespace brovand::s19j_hybrid_mining {

inline constexpr std::uint8_t GLITCH_MONITOR_UIO_FALLBACK = 18;

// The lowest UIO whose trimmed name contains "glitch-monitor" or
// "glitch_monitor"; looked up on every call.
[[nodiscard]] std::optional<std::uint8_t> find_glitch_monitor_uio(const brovand_common::fs::Root& root);
// At the found index, else 18; none when it will not open.
[[nodiscard]] std::optional<brovand_hal::glitch_monitor::BraiinsGlitchMonitor> open_glitch_monitor(
    const brovand_hal::HwEnv& env);
void dump_glitch_window(const brovand_hal::HwEnv& env, std::string_view phase);
// Twelve samples over 300 ms at fixed offsets from one start; only the
// first and the changed ones are logged.
void sample_glitch_monitor(const brovand_hal::HwEnv& env, const HybridFpgaChain& chain, std::string_view phase);

}  // namespace brovand::s19j_hybrid_mining
