#include <brovand/modes/beaglebone/chain_init.hpp>

#include <brovand/modes/beaglebone/codecs.hpp>
#include <brovand/modes/beaglebone/events.hpp>
#include <brovand_asic/drivers/bm1362.hpp>
#include <brovand_asic/uart_trans.hpp>

#include "fields.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace brovand::am3_bb_mining {

namespace {
using Ms = std::chrono::milliseconds;

constexpr std::string_view ENV_LEGACY_VALUES = "BROVA_AM3_BB_LEGACY_AMLOGIC_INIT";
constexpr std::string_view ENV_LEGACY_ORDER = "BROVA_AM3_BB_LEGACY_INIT_ORDER";
constexpr std::string_view ENV_SKIP_RELAY = "BROVA_AM3_BB_SKIP_UART_RELAY";
constexpr std::string_view ENV_SKIP_FAST_RELAY = "BROVA_AM3_BB_SKIP_FAST_RELAY_AFTER_SWITCH";
constexpr std::string_view ENV_PLL0_DIVIDER = "BROVA_AM3_BB_WRITE_PLL0_DIVIDER";
constexpr std::uint32_t UART_RELAY = 0x007C0003;
constexpr std::uint32_t UART_RELAY_ALT = 0x000F0003;
constexpr std::uint32_t VERSION_MASK = 0x9000FFFF;

std::vector<std::uint8_t> with_crc(std::vector<std::uint8_t> bytes) {
    bytes.push_back(brovand_asic::uart_trans::crc5(bytes));
    return bytes;
}

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::size_t read_window(Am335xUartTransport& t, std::array<std::uint8_t, 2048>& buf, std::uint64_t ms) {
    buf.fill(0);
    return t.read_timeout(buf, ms);
}

// One call's state: the transport, its parameters and the chosen plan.
struct Init {
    Am335xUartTransport& t;
    const ChainInitParams& p;
    brovand_hal::HwClock& clock;
    Bm1362InitValues plan;
    std::uint32_t chips = 0;
    std::uint16_t addr_interval = 0;

    // No chip write once a stop was asked for: the chips run on the rails
    // the stop is about to take down, and a 126-chip pass takes seconds.
    [[nodiscard]] brovand_common::Status unless_stopped() const {
        if (p.stop_requested && p.stop_requested()) {
            return brovand_common::fail(fmt::format("am3-bb: stop requested during chip init on chain {}", p.chain));
        }
        return {};
    }

    brovand_common::Status broadcast(std::uint8_t reg, std::uint32_t value, std::uint64_t pause_ms,
                                     std::string_view name) {
        if (auto stopped = unless_stopped(); !stopped) return stopped;
        if (auto w = t.write_frame(bm1362_write_broadcast(reg, value)); !w) {
            return std::unexpected(
                std::move(w.error()).context(fmt::format("am3-bb chain {}: {} write failed", p.chain, name)));
        }
        clock.sleep(Ms(pause_ms));
        return {};
    }

    brovand_common::Status chip_write(std::uint8_t addr, std::uint8_t reg, std::uint32_t value, std::string_view name) {
        if (auto stopped = unless_stopped(); !stopped) return stopped;
        if (auto w = t.write_frame(bm1362_write_chip(addr, reg, value)); !w) {
            return std::unexpected(std::move(w.error()).context(
                fmt::format("am3-bb chain {} chip 0x{:02X}: {} write failed", p.chain, addr, name)));
        }
        return {};
    }

    brovand_common::Status command(const std::vector<std::uint8_t>& payload, std::string_view what) {
        if (auto stopped = unless_stopped(); !stopped) return stopped;
        if (auto w = t.write_frame(payload); !w) {
            return std::unexpected(std::move(w.error()).context(fmt::format("am3-bb chain {}: {}", p.chain, what)));
        }
        return {};
    }

    brovand_common::Status uart_relay(std::string_view stage) {
        if (detail::env_flag_present(ENV_SKIP_RELAY)) {
            events::skip_uart_relay_override(p.chain, stage);
            return {};
        }
        if (auto w = broadcast(0x2C, UART_RELAY, 10, "UART_RELAY(0x2C)"); !w) return w;
        if (auto w = broadcast(0x34, UART_RELAY_ALT, 10, "UART_RELAY_ALT(0x34)"); !w) return w;
        events::uart_relay_broadcasts_applied(p.chain, stage, UART_RELAY, UART_RELAY_ALT);
        return {};
    }

    brovand_common::Status per_chip(std::string_view stage) {
        events::per_chip_init_starting(p.chain, chips, addr_interval, stage);
        for (std::uint32_t i = 0; i < chips; ++i) {
            const auto addr = static_cast<std::uint8_t>(addr_interval * i);
            if (auto w = chip_write(addr, 0xA8, plan.init_control_per_chip, "InitControl(0xA8) per-chip"); !w) return w;
            if (p.run_miscctrl_triple_write) {
                for (int k = 0; k < 3; ++k) {
                    if (auto w = chip_write(addr, 0x18, plan.misc_pre_baud, "MiscCtrl(0x18) per-chip pre-baud"); !w) {
                        return w;
                    }
                    clock.sleep(Ms(5));
                }
            }
            if (auto w = chip_write(addr, 0x3C, 0x80008540, "CoreReg(0x3C) HashClk per-chip"); !w) return w;
            if (auto w = chip_write(addr, 0x3C, 0x80008008, "CoreReg(0x3C) ClkDelay per-chip"); !w) return w;
            if (auto w = chip_write(addr, 0x3C, 0x800082AA, "CoreReg(0x3C) Unknown per-chip"); !w) return w;
            if (!detail::env_flag_present(ENV_SKIP_RELAY)) {
                if (auto w = chip_write(addr, 0x2C, UART_RELAY, "UART_RELAY(0x2C) per-chip"); !w) return w;
                if (auto w = chip_write(addr, 0x34, UART_RELAY_ALT, "UART_RELAY_ALT(0x34) per-chip"); !w) return w;
                events::per_chip_uart_relay_applied(p.chain, addr, stage, UART_RELAY, UART_RELAY_ALT);
            }
            if (i % 16 == 15) clock.sleep(Ms(20));
        }
        clock.sleep(Ms(100));
        events::per_chip_init_complete(p.chain, chips, stage);
        return {};
    }

    brovand_common::Status hash_count_and_pll(bool legacy) {
        if (auto w = broadcast(0x10, 0x00001381, 10, "HashCountingNumber(0x10)"); !w) return w;
        const std::vector<PllStep> ramp = build_pll_ramp(p.target_freq_mhz);
        const bool divider = detail::env_flag_present(ENV_PLL0_DIVIDER);
        if (divider) {
            events::pll0_divider_override(p.chain);
        }
        // Each step's broadcast ends the ramp once a stop was asked for.
        for (std::size_t i = 0; i < ramp.size(); ++i) {
            if (divider) {
                if (auto w = broadcast(0x70, 0, 10, "PLL0 divider(0x70)"); !w) return w;
            }
            if (auto w = broadcast(0x08, ramp[i].word, 10, "PLL0 param(0x08)"); !w) return w;
            if (legacy) {
                events::legacy_pll_step_applied(p.chain, i + 1, ramp.size(), ramp[i].mhz, ramp[i].word);
            } else {
                events::canonical_pll_step_applied(p.chain, i + 1, ramp.size(), ramp[i].mhz, ramp[i].word);
            }
            clock.sleep(Ms(100));
        }
        const std::uint16_t final_mhz = ramp.empty() ? p.target_freq_mhz : ramp.back().mhz;
        if (legacy) {
            events::legacy_pll_ramp_applied(p.chain, p.target_freq_mhz, final_mhz, ramp.size());
        } else {
            events::canonical_pll_ramp_applied(p.chain, p.target_freq_mhz, final_mhz, ramp.size());
        }
        return {};
    }

    brovand_common::Result<std::size_t> fast_uart_switch() {
        if (auto w = broadcast(0x28, p.fast_uart, 10, "FastUART(0x28)"); !w) return std::unexpected(w.error());
        if (p.run_miscctrl_triple_write) {
            for (int k = 0; k < 3; ++k) {
                if (auto w = broadcast(0x18, plan.misc_post_fast, 5, "MiscCtrl(0x18) post-fast-uart-reg"); !w) {
                    return std::unexpected(w.error());
                }
            }
            events::misc_ctrl_triple_write_done(p.chain, plan.misc_post_fast);
        } else {
            events::misc_ctrl_triple_write_skipped(p.chain);
        }
        if (auto d = t.drain_tx(); !d) {
            return std::unexpected(std::move(d.error()).context(
                fmt::format("am3-bb chain {}: drain TX before set_baud({}) failed", p.chain, p.mining_baud)));
        }
        if (auto b = t.set_baud(p.mining_baud); !b) {
            return std::unexpected(
                std::move(b.error()).context(fmt::format("am3-bb chain {}: set_baud({}) failed", p.chain, p.mining_baud)));
        }
        const std::uint32_t settle = env_u32_override("BROVA_AM3_BB_FAST_UART_SETTLE_MS").value_or(500);
        clock.sleep(Ms(settle));
        events::host_uart_at_mining_baud(p.chain, p.mining_baud, settle, p.fast_uart);
        if (detail::env_flag_present(ENV_SKIP_FAST_RELAY)) {
            events::skip_fast_relay_override(p.chain);
        } else if (auto r = uart_relay("bm1362_step6_fast_baud"); !r) {
            return std::unexpected(r.error());
        }
        if (auto d = t.drain_tx(); !d) {
            events::fast_relay_tx_drain_failed(p.chain, d.error());
        }
        t.flush_input();
        if (auto w = command(bm1362_get_address(), "fast-baud GetAddress write failed"); !w) {
            return std::unexpected(w.error());
        }
        const std::uint32_t delay = env_u32_override("BROVA_AM3_BB_FAST_GETADDR_DELAY_MS").value_or(50);
        const std::uint32_t window = env_u32_override("BROVA_AM3_BB_FAST_GETADDR_READ_MS").value_or(300);
        clock.sleep(Ms(delay));
        std::array<std::uint8_t, 2048> buf{};
        const std::size_t n = read_window(t, buf, window);
        t.flush_input();
        if (n > 0) {
            events::fast_get_address_response(p.chain, t.backend_name(), p.mining_baud, p.fast_uart, delay, window,
                                              std::span<const std::uint8_t>(buf.data(), n));
        } else {
            events::fast_get_address_silent(p.chain, t.backend_name(), p.mining_baud, p.fast_uart, delay, window);
        }
        return n;
    }
};

}  // namespace

std::vector<PllStep> build_pll_ramp(std::uint16_t target_freq_mhz) {
    const std::uint16_t target = std::clamp<std::uint16_t>(target_freq_mhz, 400, 597);
    std::vector<PllStep> out;
    for (const auto& e : brovand_asic::drivers::bm1362::frequency_ramp(target)) {
        out.push_back({(target_freq_mhz == 525 && e.mhz == 525) ? 0x40A80265U : e.word, e.mhz});
    }
    return out;
}

std::vector<std::uint8_t> bm1362_get_address() { return with_crc({0x52, 0x05, 0x00, 0x00}); }
std::vector<std::uint8_t> bm1362_chain_inactive() { return with_crc({0x53, 0x05, 0x00, 0x00}); }
std::vector<std::uint8_t> bm1362_set_chip_address(std::uint8_t address) {
    return with_crc({0x40, 0x05, address, 0x00});
}
std::vector<std::uint8_t> bm1362_write_broadcast(std::uint8_t reg, std::uint32_t value) {
    std::vector<std::uint8_t> f = {0x51, 0x09, 0x00, reg};
    put_be32(f, value);
    return with_crc(std::move(f));
}
std::vector<std::uint8_t> bm1362_write_chip(std::uint8_t address, std::uint8_t reg, std::uint32_t value) {
    std::vector<std::uint8_t> f = {0x41, 0x09, address, reg};
    put_be32(f, value);
    return with_crc(std::move(f));
}

brovand_common::Result<ChainInitReport> init_chain(Am335xUartTransport& transport, const ChainInitParams& p,
                                                   brovand_hal::HwClock& clock) {
    const bool legacy_values = detail::env_flag_present(ENV_LEGACY_VALUES);
    if (legacy_values) {
        events::legacy_amlogic_values_override();
    }
    Init in{transport, p, clock, legacy_values ? LEGACY_AMLOGIC_INIT : CANONICAL_INIT};
    const bool legacy_order = detail::env_flag_present(ENV_LEGACY_ORDER);
    events::init_values_selected(p.chain, in.plan.init_plan, legacy_order, in.plan.init_control_bcast,
                                 in.plan.init_control_per_chip, in.plan.misc_pre_baud, in.plan.misc_post_fast);

    ChainInitReport report;
    if (auto w = in.command(bm1362_get_address(), "GetAddress write failed"); !w) return std::unexpected(w.error());
    clock.sleep(Ms(50));
    std::array<std::uint8_t, 2048> buf{};
    report.get_address_rx_bytes = read_window(transport, buf, 100);
    const std::size_t n = report.get_address_rx_bytes;

    in.chips = p.expected_chips_per_chain == 0 ? 1 : std::min<std::uint32_t>(p.expected_chips_per_chain, 255);
    in.addr_interval = static_cast<std::uint16_t>(256 / in.chips);
    report.assigned_chips = in.chips;
    events::get_address_response(p.chain, transport.backend_name(), std::span<const std::uint8_t>(buf.data(), n),
                                 in.chips, in.addr_interval);

    for (int k = 0; k < 3; ++k) {
        if (auto w = in.broadcast(0xA4, VERSION_MASK, 5, "VersionMask(0xA4)"); !w) return std::unexpected(w.error());
    }
    if (auto w = in.broadcast(0xA8, in.plan.init_control_bcast, 10, "InitControl(0xA8)"); !w) {
        return std::unexpected(w.error());
    }
    if (p.run_miscctrl_triple_write) {
        for (int k = 0; k < 3; ++k) {
            if (auto w = in.broadcast(0x18, in.plan.misc_pre_baud, 5, "MiscCtrl(0x18) pre-baud"); !w) {
                return std::unexpected(w.error());
            }
        }
    }
    for (int k = 0; k < 3; ++k) {
        if (auto w = in.command(bm1362_chain_inactive(), "ChainInactive write failed"); !w) {
            return std::unexpected(w.error());
        }
        clock.sleep(Ms(5));
    }
    for (std::uint32_t i = 0; i < in.chips; ++i) {
        const auto addr = static_cast<std::uint8_t>(in.addr_interval * i);
        if (auto w = in.command(bm1362_set_chip_address(addr), "SetChipAddress write failed"); !w) {
            return std::unexpected(w.error());
        }
        clock.sleep(Ms(2));
    }
    if (!legacy_order) {
        if (auto w = in.per_chip("bm1362_canonical_pre_baud_per_chip"); !w) return std::unexpected(w.error());
    } else {
        events::legacy_init_order_active(p.chain);
        if (auto w = in.broadcast(0x3C, 0x80008540, 10, "CoreReg(0x3C) HashClk"); !w) return std::unexpected(w.error());
        if (auto w = in.broadcast(0x3C, 0x80008008, 10, "CoreReg(0x3C) ClkDelay"); !w) return std::unexpected(w.error());
    }
    if (auto w = in.broadcast(0x14, TICKET_MASK, 10, "TicketMask(0x14)"); !w) return std::unexpected(w.error());
    if (auto w = in.broadcast(0x58, 0x00011111, 10, "IoDriver(0x58)"); !w) return std::unexpected(w.error());
    if (auto w = in.broadcast(0x54, 0x00000003, 10, "AnalogMux(0x54)"); !w) return std::unexpected(w.error());
    if (legacy_order) {
        if (auto w = in.hash_count_and_pll(true); !w) return std::unexpected(w.error());
    }
    if (auto w = in.uart_relay("bm1362_pre_baud_broadcasts"); !w) return std::unexpected(w.error());
    if (p.skip_fast_uart) {
        events::skipping_fast_uart_switch(p.chain);
    } else {
        auto fast = in.fast_uart_switch();
        if (!fast) return std::unexpected(fast.error());
        report.fast_get_address_rx_bytes = *fast;
    }
    if (legacy_order) {
        if (auto w = in.per_chip("bm1362_legacy_post_baud_per_chip"); !w) return std::unexpected(w.error());
    } else {
        if (auto w = in.hash_count_and_pll(false); !w) return std::unexpected(w.error());
    }
    if (auto w = in.broadcast(0xA4, VERSION_MASK, 10, "VersionMask(0xA4) final"); !w) return std::unexpected(w.error());
    events::chip_side_init_done(p.chain, in.chips, legacy_order);
    return report;
}

}  // namespace brovand::am3_bb_mining
