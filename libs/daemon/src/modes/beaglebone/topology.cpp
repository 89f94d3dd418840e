/*
 * Works out the settings the bring-up uses from the configuration, the device tree of files under
 * root and environment overrides. The functions are independent of each other and hold no state.
 * They pick the UART device per chain, bound the frequency, fan duty and rail voltage, and choose
 * the link speed and open-core stage. Out-of-range values are replaced rather than refused.
 */
#include <brovand/modes/beaglebone/topology.hpp>

#include <brovand/modes/beaglebone/codecs.hpp>
#include <brovand/modes/beaglebone/events.hpp>
#include <brovand/modes/beaglebone/safety_guard.hpp>

#include "fields.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace brovand::am3_bb_mining {

namespace {

// Backslash and quote are escaped so that the closing quote stays unambiguous; a device named a"b
// prints as "a\"b".
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}
}  // namespace

std::string debug_text(const ChainUartSpec& spec) {
    return fmt::format("ChainUartSpec {{ index: {}, device: {} }}", spec.index, debug_quoted(spec.device));
}

std::string debug_text(const std::vector<ChainUartSpec>& specs) {
    std::string out = "[";
    for (std::size_t i = 0; i < specs.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_text(specs[i]);
    }
    out += ']';
    return out;
}

// Keeps a configured device that exists and otherwise tries its ttyO counterpart: /dev/ttyS4
// becomes /dev/ttyO4 when only the latter is present. If neither exists, or the name is not in the
// table, the configured name is kept, so a missing device is not reported here. Order and chain
// indices are preserved.
std::vector<ChainUartSpec> resolve_chain_devices(
    const brovand_common::fs::Root& root,
    const std::vector<brovand_hal::platform::beaglebone::BoardTargetUartChain>& chains) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> OMAP = {
        {{"/dev/ttyS1", "/dev/ttyO1"}, {"/dev/ttyS2", "/dev/ttyO2"}, {"/dev/ttyS4", "/dev/ttyO4"},
         {"/dev/ttyS5", "/dev/ttyO5"}}};
    std::vector<ChainUartSpec> out;
    for (const auto& c : chains) {
        std::string device = c.device;
        if (!brovand_common::fs::exists(root, device)) {
            for (const auto& [s, o] : OMAP) {
                if (device == s && brovand_common::fs::exists(root, o)) device = std::string(o);
            }
        }
        out.push_back({c.index, std::move(device)});
    }
    return out;
}

BringUpValues bring_up_values(const brovand::config::BrovandConfig& config) {
    BringUpValues v;
    v.expected_chips_per_chain = config.mining.serial_chip_count.value_or(126);
    // A configured 650 becomes 597 and 300 becomes 400. The next line compares the result with the
    // configured value, so the caller can tell that it was changed.
    v.target_freq_mhz = std::clamp<std::uint16_t>(config.mining.frequency_mhz, 400, 597);
    v.frequency_clamped = v.target_freq_mhz != config.mining.frequency_mhz;
    v.safe_pwm = quiet_safe_pwm(config.thermal.fan_min_pwm, config.thermal.fan_max_pwm);
    return v;
}

std::uint16_t steady_rail_mv(std::uint16_t configured_mv) {
    // Both limits are accepted as they are. A value outside them falls back to 13700 instead of
    // the nearest limit, so 11000 gives 13700, not 11940.
    if (configured_mv >= 11940 && configured_mv <= 15140) return configured_mv;
    events::voltage_outside_dac_range(configured_mv, 13700, 11940, 15140);
    return 13700;
}

// The baud and register value overrides are applied whether or not the fast UART write is enabled.
// skip_fast_uart ends up false only when the enable flag is present and the skip flag is not.
LinkChoice choose_link(std::uint32_t topology_mining_baud) {
    LinkChoice c;
    c.mining_baud = topology_mining_baud;
    if (auto baud = env_u32_override("BROVA_AM3_BB_MINING_BAUD")) {
        events::mining_baud_override(topology_mining_baud, *baud);
        c.mining_baud = *baud;
    }
    if (auto fast = env_u32_override("BROVA_AM3_BB_FAST_UART_VALUE")) {
        events::fast_uart_value_override(0x3011, *fast);
        c.fast_uart = *fast;
    }
    if (detail::env_flag_present("BROVA_AM3_BB_ENABLE_FAST_UART")) {
        events::fast_uart_enable_override();
        c.skip_fast_uart = detail::env_flag_present("BROVA_AM3_BB_SKIP_FAST_UART");
        if (c.skip_fast_uart) events::skipping_fast_uart_write();
    } else {
        events::defaulting_to_115200_mining();
        events::skipping_fast_uart_write();
        c.skip_fast_uart = true;
    }
    return c;
}

OpenCoreStage open_core_stage() {
    OpenCoreStage s;
    if (auto mv = env_u32_override("BROVA_AM3_BB_OPEN_CORE_MV")) {
        // Clamping comes before the narrowing: 70000 becomes 15140, while casting it first would
        // wrap it to 4464 and end at 11940. Unlike the steady rail, an outlier goes to the nearest
        // limit.
        s.mv = static_cast<std::uint16_t>(std::clamp<std::uint32_t>(*mv, 11940, 15140));
    }
    if (auto hold = env_u32_override("BROVA_AM3_BB_OPEN_CORE_HOLD_MS")) s.hold_ms = *hold;
    return s;
}

}  // namespace brovand::am3_bb_mining
