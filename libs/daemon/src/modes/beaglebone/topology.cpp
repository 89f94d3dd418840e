#include <brovand/modes/beaglebone/topology.hpp>

#include <brovand/modes/beaglebone/codecs.hpp>
#include <brovand/modes/beaglebone/safety_guard.hpp>

#include "fields.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace brovand::am3_bb_mining {

namespace {
namespace blog = brovand_common::log;
using detail::TARGET;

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
    v.target_freq_mhz = std::clamp<std::uint16_t>(config.mining.frequency_mhz, 400, 597);
    v.frequency_clamped = v.target_freq_mhz != config.mining.frequency_mhz;
    v.safe_pwm = quiet_safe_pwm(config.thermal.fan_min_pwm, config.thermal.fan_max_pwm);
    return v;
}

std::uint16_t steady_rail_mv(std::uint16_t configured_mv) {
    if (configured_mv >= 11940 && configured_mv <= 15140) return configured_mv;
    BROVAND_WARN(TARGET, "am3-bb: mining.voltage_mv is outside the fw=0x89 dsPIC DAC range; using S19j Pro default",
                 blog::field("configured_mv", configured_mv), blog::field("fallback_mv", 13700),
                 blog::field("min_mv", 11940), blog::field("max_mv", 15140));
    return 13700;
}

LinkChoice choose_link(std::uint32_t topology_mining_baud) {
    LinkChoice c;
    c.mining_baud = topology_mining_baud;
    if (auto baud = env_u32_override("BROVA_AM3_BB_MINING_BAUD")) {
        BROVAND_WARN(TARGET, "am3-bb: lab override for host mining baud is active",
                     blog::text("env", "BROVA_AM3_BB_MINING_BAUD"), blog::field("default_baud", topology_mining_baud),
                     blog::field("override_baud", *baud));
        c.mining_baud = *baud;
    }
    if (auto fast = env_u32_override("BROVA_AM3_BB_FAST_UART_VALUE")) {
        BROVAND_WARN(TARGET, "am3-bb: lab override for BM1362 FastUART register value is active",
                     blog::text("env", "BROVA_AM3_BB_FAST_UART_VALUE"), detail::hex32_field("default_fast_uart", 0x3011),
                     detail::hex32_field("override_fast_uart", *fast));
        c.fast_uart = *fast;
    }
#define BB_SKIP_FAST_UART_TEXT "am3-bb: skipping BM1362 FastUART write and keeping chains at 115200"
    if (detail::env_flag_present("BROVA_AM3_BB_ENABLE_FAST_UART")) {
        BROVAND_WARN(TARGET, "am3-bb: lab override active — enabling BM1362 FastUART handoff despite .79 live evidence",
                     blog::text("env", "BROVA_AM3_BB_ENABLE_FAST_UART"));
        c.skip_fast_uart = detail::env_flag_present("BROVA_AM3_BB_SKIP_FAST_UART");
        if (c.skip_fast_uart) BROVAND_WARN(TARGET, BB_SKIP_FAST_UART_TEXT, blog::text("env", "BROVA_AM3_BB_SKIP_FAST_UART"));
    } else {
        BROVAND_WARN(TARGET,
                     "am3-bb: defaulting to 115200 mining; .79 live runs produced parsed nonce frames only when FastUART "
                     "was skipped",
                     blog::text("enable_env", "BROVA_AM3_BB_ENABLE_FAST_UART"),
                     blog::text("skip_env", "BROVA_AM3_BB_SKIP_FAST_UART"));
        BROVAND_WARN(TARGET, BB_SKIP_FAST_UART_TEXT, blog::text("env", "BROVA_AM3_BB_SKIP_FAST_UART"));
        c.skip_fast_uart = true;
    }
#undef BB_SKIP_FAST_UART_TEXT
    return c;
}

OpenCoreStage open_core_stage() {
    OpenCoreStage s;
    if (auto mv = env_u32_override("BROVA_AM3_BB_OPEN_CORE_MV")) {
        s.mv = static_cast<std::uint16_t>(std::clamp<std::uint32_t>(*mv, 11940, 15140));
    }
    if (auto hold = env_u32_override("BROVA_AM3_BB_OPEN_CORE_HOLD_MS")) s.hold_ms = *hold;
    return s;
}

}  // namespace brovand::am3_bb_mining
