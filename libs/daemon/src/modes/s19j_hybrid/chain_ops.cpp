#include <brovand/modes/s19j_hybrid/chain_ops.hpp>

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand_common/ascii_case.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

namespace blog = brovand_common::log;
namespace text = brovand_common::text;
using brovand_hal::HalError;
using brovand_hal::HalResult;
using std::chrono::milliseconds;

namespace brovand::s19j_hybrid_mining {

namespace {

constexpr std::uint8_t REG_MISC_CTRL = 0x18;
constexpr std::uint8_t REG_FAST_UART = 0x28;
constexpr std::uint8_t REG_PLL1 = 0x60;

using brovand_common::hex8;

std::array<std::uint8_t, 4> be(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

}  // namespace

HalError with_context(std::string context, const HalError& cause) {
    return HalError::other(context + ": " + cause.to_string());
}

HalResult<void> write_all(SerialChainBackend& chain, std::uint8_t reg, std::uint32_t value) {
    const auto v = be(value);
    const std::uint8_t payload[] = {0x51, 0x09, 0x00, reg, v[0], v[1], v[2], v[3]};
    return chain.send_command(payload);
}

HalResult<void> write_chip(SerialChainBackend& chain, std::uint8_t addr, std::uint8_t reg, std::uint32_t value) {
    const auto v = be(value);
    const std::uint8_t payload[] = {0x41, 0x09, addr, reg, v[0], v[1], v[2], v[3]};
    return chain.send_command(payload);
}

HalResult<void> write_misc_ctrl_triple(SerialChainBackend& chain, brovand_hal::HwClock& clock, std::uint32_t value) {
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (auto sent = write_all(chain, REG_MISC_CTRL, value); !sent) {
            return std::unexpected(with_context(fmt::format("MiscCtrl triple-write attempt {}/3", attempt), sent.error()));
        }
        clock.sleep(milliseconds(5));
    }
    return {};
}

HalResult<void> write_misc_ctrl_triple_chip(SerialChainBackend& chain, brovand_hal::HwClock& clock, std::uint8_t addr,
                                            std::uint32_t value) {
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (auto sent = write_chip(chain, addr, REG_MISC_CTRL, value); !sent) {
            return std::unexpected(with_context(
                fmt::format("MiscCtrl chip 0x{:02X} triple-write attempt {}/3", addr, attempt), sent.error()));
        }
        clock.sleep(milliseconds(5));
    }
    return {};
}

HalResult<void> ablate_per_chip_misc_ctrl(SerialChainBackend& chain, brovand_hal::HwClock& clock, std::uint8_t chips,
                                          std::uint8_t interval) {
    std::optional<std::string> stop;
    if (auto raw = brovand_common::env::var("BROVA_AM2_ABLATION_PER_CHIP_STOP_AFTER")) {
        const std::string lower = brovand_common::ascii_case::to_lower(*raw);
        if (lower == "a8" || lower == "miscctrl") {
            stop = lower;
            BROVAND_WARN(TARGET,
                         "[AM2-ABLATION-PERCHIP] stop_after={} — G2/R10-2 per-chip substep bisection; read the "
                         "post_per_chip_loop_115200 [AM2-ABLATION] unique_chip_ids (requires "
                         "BROVA_AM2_VERIFY_PRESENCE_AFTER_EACH_PHASE=1)",
                         lower);
        }
    }
    for (unsigned i = 0; i < chips; ++i) {
        const auto addr = static_cast<std::uint8_t>((interval * i) % 256);
        if (auto a8 = write_chip(chain, addr, 0xA8, 0x000701F0); !a8) return a8;
        if (stop != "a8") {
            const std::uint32_t misc =
                env_flag("BROVA_AM2_MISC_CTRL_POST_FAST_BOSMINER") ? 0xB000C100U : 0x00C100B0U;
            if (auto m = write_misc_ctrl_triple_chip(chain, clock, addr, misc); !m) return m;
        }
        if (!stop) {
            for (const std::uint32_t v : {0x80008540U, 0x80008008U, 0x800082AAU}) {
                if (auto c = write_chip(chain, addr, 0x3C, v); !c) return c;
            }
        }
        if ((i & 0x0F) == 0x0F) clock.sleep(milliseconds(20));
    }
    clock.sleep(milliseconds(100));
    return {};
}

std::optional<std::uint32_t> read_chip0_register(SerialChainBackend& chain, std::uint8_t reg) {
    const std::uint8_t payload[] = {0x42, 0x05, 0x00, reg};
    if (!chain.send_command(payload)) return std::nullopt;
    auto bodies = chain.read_all_responses(50);
    if (!bodies) return std::nullopt;
    for (const auto& body : *bodies) {
        if (body.size() >= 4) {
            return (std::uint32_t{body[0]} << 24) | (std::uint32_t{body[1]} << 16) | (std::uint32_t{body[2]} << 8) |
                   std::uint32_t{body[3]};
        }
    }
    return std::nullopt;
}

JigReclockWords jig_reclock_words(std::uint32_t r60, std::uint32_t r28, std::uint32_t target_baud) {
    // In 64 bits: eight times a baud of 2^29 or more overflows 32 bits, and a
    // wrapped 0 would divide by zero.
    const std::uint64_t m = std::uint64_t{std::max<std::uint32_t>(target_baud, 1)} * 8;
    JigReclockWords out;
    if (target_baud <= 3'000'000) {
        const std::uint64_t d = 25'000'000 / m;
        out.reg28 = (r28 & 0xBBFE00FFU) | static_cast<std::uint32_t>(((d - 1) * 256) & 0xFFFF);
        return out;
    }
    const std::uint64_t d = std::max<std::uint64_t>(400'000'000 / m, 1);
    out.reg28 = (r28 & 0x780E00FFU) | static_cast<std::uint32_t>(((d - 1) * 256) & 0xFFFF) | 0x84500000U;
    out.reg60 = (r60 & 0x8000C088U) | 0x50600111U;
    return out;
}

HalResult<void> jig_reclock_bm1362(SerialChainBackend& chain, brovand_hal::HwClock& clock, std::uint32_t target_baud) {
    const auto r60 = read_chip0_register(chain, REG_PLL1);
    if (!r60) {
        return std::unexpected(HalError::other(
            "jig-reclock: BM1362 reg 0x60 (PLL1) readback silent at 115200 — aborting before any baud-register write "
            "(fail-closed; chain untouched)"));
    }
    const auto r28 = read_chip0_register(chain, REG_FAST_UART);
    if (!r28) {
        return std::unexpected(HalError::other(
            "jig-reclock: BM1362 reg 0x28 (FastUART) readback silent at 115200 — aborting before any baud-register "
            "write (fail-closed; chain untouched)"));
    }
    const JigReclockWords words = jig_reclock_words(*r60, *r28, target_baud);
    BROVAND_INFO(TARGET,
                 "BROVA_AM2_BAUD_JIG_PLL1_RECLOCK=1 — applying BM1362 factory-jig set_chain_baud (PLL1 reclock RMW); "
                 "reg 0x18 MiscCtrl skipped (jig does not write it in set_chain_baud)",
                 blog::text("reg60_readback", hex8(*r60)), blog::text("reg28_readback", hex8(*r28)),
                 blog::text("reg60_write", words.reg60 ? hex8(*words.reg60) : std::string("(none, low-baud path)")),
                 blog::text("reg28_write", hex8(words.reg28)), blog::field("target_baud", target_baud));
    if (words.reg60) {
        for (int i = 0; i < 2; ++i) {
            if (auto w = write_all(chain, REG_PLL1, *words.reg60); !w) return w;
            clock.sleep(milliseconds(10));
        }
    }
    if (auto w = write_all(chain, REG_FAST_UART, words.reg28); !w) return w;
    (void)chain.drain();
    clock.sleep(milliseconds(60));
    return {};
}

HalResult<void> send_uart_relay_lab_broadcast(SerialChainBackend& chain, brovand_hal::HwClock& clock,
                                              std::string_view stage) {
    if (!env_flag("BROVA_BM1362_ENABLE_UART_RELAY_LAB")) {
        BROVAND_WARN(TARGET,
                     "BM1362 UART_RELAY reg 0x2C/0x34 writes skipped by default; set "
                     "BROVA_BM1362_ENABLE_UART_RELAY_LAB=1 only for R6-7 capture work",
                     blog::text("stage", stage));
        return {};
    }
    if (auto w = write_all(chain, 0x2C, 0x007C0003); !w) return w;
    clock.sleep(milliseconds(10));
    if (auto w = write_all(chain, 0x34, 0x000F0003); !w) return w;
    clock.sleep(milliseconds(10));
    BROVAND_INFO(TARGET, "BM1362 UART_RELAY lab-gated broadcast sent", blog::text("stage", stage));
    return {};
}

std::string second_chain_uart_path() {
    auto value = brovand_common::env::var("BROVA_AM2_DUAL_CHAIN_SECOND_UART");
    if (value && !value->empty()) return *value;
    return "/dev/ttyS3";
}

std::uint32_t read_env_u32_with_default(std::string_view name, std::uint32_t fallback) {
    const auto value = brovand_common::env::var(name);
    if (!value) return fallback;
    const std::string_view trimmed = text::trim(*value);
    std::string error;
    if (trimmed.starts_with("0x") || trimmed.starts_with("0X")) {
        const std::string_view digits = trimmed.substr(2);
        std::uint64_t v = 0;
        if (digits.empty()) error = "cannot parse integer from empty string";
        for (const char c : digits) {
            if (!error.empty()) break;
            const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            if (!hex) {
                error = "invalid digit found in string";
                break;
            }
            v = v * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
            if (v > 0xFFFFFFFFULL) error = "number too large to fit in target type";
        }
        if (error.empty()) return static_cast<std::uint32_t>(v);
    } else {
        const auto parsed = text::parse_int<std::uint32_t>(trimmed);
        if (parsed) return *parsed;
        error = std::string(parsed.error().message());
    }
    BROVAND_WARN(TARGET, "Invalid AM2 numeric env override; using default", blog::text("env", name),
                 blog::text("value", trimmed), blog::field("default", fallback), blog::text("error", error));
    return fallback;
}

std::uint64_t fast_uart_settle_ms() {
    const std::uint64_t requested = env_u64_or_default("BROVA_AM2_FASTUART_SETTLE_MS", 1000);
    std::uint64_t settle = requested >= 3000 ? 3000 : requested;
    if (settle <= 100) settle = 100;
    BROVAND_INFO(TARGET, "BM1362 post-fast-baud-switch host settle delay resolved",
                 blog::text("env", "BROVA_AM2_FASTUART_SETTLE_MS"), blog::field("requested_ms", requested),
                 blog::field("settle_ms", settle), blog::field("default_ms", 1000),
                 blog::field("min_ms", 100), blog::field("max_ms", 3000));
    return settle;
}

}  // namespace brovand::s19j_hybrid_mining
