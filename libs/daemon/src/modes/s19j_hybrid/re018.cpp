#include <brovand/modes/s19j_hybrid/re018.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <brovand/modes/s19j_hybrid/chain_ops.hpp>
#include <brovand/modes/s19j_hybrid/presence.hpp>
#include <brovand/modes/s19j_hybrid/status.hpp>
#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand/modes/serial/chain_common.hpp>
#include <brovand_asic/drivers/bm1362.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

namespace blog = brovand_common::log;
namespace bm1362 = brovand_asic::drivers::bm1362;
using brovand_hal::HalError;
using brovand_hal::HalResult;
using std::chrono::milliseconds;

namespace brovand::s19j_hybrid_mining {

namespace {

constexpr std::uint32_t LOW_DEFAULT_PLL = 0x40A80265;
constexpr std::uint32_t OVERRIDE_DEFAULT_PLL = 0x50800141;
constexpr std::uint32_t MISC_CTRL = 0xB000C100;
constexpr std::uint32_t BAUD = 115200;

using brovand_common::hex2;
using brovand_common::hex8;

// Digits of `base` with one optional leading "+", the whole text.
template <class T>
std::optional<T> parse_unsigned(std::string_view s, int base) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    T value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

std::uint32_t fbdiv_of(std::uint32_t w) { return (w >> 16) & 0xFF; }

// Inside the BM1362's VCO (2400..5975 MHz) and operating (240..597 MHz)
// envelope, bounds included.
bool pll_in_envelope(std::uint32_t w) {
    const std::uint32_t fbdiv = fbdiv_of(w);
    if (fbdiv == 0) return false;
    const std::uint32_t refdiv = std::max<std::uint32_t>((w >> 8) & 0xFF, 1);
    const std::uint32_t vco = 25 * fbdiv / refdiv;
    const auto freq = bm1362::decode_pll_word(w);
    return vco >= 2400 && vco <= 5975 && freq && *freq >= 240 && *freq <= 597;
}

std::uint16_t frequency_of(std::uint32_t w) {
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(bm1362::decode_pll_word(w).value_or(0), 0xFFFF));
}

std::uint64_t clamped(std::string_view name, std::uint64_t fallback, std::uint64_t lo, std::uint64_t hi) {
    const std::uint64_t v = env_u64_or_default(name, fallback);
    if (v >= hi) return hi;
    if (v <= lo) return lo;
    return v;
}

HalResult<void> send(SerialChainBackend& chain, std::initializer_list<std::uint8_t> payload) {
    const std::vector<std::uint8_t> bytes(payload);
    return chain.send_command(bytes);
}

void append_replies(SerialChainBackend& chain, std::uint64_t window_ms, std::vector<std::vector<std::uint8_t>>& out) {
    if (auto got = chain.read_all_responses(window_ms); got) {
        for (auto& body : *got) out.push_back(std::move(body));
    }
}

}  // namespace

std::uint32_t re018_pll_word() {
    if (!env_flag("BROVA_AM2_RE018_LOW_FREQ_PLL")) return LOW_DEFAULT_PLL;
    if (const auto target = brovand_common::env::var("BROVA_AM2_RE018_TARGET_MHZ")) {
        if (const auto v = parse_unsigned<std::uint16_t>(brovand_common::text::trim(*target), 10)) {
            if (*v >= 400) return bm1362::pll_for_frequency(*v).word;
            const std::uint32_t f = std::max<std::uint32_t>(*v, 240);
            const std::uint32_t fbdiv = ((2 * f + 2) * 26215) >> 17;
            return 0x50000141U | (fbdiv << 16);
        }
    }
    if (const auto hex = brovand_common::env::var("BROVA_AM2_RE018_PLL_HEX")) {
        std::string_view s = brovand_common::text::trim(*hex);
        while (s.starts_with("0x")) s.remove_prefix(2);
        while (s.starts_with("0X")) s.remove_prefix(2);
        const auto parsed = parse_unsigned<std::uint32_t>(s, 16);
        if (!parsed) return OVERRIDE_DEFAULT_PLL;
        if (!pll_in_envelope(*parsed)) {
            BROVAND_WARN(TARGET,
                         "BROVA_AM2_RE018_PLL_HEX outside the BM1362 PLL VCO/operating envelope (VCO 2400-5975 MHz, "
                         "freq 240-597 MHz) — REFUSING the raw value and using the proven default to avoid an unsafe / "
                         "zero-nonce PLL",
                         blog::display("raw_reg", hex8(*parsed)),
                         blog::display("fallback", hex8(OVERRIDE_DEFAULT_PLL)));
            return OVERRIDE_DEFAULT_PLL;
        }
        return *parsed;
    }
    return OVERRIDE_DEFAULT_PLL;
}

HalResult<std::uint32_t> re018_cold_wake_sequence(const brovand_common::fs::Root& root, SerialChainBackend& chain,
                                                  brovand_hal::HwClock& clock, std::uint8_t expected_chips) {
    const auto interval = static_cast<std::uint16_t>(256 / (expected_chips <= 1 ? 1 : expected_chips));
    const auto address = [interval](std::uint32_t i) { return static_cast<std::uint8_t>((interval * i) % 256); };
    BROVAND_INFO(TARGET, "=== RE-018 BM1362 COLD-WAKE SEQUENCE (byte-exact bosminer replay, .25 standalone) ===",
                 blog::field("chip_count", expected_chips), blog::field("addr_interval", interval));

    const bool recipe = zynq_bm1362_class_recipe_enabled(root);
    const bool full_core = recipe && env_flag("BROVA_AM2_RE018_FULL_CORE_INIT");
    const std::uint32_t a8_broadcast = full_core ? 0x00070000 : 0x00000000;
    const std::uint32_t a8_per_chip = full_core ? 0x000701F0 : 0x00000002;
    const bool override_pll = env_flag("BROVA_AM2_RE018_LOW_FREQ_PLL");
    const std::uint32_t pll = re018_pll_word();
    current_chain_freq_mhz().store(frequency_of(pll));
    if (full_core) {
        BROVAND_WARN(TARGET,
                     "RE-018 FULL-CORE-INIT (A8 core-enable) is a LIVE-CONFIRMED zero-nonce REGRESSION on .25 and "
                     "should stay OFF",
                     blog::display("bcast_a8", hex8(0x00070000u)), blog::display("per_chip_a8", hex8(0x000701F0u)));
    }
    if (override_pll) {
        BROVAND_INFO(TARGET,
                     "RE-018 FREQ-OVERRIDE: applying a PROVEN PLL (default 320 MHz sweet spot; set "
                     "BROVA_AM2_RE018_TARGET_MHZ to pick 240-597). POWER-RAISING vs the ~50 MHz eco/heater default — "
                     "wattmeter-gated. A8 stays OFF (independent gate).",
                     blog::text("env", "BROVA_AM2_RE018_LOW_FREQ_PLL=1"), blog::display("pll_08", hex8(pll)),
                     blog::field("freq_mhz", frequency_of(pll)));
    }

    // Phase A0: the port wake; nothing is sent at 9600.
    if (env_u64_or_default("BROVA_AM2_COLD_PORTWAKE", 1) != 0) {
        const std::uint64_t settle = clamped("BROVA_AM2_COLD_PORTWAKE_SETTLE_MS", 1100, 10, 2000);
        BROVAND_INFO(TARGET, "RE-018 Phase A0: B9600 -> B115200 chain-UART port wake (bosminer cold-strace trigger)",
                     blog::field("settle_ms", settle));
        if (auto r = chain.set_baud(9600); !r) return std::unexpected(r.error());
        (void)serial_mining::pause_unless_stopped(clock, chain, milliseconds(settle));
        if (auto r = chain.set_baud(BAUD); !r) return std::unexpected(r.error());
        (void)serial_mining::pause_unless_stopped(clock, chain, milliseconds(settle));
    }

    // BLK-1b: the FPGA clocks the chain's TX only with OUT2 up.
    if (auto r = chain.assert_mcr_out2(); !r) {
        return std::unexpected(
            HalError::other("RE-018 BLK-1b: MCR OUT2 assert/readback failed before enum: " + r.error().to_string()));
    }
    const auto regs = chain.uart_register_snapshot();
    if (!regs) {
        return std::unexpected(
            HalError::other("RE-018 BLK-1b: missing chain UART register snapshot after OUT2 assert"));
    }
    BROVAND_INFO(TARGET,
                 "RE-018 BLK-1b: chain UART register snapshot after port-wake + OUT2 assert (expect mcr=0x0B; OUT2 "
                 "bit 0x08 gates the .25 FPGA UART TX clock-out)",
                 blog::display("mcr", hex2(regs->mcr)), blog::display("ier", hex2(regs->ier)),
                 blog::display("lsr", hex2(regs->lsr)));
    if ((regs->mcr & 0x0B) != 0x0B) {
        return std::unexpected(HalError::other(fmt::format(
            "RE-018 BLK-1b: MCR readback 0x{:02X} missing DTR/RTS/OUT2 mask 0x0B before enum", regs->mcr)));
    }

    // Broadcast setup and CHAIN_INACTIVE.
    if (auto r = write_all(chain, 0xA8, a8_broadcast); !r) return std::unexpected(r.error());
    clock.sleep(milliseconds(100));
    if (auto r = write_misc_ctrl_triple(chain, clock, MISC_CTRL); !r) return std::unexpected(r.error());
    clock.sleep(milliseconds(100));
    if (auto r = write_all(chain, 0xA4, 0x9000FFFF); !r) return std::unexpected(r.error());
    clock.sleep(milliseconds(100));
    for (int i = 0; i < 3; ++i) {
        if (auto r = send(chain, {0x53, 0x05, 0x00, 0x00}); !r) return std::unexpected(r.error());
        (void)serial_mining::pause_unless_stopped(clock, chain, milliseconds(300));
    }
    chain.set_response_len(9);

    // Address walk: the report frames of the walk are the first count.
    std::vector<std::vector<std::uint8_t>> walk;
    for (std::uint32_t i = 0; i < expected_chips; ++i) {
        if (auto r = send(chain, {0x40, 0x05, address(i), 0x00}); !r) return std::unexpected(r.error());
        if ((i & 0x0F) != 0x0F) continue;
        if (i == 15) {
            if (const auto mid = chain.uart_register_snapshot()) {
                BROVAND_INFO(TARGET, "RE-018 BLK-1b: chain UART register snapshot MID-WALK (after 16 SET_ADDRESS)",
                             blog::display("mcr", hex2(mid->mcr)), blog::display("ier", hex2(mid->ier)),
                             blog::display("lsr", hex2(mid->lsr)));
            }
        }
        append_replies(chain, 2, walk);
    }
    append_replies(chain, clamped("BROVA_AM2_WALK_ENUM_WAIT_MS", 400, 50, 2000), walk);
    const std::string walk_summary = summarize_presence_frames(walk);
    const std::uint32_t count_walk = parse_unique_chip_addrs(walk_summary);
    BROVAND_INFO(TARGET, "RE-018 FIX 1: SET_ADDRESS-walk report-frame enum (bosminer-faithful, pre-GetAddress count)",
                 blog::field("baud", BAUD), blog::field("expected", expected_chips),
                 blog::field("unique_chip_replies", count_walk), blog::text("summary", walk_summary));

    for (const auto& [reg, value] : {std::pair<std::uint8_t, std::uint32_t>{0x3C, 0x80008540},
                                     {0x3C, 0x80008008},
                                     {0x54, 0x00000003},
                                     {0x58, 0x00011111}}) {
        if (auto r = write_all(chain, reg, value); !r) return std::unexpected(r.error());
        clock.sleep(milliseconds(10));
    }
    if (recipe && env_flag("BROVA_AM2_RE018_WRITE_TICKET_HASHCOUNT")) {
        if (auto r = write_all(chain, 0x14, 0x000000FF); !r) return std::unexpected(r.error());
        clock.sleep(milliseconds(10));
        if (auto r = write_all(chain, 0x10, 0x00001381); !r) return std::unexpected(r.error());
        clock.sleep(milliseconds(10));
        BROVAND_INFO(TARGET,
                     "RE-018 PERF FIX: TICKET_MASK(0x14)+HASH_COUNTING(0x10) written (were missing on the RE-018 path "
                     "= the ~1000x-low-hashrate root cause; power-neutral — same freq/voltage, cores now report "
                     "nonces)",
                     blog::display("ticket_mask", hex8(0x000000FFu)), blog::display("nonce_range", hex8(0x00001381u)),
                     blog::text("env", "BROVA_AM2_RE018_WRITE_TICKET_HASHCOUNT=1"));
    }

    chain.set_response_len(9);
    std::uint32_t count_late = 0;
    std::string late_summary = "getaddr-error";
    if (auto late = probe_chip_presence(chain); late) {
        count_late = late->unique_chips;
        late_summary = std::move(late->summary);
    } else {
        BROVAND_WARN(TARGET, "RE-018: late GetAddress poll errored (non-fatal) — continuing per bosminer",
                     blog::text("error", late.error().to_string()));
    }
    BROVAND_INFO(TARGET, "RE-018: late GetAddress presence poll (bosminer-faithful, non-fatal)",
                 blog::field("baud", BAUD), blog::field("expected", expected_chips),
                 blog::field("unique_chip_replies", count_late), blog::text("summary", late_summary));

    for (const auto& [reg, value] : {std::pair<std::uint8_t, std::uint32_t>{0x70, 0}, {0x08, pll}, {0x70, 0},
                                     {0x08, pll}}) {
        if (auto r = write_all(chain, reg, value); !r) return std::unexpected(r.error());
        clock.sleep(milliseconds(10));
    }
    if (env_u64_or_default("BROVA_AM2_RE018_WRITE_FASTUART_0X28", 0) != 0) {
        return std::unexpected(HalError::other(
            "BROVA_AM2_RE018_WRITE_FASTUART_0X28=1 but no host-baud switch is wired here — chip/host would desync "
            "(guaranteed 0 RX). Refusing; leave it unset so the chip stays at 115200 (the proven .109/.79 "
            "work-dispatch baud)."));
    }
    BROVAND_INFO(TARGET,
                 "RE-018 Phase F: chip-side FastUART 0x28 write SKIPPED (default) — chip + host stay coherent at "
                 "115200 (proven .109/.79 work-dispatch baud)");
    const milliseconds post_pll(std::min<std::uint64_t>(env_u64_or_default("BROVA_AM2_POST_PLL_SETTLE_MS", 1200), 5000));
    if (!serial_mining::pause_unless_stopped(clock, chain, post_pll)) {
        return std::unexpected(HalError::other("RE-018: stop requested during the post-PLL settle"));
    }
    BROVAND_INFO(TARGET, "RE-018: per-chip config loop (0xA8/MiscCtrl/0x3Cx3/0x0C nonce-space base)");

    for (std::uint32_t i = 0; i < expected_chips; ++i) {
        const std::uint8_t a = address(i);
        if (auto r = write_chip(chain, a, 0xA8, a8_per_chip); !r) return std::unexpected(r.error());
        if (auto r = write_misc_ctrl_triple_chip(chain, clock, a, MISC_CTRL); !r) return std::unexpected(r.error());
        for (const std::uint32_t v : {0x80008540U, 0x80008008U, 0x800082AAU}) {
            if (auto r = write_chip(chain, a, 0x3C, v); !r) return std::unexpected(r.error());
        }
        if (auto r = write_chip(chain, a, 0x0C, 0x80000000U | (static_cast<std::uint32_t>(a) * 260U)); !r) {
            return std::unexpected(r.error());
        }
        if ((i & 0x0F) == 0x0F) clock.sleep(milliseconds(20));
    }
    clock.sleep(milliseconds(100));

    std::uint32_t count_final = 0;
    std::string final_summary = "final-getaddr-error";
    if (auto fin = probe_chip_presence(chain); fin) {
        count_final = fin->unique_chips;
        final_summary = std::move(fin->summary);
    }
    BROVAND_INFO(TARGET,
                 "=== RE-018 COLD-WAKE COMPLETE — chain configured byte-exact to bosminer, work dispatch is "
                 "authoritative ===",
                 blog::field("baud", BAUD), blog::field("expected", expected_chips),
                 blog::field("unique_chip_replies", count_final), blog::text("summary", final_summary));

    const std::uint32_t best = std::max({count_walk, count_late, count_final});
    if (best == 0 && env_flag("BROVA_AM2_HB_RESET_BOSMINER_FAITHFUL")) {
        return std::unexpected(HalError::other(
            "RE-018 cold sequence enumerated 0 chips after PLL+settle — requesting HB_RESET re-pulse retry (bosminer "
            "re-pulses many times before chips answer)"));
    }
    return best;
}

}  // namespace brovand::s19j_hybrid_mining
