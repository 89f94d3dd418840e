#include <brovand_asic/drivers/scaffold.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

namespace brovand_asic::drivers {
namespace blog = brovand_common::log;

namespace {

std::unexpected<AsicError> refuse(std::string text) {
    return std::unexpected(AsicError::invalid_parameter(std::move(text)));
}

// Nearest integer (halves away from zero), saturated to u16.
std::uint16_t round_u16(double v) {
    return brovand_common::num::saturating_cast<std::uint16_t>(brovand_common::num::round_f64(v));
}

}  // namespace

std::uint32_t baud_divisor_saturating(std::uint32_t baud, std::uint32_t clock) {
    std::uint32_t sixteen_baud = 16u * std::max<std::uint32_t>(baud, 1);
    if (sixteen_baud == 0) sixteen_baud = 16;
    const std::uint32_t q = clock / sixteen_baud;
    return q == 0 ? 0 : q - 1;
}

}  // namespace brovand_asic::drivers

namespace brovand_asic::drivers::bm1373 {
namespace {
constexpr std::string_view TARGET = "brovand_asic::drivers::bm1373";
}

AsicResult<void> Bm1373Driver::init_chain(const Chain&, std::uint8_t, std::uint16_t) const {
    BROVAND_WARN(TARGET,
                 "BM1373 init_chain: SCAFFOLD — NerdQAxePlus early bring-up register facts captured but NOT "
                 "live-verified on S23. Refusing live bring-up.");
    return refuse(
        "BM1373 driver is a pre-hardware scaffold (NerdQAxePlus early bring-up values, needs live S23 "
        "verification). Cannot init.");
}

AsicResult<void> Bm1373Driver::set_frequency(const Chain&, std::uint8_t, std::uint16_t) const {
    BROVAND_WARN(TARGET, "BM1373 set_frequency: SCAFFOLD — not implemented");
    return refuse("BM1373 set_frequency gated until live S23 verification");
}

AsicResult<void> Bm1373Driver::set_voltage(pic::Pic16DirectHandle&, std::uint16_t) const {
    BROVAND_WARN(TARGET, "BM1373 set_voltage: NoPic model — voltage via I2C DAC, not PIC");
    return {};
}

AsicResult<std::uint16_t> Bm1373Driver::send_work(const Chain&, const AsicWork&) const {
    BROVAND_WARN(TARGET, "BM1373 send_work: SCAFFOLD — not implemented");
    return refuse("BM1373 send_work gated until live S23 verification");
}

AsicResult<DecodedNonce> Bm1373Driver::decode_nonce(std::uint32_t, std::uint32_t) const {
    BROVAND_WARN(TARGET, "BM1373 decode_nonce: SCAFFOLD — see nonce_to_asic() for the RE override");
    return refuse("BM1373 decode_nonce gated until live S23 verification");
}

PllConfig Bm1373Driver::pll_config(std::uint16_t freq_mhz) const {
    const std::uint16_t fbdiv = std::clamp<std::uint16_t>(round_u16(freq_mhz / 25.0), 160, 250);
    return PllConfig{static_cast<std::uint32_t>(fbdiv) << 16, fbdiv, 1, 1, 1};
}

}  // namespace brovand_asic::drivers::bm1373

namespace brovand_asic::drivers::bm1391 {
namespace {
constexpr std::string_view TARGET = "brovand_asic::drivers::bm1391";
}

AsicResult<void> Bm1391Driver::init_chain(const Chain&, std::uint8_t, std::uint16_t) const {
    BROVAND_WARN(TARGET,
                 "BM1391 init_chain: jig-verified scaffold — refusing live bring-up until validated on a real S11 "
                 "(no live unit on the fleet).");
    return refuse(
        "BM1391 driver is a jig-verified scaffold; live bring-up is gated until an operator validates it on an "
        "Antminer S11.");
}

AsicResult<void> Bm1391Driver::set_frequency(const Chain&, std::uint8_t, std::uint16_t) const {
    BROVAND_WARN(TARGET, "BM1391 set_frequency: scaffold (PLL0 reg 0x08 + divider reg 0x70)");
    return refuse("BM1391 set_frequency gated until live S11 validation");
}

AsicResult<void> Bm1391Driver::set_voltage(pic::Pic16DirectHandle&, std::uint16_t) const {
    BROVAND_WARN(TARGET, "BM1391 set_voltage: scaffold — controller identity unconfirmed");
    return {};
}

AsicResult<std::uint16_t> Bm1391Driver::send_work(const Chain&, const AsicWork&) const {
    return refuse("BM1391 send_work gated until live S11 validation");
}

AsicResult<DecodedNonce> Bm1391Driver::decode_nonce(std::uint32_t, std::uint32_t) const {
    return refuse("BM1391 decode_nonce gated until live S11 validation");
}

PllConfig Bm1391Driver::pll_config(std::uint16_t freq_mhz) const {
    const double nearest = std::clamp(brovand_common::num::round_f64(freq_mhz / 25.0), 40.0, 240.0);
    const auto fbdiv = static_cast<std::uint16_t>(nearest);
    return PllConfig{0xC0000111u | static_cast<std::uint32_t>(fbdiv) << 16, fbdiv, 1, 1, 1};
}

}  // namespace brovand_asic::drivers::bm1391

namespace brovand_asic::drivers::bm1489 {
namespace {
constexpr std::string_view TARGET = "brovand_asic::drivers::bm1489";
}

AsicResult<void> Bm1489Driver::init_chain(const Chain&, std::uint8_t chip_count, std::uint16_t freq_mhz) const {
    BROVAND_WARN(TARGET,
                 "BM1489 init_chain: SCAFFOLD — simulator only, no live unit. Register map placeholders mirror "
                 "BM1397+ pattern; wave-8 will fill from live L7/L9 capture.",
                 blog::field("chip_count", static_cast<unsigned>(chip_count)), blog::field("freq_mhz", freq_mhz));
    return refuse(
        "BM1489 driver is a pre-hardware scaffold. Cannot init without verified register values. [GAP — wave-8 "
        "live verification needed]");
}

AsicResult<void> Bm1489Driver::set_frequency(const Chain&, std::uint8_t chip_addr, std::uint16_t freq_mhz) const {
    BROVAND_WARN(TARGET, "BM1489 set_frequency: SCAFFOLD — simulator only, no live unit",
                 blog::text("chip_addr", fmt::format("0x{:02X}", chip_addr)), blog::field("freq_mhz", freq_mhz));
    return refuse("BM1489 set_frequency not yet implemented [GAP — wave-8]");
}

AsicResult<void> Bm1489Driver::set_voltage(pic::Pic16DirectHandle&, std::uint16_t millivolts) const {
    BROVAND_WARN(TARGET,
                 "BM1489 set_voltage: SCAFFOLD — voltage path TBD (likely NoPic on AML S11board, but unconfirmed). "
                 "[GAP — wave-8]",
                 blog::field("voltage_mv", millivolts));
    return {};
}

AsicResult<std::uint16_t> Bm1489Driver::send_work(const Chain&, const AsicWork&) const {
    BROVAND_WARN(TARGET, "BM1489 send_work: SCAFFOLD — Scrypt 76-byte packet not yet implemented. [GAP — wave-8]");
    return refuse(
        "BM1489 send_work not yet implemented (Scrypt 76-byte packet). [GAP — wave-8 live verification needed]");
}

AsicResult<DecodedNonce> Bm1489Driver::decode_nonce(std::uint32_t w0, std::uint32_t w1) const {
    BROVAND_WARN(TARGET, "BM1489 decode_nonce: SCAFFOLD — synthetic decode for simulator. [GAP — wave-8]",
                 blog::text("raw0", fmt::format("0x{:08X}", w0)), blog::text("raw1", fmt::format("0x{:08X}", w1)));
    return DecodedNonce{w0, static_cast<std::uint16_t>((w1 >> 8) & 0xFFFF),
                        static_cast<std::uint8_t>((w1 >> 17) & 0xFF), static_cast<std::uint8_t>(w1 & 0xFF), 0};
}

PllConfig Bm1489Driver::pll_config(std::uint16_t freq_mhz) const {
    const double target = std::min(std::max<double>(freq_mhz, 50.0), 800.0);
    std::uint16_t best_fb = 96;
    std::uint8_t best_ref = 1, best_p1 = 1, best_p2 = 1;
    double best_actual = 0.0;
    double best_err = std::numeric_limits<double>::infinity();
    for (std::uint8_t ref = 1; ref <= 2; ++ref) {
        for (std::uint8_t p1 = 1; p1 <= 7; ++p1) {
            for (std::uint8_t p2 = 1; p2 <= p1; ++p2) {
                const double p = static_cast<double>(ref) * p1 * p2;
                const std::uint16_t fb = round_u16(p * target / 25.0);
                if (fb < 60 || fb > 200) continue;
                const auto fb25 = static_cast<std::uint16_t>(fb * 25u);
                const double actual = static_cast<double>(fb25) / p;
                const double err = std::fabs(actual - target);
                if (err < best_err) {
                    best_err = err;
                    best_fb = fb;
                    best_ref = ref;
                    best_p1 = p1;
                    best_p2 = p2;
                    best_actual = actual;
                }
            }
        }
    }
    BROVAND_DEBUG(TARGET,
                  "BM1489 PLL: requested {} MHz, closest achievable is {} MHz (PLL formula is BM1397-pattern "
                  "placeholder — [GAP — wave-8])",
                  freq_mhz, best_actual, blog::field("target", freq_mhz), blog::field("actual", best_actual));
    const std::uint32_t word = 0x40000000u | (static_cast<std::uint32_t>(best_fb & 0x7FF) << 16) |
                               (static_cast<std::uint32_t>(best_ref & 0x3F) << 8) |
                               (static_cast<std::uint32_t>(best_p1 & 7) << 4) | (best_p2 & 7u);
    return PllConfig{word, best_fb, best_ref, best_p1, best_p2};
}

}  // namespace brovand_asic::drivers::bm1489
