#include <brovand/modes/serial/bm1362_chain.hpp>

#include <brovand/modes/serial/chain_common.hpp>
#include <brovand/modes/serial/events.hpp>
#include <brovand/modes/serial/probes.hpp>
#include <brovand/modes/serial/selection.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/log.hpp>
#include <brovand_hal/glitch_monitor.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <optional>

namespace brovand::serial_mining {

namespace {
namespace blog = brovand_common::log;
using namespace std::chrono_literals;
using brovand_hal::serial_chain::SerialChainBackend;

constexpr std::uint32_t MISC_CTRL = 0x00C100B0;
constexpr std::uint32_t VERSION_MASK = 0x9000FFFF;
constexpr std::uint32_t HASH_CLK = 0x80008540;
constexpr std::uint32_t CLK_DELAY = 0x80008008;
constexpr std::uint32_t CORE_3 = 0x800082AA;
constexpr std::uint32_t FAST_UART = 0x00003011;
constexpr std::uint32_t TRACED_PLL = 0x40A80265;

bool present(std::string_view name) { return brovand_common::env::var_bytes(name).has_value(); }

std::unexpected<brovand_common::Error> transport(const brovand_hal::HalError& e) {
    return std::unexpected(brovand_common::Error(e.to_string()));
}

brovand_common::Status early_probe(const brovand_hal::HwEnv& env, SerialChainBackend& link, std::string_view stage) {
    if (!early_115200_probe_enabled()) return {};
    return probe_chain_responses(env, link, stage);
}

std::optional<std::uint8_t> glitch_slot(std::string_view device) {
    if (device == "/dev/ttyS1") return 0;
    if (device == "/dev/ttyS2") return 1;
    if (device == "/dev/ttyS3") return 2;
    if (device == "/dev/ttyS4") return 3;
    return std::nullopt;
}

void glitch_mirror_diagnostic(const brovand_hal::HwEnv& env, std::string_view device) {
    const std::optional<std::uint8_t> slot = glitch_slot(device);
    if (!slot) return;
    if (*slot == 0 || *slot == 3) {
        BROVAND_WARN(TARGET,
                     "am2 Braiins glitch mirror: slot {} has no known mirror offset (populated slots: 1=chain1, "
                     "2=chain4)",
                     *slot, blog::field("slot", *slot), blog::text("serial_device", device));
        return;
    }
    auto monitor = brovand_hal::glitch_monitor::BraiinsGlitchMonitor::open(env, glitch_uio_index());
    if (!monitor) {
        events::glitch_mirror_open_failed(monitor.error().to_string());
        return;
    }
    const auto phys = static_cast<std::uint8_t>(*slot + 1);
    auto value = monitor->read_uart_relay_status(phys);
    if (value) {
        events::glitch_mirror_observed(phys, device, *value);
    } else {
        events::glitch_mirror_read_failed(phys, device, value.error().to_string());
    }
}

}  // namespace

bool early_115200_probe_enabled() { return present("BROVA_BM1362_EARLY_115200_PROBE"); }
bool stop_after_pre_pll_probe_requested() { return present("BROVA_BM1362_STOP_AFTER_PRE_PLL_PROBE"); }

std::uint8_t glitch_uio_index() {
    const auto text = brovand_common::env::var("BROVA_BRAIINS_GLITCH_UIO");
    if (!text) return 18;
    std::string_view digits = *text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty() || value > 255) return 18;
    return static_cast<std::uint8_t>(value);
}

brovand_common::Status write_misc_ctrl_triple(const brovand_hal::HwEnv& env, SerialChainBackend& link) {
    for (int k = 1; k <= 3; ++k) {
        auto w = link.write_register_all(0x18, MISC_CTRL);
        if (!w) {
            return std::unexpected(brovand_common::Error(w.error().to_string())
                                       .context(fmt::format("BM1362 MiscCtrl triple-write attempt {}/3", k)));
        }
        env.clock->sleep(5ms);
    }
    return {};
}

brovand_common::Status write_misc_ctrl_triple_chip(const brovand_hal::HwEnv& env, SerialChainBackend& link,
                                                   std::uint8_t addr) {
    for (int k = 1; k <= 3; ++k) {
        auto w = write_register_one(link, addr, 0x18, MISC_CTRL);
        if (!w) {
            return std::unexpected(
                brovand_common::Error(w.error().to_string())
                    .context(fmt::format("BM1362 MiscCtrl chip 0x{:02X} triple-write attempt {}/3", addr, k)));
        }
        env.clock->sleep(5ms);
    }
    return {};
}

brovand_common::Status send_uart_relay_lab_broadcast(const brovand_hal::HwEnv& env, SerialChainBackend& link,
                                                     std::string_view stage) {
    if (!present("BROVA_BM1362_ENABLE_UART_RELAY_LAB")) {
        BROVAND_WARN(TARGET,
                     "BM1362 UART_RELAY reg 0x2C/0x34 writes skipped by default; set "
                     "BROVA_BM1362_ENABLE_UART_RELAY_LAB=1 only for R6-7 capture work",
                     blog::text("stage", stage));
        return {};
    }
    if (auto w = link.write_register_all(0x2C, 0x007C0003); !w) return transport(w.error());
    env.clock->sleep(10ms);
    if (auto w = link.write_register_all(0x34, 0x000F0003); !w) return transport(w.error());
    env.clock->sleep(10ms);
    BROVAND_INFO(TARGET, "BM1362 UART_RELAY lab-gated broadcast sent", blog::text("stage", stage));
    return {};
}

std::string format_response_samples(std::span<const std::vector<std::uint8_t>> bodies) {
    std::string out;
    for (std::size_t i = 0; i < std::min<std::size_t>(bodies.size(), 4); ++i) {
        if (i > 0) out += " | ";
        out += brovand_hal::serial_chain::hex_bytes(bodies[i]);
    }
    return out;
}

brovand_common::Status probe_chain_responses(const brovand_hal::HwEnv& env, SerialChainBackend& link,
                                             std::string_view stage) {
    constexpr std::array<std::uint8_t, 4> GET_ADDRESS = {0x52, 0x05, 0x00, 0x00};
    link.set_response_len(9);
    // A stop the link carries ends the probe: no answer window is waited out.
    if (auto sent = link.send_command(GET_ADDRESS); !sent && link.stop_requested()) return transport(sent.error());
    if (!pause_unless_stopped(*env.clock, link, 150ms)) return std::unexpected(brovand_asic::bringup::stopped());
    auto bodies = link.read_all_responses(500);
    if (!bodies) return transport(bodies.error());
    BROVAND_INFO(TARGET, "BM1362 probe ladder", blog::text("stage", stage), blog::field("responses", bodies->size()),
                 blog::text("samples", format_response_samples(*bodies)));
    return {};
}

PllEntry bm1362_applied_pll(std::uint16_t freq_mhz) {
    if (freq_mhz == 525) return PllEntry{TRACED_PLL, 525};
    return bm1362_pll_for_mhz(std::clamp<std::uint16_t>(freq_mhz, 400, 597));
}

brovand_common::Result<ChainLink> init_bm1362_chain(const brovand_hal::HwEnv& env, std::string_view device,
                                                    std::uint8_t chip_count, std::uint16_t freq_mhz,
                                                    const brovand_hal::StopCheck& stop) {
    BROVAND_INFO(TARGET, "=== BM1362 ASIC INIT ({} chips, {} MHz target) ===", chip_count, freq_mhz);
    if (!present("BROVA_BM1362_SKIP_POST_POWER_RESET")) {
        BROVAND_INFO(TARGET, "BM1362 post-power reset ordering enabled; skipping hot-start baud reset");
    } else {
        BROVAND_WARN(TARGET, "BM1362 post-power reset explicitly skipped; using hot-start baud reset");
        reset_asic_baud(env, device, stop);
    }
    auto opened = open_bringup_link(env, device, stop, OpenNotice::Announce);
    if (!opened) return std::unexpected(std::move(opened.error()));
    ChainLink link = std::move(*opened);
    SerialChainBackend& l = *link;
    // Once a stop is seen no frame more goes out (each write fails with the
    // stop), and the long settles below end within a slice.
    const brovand_hal::serial_chain::StopCheckScope gate(l, stop);
    const auto settle = [&](brovand_hal::HwClock::Duration d) -> brovand_common::Status {
        if (!pause_unless_stopped(*env.clock, l, d)) return std::unexpected(brovand_asic::bringup::stopped());
        return {};
    };
    const auto broadcast = [&](std::uint8_t reg, std::uint32_t value) -> brovand_common::Status {
        if (auto w = l.write_register_all(reg, value); !w) return transport(w.error());
        env.clock->sleep(10ms);
        return {};
    };
#define SERIAL_TRY(expr)                       \
    do {                                       \
        if (auto r_ = (expr); !r_) {           \
            return std::unexpected(r_.error()); \
        }                                      \
    } while (false)

    (void)l.flush_input();
    env.clock->sleep(50ms);
    glitch_mirror_diagnostic(env, device);

    SERIAL_TRY(early_probe(env, l, "after_open_115200"));
    SERIAL_TRY(broadcast(0xA8, 0x00000000));
    SERIAL_TRY(write_misc_ctrl_triple(env, l));
    env.clock->sleep(10ms);
    SERIAL_TRY(broadcast(0xA4, VERSION_MASK));
    BROVAND_INFO(TARGET, "Step 1: Healthy traced 115200 broadcast preamble applied");
    SERIAL_TRY(early_probe(env, l, "after_115200_preamble"));

    BROVAND_INFO(TARGET, "Step 2: Chain Inactive x3");
    for (int k = 1; k <= 3; ++k) {
        if (auto w = chain_inactive(l); !w) return transport(w.error());
        SERIAL_TRY(settle(300ms));
        SERIAL_TRY(early_probe(env, l, fmt::format("after_chain_inactive_{}", k)));
    }

    const unsigned interval = chip_interval(chip_count);
    events::bm1362_assigning_addresses(chip_count);
    if (chip_count > 0) {
        if (auto w = set_chip_address(l, 0x00); !w) return transport(w.error());
        if (early_115200_probe_enabled()) {
            env.clock->sleep(20ms);
            SERIAL_TRY(probe_chain_responses(env, l, "after_setaddr_001"));
        }
        for (std::size_t i = 1; i < chip_count; ++i) {
            if (auto w = set_chip_address(l, chip_address(i, interval)); !w) return transport(w.error());
            if (early_115200_probe_enabled() && (i % 16 == 15 || i + 1 == chip_count)) {
                env.clock->sleep(20ms);
                SERIAL_TRY(probe_chain_responses(env, l, fmt::format("after_setaddr_{:03}", i + 1)));
            }
            if (i % 16 == 15) env.clock->sleep(2ms);
        }
    }
    env.clock->sleep(10ms);
    events::bm1362_enumeration_complete(chip_count, interval);

    SERIAL_TRY(broadcast(0x3C, HASH_CLK));
    SERIAL_TRY(early_probe(env, l, "after_reg_3c_hash_clk"));
    SERIAL_TRY(broadcast(0x3C, CLK_DELAY));
    SERIAL_TRY(early_probe(env, l, "after_reg_3c_clk_delay"));
    SERIAL_TRY(broadcast(0x54, 0x00000003));
    SERIAL_TRY(early_probe(env, l, "after_reg_54_analog_mux"));
    SERIAL_TRY(broadcast(0x58, 0x00011111));
    SERIAL_TRY(broadcast(0x14, 0x000000FF));
    SERIAL_TRY(broadcast(0x10, 0x00001381));
    SERIAL_TRY(send_uart_relay_lab_broadcast(env, l, "bm1362_step4_115200"));
    events::bm1362_broadcast_block_complete();
    SERIAL_TRY(early_probe(env, l, "after_reg_58_stock_0x52_probe"));
    SERIAL_TRY(probe_chain_responses(env, l, "pre_pll_preamble"));
    if (stop_after_pre_pll_probe_requested()) {
        return brovand_common::fail(
            "BROVA_BM1362_STOP_AFTER_PRE_PLL_PROBE requested; stopping before PLL and fast-baud writes");
    }

    const PllEntry applied = bm1362_applied_pll(freq_mhz);
    const std::uint32_t pll = applied.word;
    const std::uint16_t pll_mhz = applied.mhz;
    if (freq_mhz != 525) events::bm1362_pll_fallback(freq_mhz, pll, pll_mhz);
    for (int k = 1; k <= 2; ++k) {
        SERIAL_TRY(broadcast(0x70, 0x00000000));
        SERIAL_TRY(broadcast(0x08, pll));
        SERIAL_TRY(probe_chain_responses(env, l, fmt::format("post_pll_pair_{}", k)));
    }
    events::bm1362_pll_preamble_applied(pll);

    SERIAL_TRY(broadcast(0x28, FAST_UART));
    SERIAL_TRY(write_misc_ctrl_triple(env, l));
    env.clock->sleep(10ms);
    SERIAL_TRY(probe_chain_responses(env, l, "post_fast_uart_reg_pre_host_switch"));
    if (auto b = l.set_baud(fast_chain_baud(env)); !b) return transport(b.error());
    SERIAL_TRY(settle(1s));
    events::bm1362_host_baud_upgraded(pll);
    SERIAL_TRY(send_uart_relay_lab_broadcast(env, l, "bm1362_step6_fast_baud"));

    auto post_baud = get_address_probe(env, l);
    if (!post_baud) return transport(post_baud.error());
    events::bm1362_post_baud_probe(*post_baud);

    events::bm1362_per_chip_loop_started(chip_count);
    for (std::size_t i = 0; i < chip_count; ++i) {
        const std::uint8_t addr = chip_address(i, interval);
        if (auto w = write_register_one(l, addr, 0xA8, 0x02000000); !w) return transport(w.error());
        SERIAL_TRY(write_misc_ctrl_triple_chip(env, l, addr));
        for (const std::uint32_t v : {HASH_CLK, CLK_DELAY, CORE_3}) {
            if (auto w = write_register_one(l, addr, 0x3C, v); !w) return transport(w.error());
        }
        if (i % 16 == 15) env.clock->sleep(20ms);
    }
    env.clock->sleep(100ms);
    events::bm1362_per_chip_loop_complete();
    events::bm1362_post_baud_tail_skipped();
    auto final_count = get_address_probe(env, l);
    if (!final_count) return transport(final_count.error());
    events::bm1362_post_final_probe(*final_count);
    events::bm1362_init_complete(chip_count, pll_mhz);
    (void)l.flush_input();
    env.clock->sleep(50ms);
    (void)l.flush_input();
    events::bm1362_rx_flushed_after_init();
#undef SERIAL_TRY
    return link;
}

}  // namespace brovand::serial_mining
