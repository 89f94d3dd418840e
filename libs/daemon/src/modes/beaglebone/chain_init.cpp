#include <brovand/modes/beaglebone/chain_init.hpp>

#include <brovand/modes/beaglebone/codecs.hpp>
#include <brovand_asic/drivers/bm1362.hpp>
#include <brovand_asic/uart_trans.hpp>

#include "fields.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace brovand::am3_bb_mining {

namespace {
namespace blog = brovand_common::log;
using detail::hex32_field;
using detail::TARGET;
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

    brovand_common::Status broadcast(std::uint8_t reg, std::uint32_t value, std::uint64_t pause_ms,
                                     std::string_view name) {
        if (auto w = t.write_frame(bm1362_write_broadcast(reg, value)); !w) {
            return std::unexpected(
                std::move(w.error()).context(fmt::format("am3-bb chain {}: {} write failed", p.chain, name)));
        }
        clock.sleep(Ms(pause_ms));
        return {};
    }

    brovand_common::Status chip_write(std::uint8_t addr, std::uint8_t reg, std::uint32_t value, std::string_view name) {
        if (auto w = t.write_frame(bm1362_write_chip(addr, reg, value)); !w) {
            return std::unexpected(std::move(w.error()).context(
                fmt::format("am3-bb chain {} chip 0x{:02X}: {} write failed", p.chain, addr, name)));
        }
        return {};
    }

    brovand_common::Status command(const std::vector<std::uint8_t>& payload, std::string_view what) {
        if (auto w = t.write_frame(payload); !w) {
            return std::unexpected(std::move(w.error()).context(fmt::format("am3-bb chain {}: {}", p.chain, what)));
        }
        return {};
    }

    brovand_common::Status uart_relay(std::string_view stage) {
        if (detail::env_flag_present(ENV_SKIP_RELAY)) {
            BROVAND_WARN(TARGET, "am3-bb: lab override active — skipping BM1362 UART_RELAY 0x2C/0x34 broadcasts",
                         blog::field("chain", p.chain), blog::text("stage", stage));
            return {};
        }
        if (auto w = broadcast(0x2C, UART_RELAY, 10, "UART_RELAY(0x2C)"); !w) return w;
        if (auto w = broadcast(0x34, UART_RELAY_ALT, 10, "UART_RELAY_ALT(0x34)"); !w) return w;
        BROVAND_INFO(TARGET, "am3-bb: BM1362 UART_RELAY broadcasts applied", blog::field("chain", p.chain),
                     blog::text("stage", stage), hex32_field("reg_0x2c", UART_RELAY),
                     hex32_field("reg_0x34", UART_RELAY_ALT));
        return {};
    }

    brovand_common::Status per_chip(std::string_view stage) {
        BROVAND_INFO(TARGET, "am3-bb: BM1362 per-chip init starting", blog::field("chain", p.chain),
                     blog::field("chips", chips), blog::field("addr_interval", addr_interval),
                     blog::text("stage", stage));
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
                BROVAND_DEBUG(TARGET, "am3-bb: BM1362 UART_RELAY per-chip writes applied", blog::field("chain", p.chain),
                              detail::hex8_field("chip_addr", addr), blog::text("stage", stage),
                              hex32_field("reg_0x2c", UART_RELAY), hex32_field("reg_0x34", UART_RELAY_ALT));
            }
            if (i % 16 == 15) clock.sleep(Ms(20));
        }
        clock.sleep(Ms(100));
        BROVAND_INFO(TARGET, "am3-bb: BM1362 per-chip init complete", blog::field("chain", p.chain),
                     blog::field("chips", chips), blog::text("stage", stage));
        return {};
    }

    brovand_common::Status hash_count_and_pll(bool legacy) {
        if (auto w = broadcast(0x10, 0x00001381, 10, "HashCountingNumber(0x10)"); !w) return w;
        const std::vector<PllStep> ramp = build_pll_ramp(p.target_freq_mhz);
        const bool divider = detail::env_flag_present(ENV_PLL0_DIVIDER);
        if (divider) {
            BROVAND_WARN(TARGET, "am3-bb: lab override active - writing BM1362 PLL0 divider before PLL0 param",
                         blog::field("chain", p.chain), blog::text("env", ENV_PLL0_DIVIDER));
        }
        for (std::size_t i = 0; i < ramp.size(); ++i) {
            if (divider) {
                if (auto w = broadcast(0x70, 0, 10, "PLL0 divider(0x70)"); !w) return w;
            }
            if (auto w = broadcast(0x08, ramp[i].word, 10, "PLL0 param(0x08)"); !w) return w;
#define BB_PLL_STEP_EVENT(message)                                                                             \
    BROVAND_DEBUG(TARGET, message, blog::field("chain", p.chain), blog::field("pll_step", i + 1),              \
                  blog::field("pll_steps", ramp.size()), blog::field("actual_mhz", ramp[i].mhz),               \
                  hex32_field("pll_param", ramp[i].word))
            if (legacy) {
                BB_PLL_STEP_EVENT("am3-bb: legacy-order BM1362 PLL ramp step applied");
            } else {
                BB_PLL_STEP_EVENT("am3-bb: canonical-order BM1362 PLL ramp step applied");
            }
#undef BB_PLL_STEP_EVENT
            clock.sleep(Ms(100));
        }
        const std::uint16_t final_mhz = ramp.empty() ? p.target_freq_mhz : ramp.back().mhz;
#define BB_PLL_DONE_EVENT(message)                                                                   \
    BROVAND_INFO(TARGET, message, blog::field("chain", p.chain), blog::field("target_freq_mhz", p.target_freq_mhz), \
                 blog::field("final_freq_mhz", final_mhz), blog::field("pll_steps", ramp.size()))
        if (legacy) {
            BB_PLL_DONE_EVENT("am3-bb: legacy-order BM1362 hash-count + PLL ramp applied before baud stage");
        } else {
            BB_PLL_DONE_EVENT("am3-bb: canonical-order BM1362 hash-count + PLL ramp applied after baud stage");
        }
#undef BB_PLL_DONE_EVENT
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
            BROVAND_INFO(TARGET, "am3-bb: MiscCtrl triple-write done after FastUART register write",
                         blog::field("chain", p.chain), hex32_field("misc_post_fast", plan.misc_post_fast));
        } else {
            BROVAND_INFO(TARGET, "am3-bb: MiscCtrl triple-write SKIPPED (board-target run_miscctrl_triple_write=false)",
                         blog::field("chain", p.chain));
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
        BROVAND_INFO(TARGET, "am3-bb: host UART switched to mining baud", blog::field("chain", p.chain),
                     blog::field("mining_baud", p.mining_baud), blog::field("fast_uart_settle_ms", settle),
                     hex32_field("fast_uart", p.fast_uart));
        if (detail::env_flag_present(ENV_SKIP_FAST_RELAY)) {
            BROVAND_WARN(TARGET, "am3-bb: lab override active - skipping UART_RELAY broadcast after host baud switch",
                         blog::field("chain", p.chain), blog::text("env", ENV_SKIP_FAST_RELAY));
        } else if (auto r = uart_relay("bm1362_step6_fast_baud"); !r) {
            return std::unexpected(r.error());
        }
        if (auto d = t.drain_tx(); !d) {
            BROVAND_WARN(TARGET, "am3-bb: fast-baud UART_RELAY TX drain failed before liveness probe",
                         blog::field("chain", p.chain), detail::error_field(d.error()));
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
            BROVAND_INFO(TARGET, "am3-bb: fast-baud GetAddress liveness response", blog::field("chain", p.chain),
                         blog::text("backend", t.backend_name()), blog::field("mining_baud", p.mining_baud),
                         hex32_field("fast_uart", p.fast_uart), blog::field("fast_getaddr_delay_ms", delay),
                         blog::field("fast_getaddr_read_ms", window), blog::field("fast_get_address_rx_bytes", n),
                         blog::field("approx_chips", n / 5), blog::field("approx_9b_frames", n / 9),
                         blog::text("rx_preview", hex_preview(std::span(buf.data(), n), 96)));
        } else {
            BROVAND_WARN(TARGET, "am3-bb: fast-baud GetAddress returned no bytes; baud handoff may still be wrong",
                         blog::field("chain", p.chain), blog::text("backend", t.backend_name()),
                         blog::field("mining_baud", p.mining_baud), hex32_field("fast_uart", p.fast_uart),
                         blog::field("fast_getaddr_delay_ms", delay), blog::field("fast_getaddr_read_ms", window));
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
        BROVAND_WARN(TARGET, "am3-bb: lab override active - using legacy Amlogic-derived BM1362 init values",
                     blog::text("env", ENV_LEGACY_VALUES));
    }
    Init in{transport, p, clock, legacy_values ? LEGACY_AMLOGIC_INIT : CANONICAL_INIT};
    const bool legacy_order = detail::env_flag_present(ENV_LEGACY_ORDER);
    BROVAND_INFO(TARGET, "am3-bb: BM1362 init values selected", blog::field("chain", p.chain),
                 blog::text("init_plan", in.plan.init_plan), blog::field("legacy_init_order", legacy_order),
                 hex32_field("init_control_bcast", in.plan.init_control_bcast),
                 hex32_field("init_control_per_chip", in.plan.init_control_per_chip),
                 hex32_field("misc_pre_baud", in.plan.misc_pre_baud), hex32_field("misc_post_fast", in.plan.misc_post_fast));

    ChainInitReport report;
    if (auto w = in.command(bm1362_get_address(), "GetAddress write failed"); !w) return std::unexpected(w.error());
    clock.sleep(Ms(50));
    std::array<std::uint8_t, 2048> buf{};
    report.get_address_rx_bytes = read_window(transport, buf, 100);
    const std::size_t n = report.get_address_rx_bytes;

    in.chips = p.expected_chips_per_chain == 0 ? 1 : std::min<std::uint32_t>(p.expected_chips_per_chain, 255);
    in.addr_interval = static_cast<std::uint16_t>(256 / in.chips);
    report.assigned_chips = in.chips;
    BROVAND_INFO(TARGET, "am3-bb: GetAddress enumeration response", blog::field("chain", p.chain),
                 blog::text("backend", transport.backend_name()), blog::field("get_address_rx_bytes", n),
                 blog::field("approx_chips", n / 5), blog::field("approx_9b_frames", n / 9),
                 blog::field("assigned_chips", in.chips), blog::field("addr_interval", in.addr_interval),
                 blog::text("rx_preview", hex_preview(std::span(buf.data(), n), 96)));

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
        BROVAND_WARN(TARGET, "am3-bb: legacy BM1362 init order active; broadcast core/hash-count/PLL before per-chip loop",
                     blog::field("chain", p.chain));
        if (auto w = in.broadcast(0x3C, 0x80008540, 10, "CoreReg(0x3C) HashClk"); !w) return std::unexpected(w.error());
        if (auto w = in.broadcast(0x3C, 0x80008008, 10, "CoreReg(0x3C) ClkDelay"); !w) return std::unexpected(w.error());
    }
    if (auto w = in.broadcast(0x14, 0x000000FF, 10, "TicketMask(0x14)"); !w) return std::unexpected(w.error());
    if (auto w = in.broadcast(0x58, 0x00011111, 10, "IoDriver(0x58)"); !w) return std::unexpected(w.error());
    if (auto w = in.broadcast(0x54, 0x00000003, 10, "AnalogMux(0x54)"); !w) return std::unexpected(w.error());
    if (legacy_order) {
        if (auto w = in.hash_count_and_pll(true); !w) return std::unexpected(w.error());
    }
    if (auto w = in.uart_relay("bm1362_pre_baud_broadcasts"); !w) return std::unexpected(w.error());
    if (p.skip_fast_uart) {
        BROVAND_WARN(TARGET, "am3-bb: skipping FastUART/host-baud switch; continuing post-init and work dispatch at 115200",
                     blog::field("chain", p.chain));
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
    BROVAND_INFO(TARGET, "am3-bb: BM1362 chip-side init done", blog::field("chain", p.chain),
                 blog::field("n_assign", in.chips), blog::field("legacy_init_order", legacy_order));
    return report;
}

}  // namespace brovand::am3_bb_mining
