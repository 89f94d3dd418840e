#include <brovand_asic/drivers/bm1387.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <span>

#include <fmt/format.h>

#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/fpga_chain.hpp>

#include "bm1387_internal.hpp"
#include "chip_common.hpp"
#include "families.hpp"

namespace brovand_asic::drivers::bm1387 {

using brovand_common::hex2;
using brovand_common::hex8;
namespace blog = brovand_common::log;
namespace fc = brovand_hal::fpga_chain;
using std::chrono::milliseconds;
using detail::chain_field;
using detail::TARGET;

namespace {

constexpr std::array<PllEntry, PLL_ROWS> PLL_TABLE = {{
    {0x00200241, 100}, {0x00280241, 125}, {0x00300241, 150}, {0x00380241, 175}, {0x00400241, 200},
    {0x00480241, 225}, {0x00500241, 250}, {0x00580241, 275}, {0x00600241, 300}, {0x00680241, 325},
    {0x00700241, 350}, {0x00780241, 375}, {0x00400221, 400}, {0x00440221, 425}, {0x00480221, 450},
    {0x004A0221, 462}, {0x004C0221, 475}, {0x00500221, 500}, {0x00540221, 525}, {0x00580221, 550},
    {0x005C0221, 575}, {0x00600221, 600}, {0x00640221, 625}, {0x00680221, 650}, {0x00700221, 700},
    {0x00740221, 725}, {0x00780221, 750}, {0x007C0221, 775}, {0x00800221, 800}, {0x00420211, 825},
    {0x00440211, 850}, {0x00460211, 875}, {0x00480211, 900},
}};

constexpr std::uint16_t MIN_MHZ = 100;
constexpr std::uint16_t MAX_MHZ = 900;

// Up to three PLL read-backs of chip 0, the PLL re-sent after a miss; the
// verdicts are only logged.
void verify_pll(const Chain& chain, std::uint32_t pll, std::uint16_t freq_mhz) {
    const unsigned id = chain_field(chain);
    brovand_hal::HwClock& clock = chain.clock();
    for (unsigned attempt = 1; attempt <= 3; ++attempt) {
        const bool sent = detail::send_read(chain, 0, REG_PLL);
        clock.sleep(milliseconds(50));
        if (!sent || !detail::reply_waiting(chain)) {
            BROVAND_WARN(TARGET, "PLL readback TIMEOUT — chip 0 did not respond (attempt {}/3)", attempt,
                         blog::field("chain_id", id));
        } else {
            const std::uint32_t w0 = chain.cmd_rx().read32(fc::CMD_RX_FIFO);
            (void)chain.cmd_rx().read32(fc::CMD_RX_FIFO);
            const std::uint32_t r = fc::value_word(w0);
            const std::uint32_t masked = r & ~PLL_LOCKED;
            const bool locked = (r & PLL_LOCKED) != 0;
            if (masked == pll) {
                BROVAND_INFO(TARGET, "PLL readback VERIFIED — chip 0 at {} MHz, PLL_LOCKED={} (attempt {})", freq_mhz,
                             locked, attempt, blog::field("chain_id", id), blog::text("readback", hex8(r)),
                             blog::field("pll_locked", locked));
                return;
            }
            BROVAND_WARN(TARGET, "PLL readback MISMATCH — expected 0x{:08X}, got 0x{:08X} (masked=0x{:08X}, attempt {}/3)",
                         pll, r, masked, attempt, blog::field("chain_id", id), blog::text("expected", hex8(pll)),
                         blog::text("got", hex8(r)), blog::text("masked", hex8(masked)));
        }
        if (attempt < 3) {
            detail::write_all(chain, REG_PLL, pll);
            clock.sleep(milliseconds(20));
        }
    }
}

std::string_view misc_verdict(std::uint32_t r) {
    if (r == MISC_GATED_1_5M) return "MATCH — ASIC received our writes!";
    if (r == MISC_RESET_VALUE) return "DEFAULT — ASIC did NOT receive writes (still at reset state)";
    return "UNEXPECTED — check baud mismatch or timing";
}

// Diagnostic read of chip 0's MiscCtrl after the baud switch.
void check_misc_ctrl(const Chain& chain) {
    const unsigned id = chain_field(chain);
    const bool sent = detail::send_read(chain, 0, REG_MISC_CTRL);
    chain.clock().sleep(milliseconds(200));
    (void)detail::drain_nonce_fifo(chain);
    if (!sent || !detail::reply_waiting(chain)) {
        BROVAND_ERROR(TARGET,
                      "READBACK: MiscCtrl TIMEOUT — chip 0 did not respond to CMD read! ASIC UART is not working at "
                      "the current baud (1.5M). Our register writes (PLL, MiscCtrl, TicketMask) likely never reached "
                      "the chips.",
                      blog::field("chain_id", id));
        return;
    }
    const std::uint32_t w0 = chain.cmd_rx().read32(fc::CMD_RX_FIFO);
    const std::uint32_t w1 = chain.cmd_rx().read32(fc::CMD_RX_FIFO);
    const std::uint32_t r = fc::value_word(w0);
    BROVAND_WARN(TARGET,
                 "READBACK: MiscCtrl from chip 0 = 0x{:08X} (gate_block={}, baud_div={}). Expected 0x00208180 "
                 "(gate_block=1, baud_div=1). {}",
                 r, (r >> 15) & 1u, (r >> 8) & 0x1Fu, misc_verdict(r), blog::field("chain_id", id),
                 blog::text("readback", hex8(r)), blog::text("raw_w0", hex8(w0)), blog::text("raw_w1", hex8(w1)));
}

}  // namespace

// ---- shared helpers ---------------------------------------------------------------

namespace detail {

void write_all(const Chain& chain, std::uint8_t reg, std::uint32_t value) {
    write_register(chain, CMD_WRITE_ALL, 0, reg, value);
}

void write_one(const Chain& chain, std::uint8_t chip, std::uint8_t reg, std::uint32_t value) {
    write_register(chain, CMD_WRITE_ONE, chip, reg, value);
}

bool send_read(const Chain& chain, std::uint8_t chip, std::uint8_t reg) {
    if (!drain_reply_fifo(chain, TARGET)) return false;
    chain.cmd_rx().write32(fc::CMD_TX_FIFO, read_word(chip, reg));
    return true;
}

bool reply_waiting(const Chain& chain) {
    return (chain.cmd_rx().read32(fc::CMD_STAT_REG) & fc::STAT_RX_EMPTY) == 0;
}

bool nonce_waiting(const Chain& chain) {
    return (chain.work_rx().read32(fc::WORK_RX_STAT_REG) & fc::STAT_RX_EMPTY) == 0;
}

std::uint32_t take_reply_value(const Chain& chain) {
    const std::uint32_t first = chain.cmd_rx().read32(fc::CMD_RX_FIFO);
    if (reply_waiting(chain)) (void)chain.cmd_rx().read32(fc::CMD_RX_FIFO);
    return fc::value_word(first);
}

std::uint32_t drain_nonce_fifo(const Chain& chain) {
    std::uint32_t count = 0;
    while (nonce_waiting(chain)) {
        if (count == NONCE_DRAIN_CAP) {
            BROVAND_WARN(TARGET, "Nonce FIFO never reported empty; drain stopped after {} responses", count,
                         blog::field("chain_id", chain_field(chain)));
            break;
        }
        (void)chain.work_rx().read32(fc::WORK_RX_FIFO);
        (void)chain.work_rx().read32(fc::WORK_RX_FIFO);
        ++count;
    }
    return count;
}

std::string wire_text(std::uint32_t w0, std::uint32_t w1) {
    std::string out = "[";
    for (const std::uint32_t w : {w0, w1}) {
        for (unsigned b = 0; b < 4; ++b) {
            if (out.size() > 1) out += ' ';
            fmt::format_to(std::back_inserter(out), "{:02X}", (w >> (8 * b)) & 0xFFu);
        }
    }
    out += ']';
    return out;
}

}  // namespace detail

// ---- tables and formulas ----------------------------------------------------------

const std::array<PllEntry, PLL_ROWS>& pll_table() { return PLL_TABLE; }

PllEntry pll_for_frequency(std::uint16_t freq_mhz) {
    return drivers::detail::nearest_row(std::span<const PllEntry>(PLL_TABLE), std::clamp(freq_mhz, MIN_MHZ, MAX_MHZ));
}

std::optional<std::uint16_t> frequency_for_pll_word(std::uint32_t word) {
    return drivers::detail::row_mhz_of_word(std::span<const PllEntry>(PLL_TABLE), word);
}

std::uint32_t work_time_for(std::uint16_t freq_mhz) {
    const double t = 1887436.8 / (static_cast<double>(freq_mhz) * 1e6) * 1e8;
    return std::max<std::uint32_t>(1, brovand_common::num::saturating_cast<std::uint32_t>(t));
}

std::uint32_t reverse_bits_per_byte(std::uint32_t value) {
    std::uint32_t out = 0;
    for (unsigned byte = 0; byte < 4; ++byte) {
        const std::uint32_t b = (value >> (8 * byte)) & 0xFFu;
        std::uint32_t r = 0;
        for (unsigned bit = 0; bit < 8; ++bit) {
            if (((b >> bit) & 1u) != 0) r |= 1u << (7 - bit);
        }
        out |= r << (8 * byte);
    }
    return out;
}

std::optional<std::string_view> sensor_type(std::uint8_t manufacturer_id, std::uint8_t device_id) {
    switch (manufacturer_id) {
        case 0x55: return device_id >= 0x21 && device_id <= 0x23 ? "TMP42x" : "TMP451";
        case 0x41: return "ADT7461";
        case 0x1A: return "NCT218";
        default: return std::nullopt;
    }
}

// ---- chain initialisation ---------------------------------------------------------

AsicResult<void> Bm1387Driver::init_chain(const Chain& chain, std::uint8_t chip_count, std::uint16_t freq_mhz) const {
    const unsigned id = chain_field(chain);
    const unsigned n = chip_count;
    brovand_hal::HwClock& clock = chain.clock();
    BROVAND_INFO(TARGET, "BM1387: Configuring {} chips at {} MHz (enumeration and addressing already complete)", n,
                 freq_mhz, blog::field("chain_id", id), blog::field("chip_count", n),
                 blog::field("freq_mhz", freq_mhz));

    // Chips left at the fast rate by an earlier run hear only that rate:
    // tell them to go back to the 115200 class before the FPGA does.
    const std::uint32_t baud = chain.common().read32(fc::BAUD_REG);
    if (baud != fc::BAUD_115200_CLASS) {
        detail::write_all(chain, REG_MISC_CTRL, MISC_HOT_START_115200);
        clock.sleep(milliseconds(10));
        BROVAND_INFO(TARGET,
                     "Hot start baud reset: sent MiscCtrl(not_set_baud=0, baud_div=26) at current baud — ASICs "
                     "switching from fast baud back to 115200",
                     blog::field("chain_id", id), blog::text("current_baud_div", hex2(baud)));
    }
    chain.common().write32(fc::BAUD_REG, fc::BAUD_115200_CLASS);
    BROVAND_DEBUG(TARGET, "FPGA baud set to 115200 (BAUD_REG=0x6C)", blog::field("chain_id", id));

    const std::uint32_t pll = pll_for_frequency(freq_mhz).word;
    const std::uint32_t pll_w0 = detail::write_all_word(REG_PLL);
    const std::uint32_t pll_w1 = fc::value_word(pll);
    BROVAND_INFO(TARGET, "PLL write (broadcast at 115200) — all chips switching to {} MHz", freq_mhz,
                 blog::field("chain_id", id), blog::text("pll_reg", hex8(pll)), blog::field("freq_mhz", freq_mhz),
                 blog::text("fifo_w0", hex8(pll_w0)), blog::text("fifo_w1", hex8(pll_w1)),
                 blog::text("wire", detail::wire_text(pll_w0, pll_w1)));
    detail::write_all(chain, REG_PLL, pll);
    clock.sleep(milliseconds(10));
    verify_pll(chain, pll, freq_mhz);

    const std::uint32_t work_time = work_time_for(freq_mhz);
    chain.common().write32(fc::WORK_TIME, work_time);
    BROVAND_INFO(TARGET, "WORK_TIME set to 0x{:08X} (calculated for {} MHz, {} midstates)", work_time, freq_mhz,
                 MIDSTATES, blog::field("chain_id", id), blog::text("work_time", hex8(work_time)),
                 blog::field("freq_mhz", freq_mhz));

    // One MiscCtrl write both gates the cores and moves the chips to
    // 1.5625 Mbaud; the FPGA follows once they have switched.
    BROVAND_INFO(TARGET, "MiscCtrl: gate_block=1 + baud upgrade to 1.5M (single write, BraiinsOS-proven)",
                 blog::field("chain_id", id), blog::text("value", hex8(MISC_GATED_1_5M)));
    detail::write_all(chain, REG_MISC_CTRL, MISC_GATED_1_5M);
    clock.sleep(milliseconds(200));
    chain.common().write32(fc::BAUD_REG, fc::BAUD_1_5625M);
    BROVAND_INFO(TARGET, "FPGA baud set to 1,562,500 (BAUD_REG=0x07) — matches ASIC baud", blog::field("chain_id", id));

    // Again at the new rate, so the gate reaches a chip that missed the
    // first write.
    clock.sleep(milliseconds(200));
    detail::write_all(chain, REG_MISC_CTRL, MISC_GATED_1_5M_RESEND);
    clock.sleep(milliseconds(50));
    BROVAND_INFO(TARGET, "Step 5b: MiscCtrl re-sent at 1.5M (not_set_baud=1, gate_block=1) — guarantees gate_block delivery",
                 blog::field("chain_id", id), blog::text("value", hex8(MISC_GATED_1_5M_RESEND)));

    const std::uint32_t tm_w0 = detail::write_all_word(REG_TICKET_MASK);
    const std::uint32_t tm_w1 = fc::value_word(TICKET_MASK_256);
    BROVAND_INFO(TARGET, "TicketMask write (at 1.5M baud) — difficulty {} (only 1 in {} hashes reported back)", 256,
                 256, blog::field("chain_id", id), blog::text("reg", hex2(REG_TICKET_MASK)),
                 blog::text("mask", hex8(TICKET_MASK_256)), blog::text("fifo_w0", hex8(tm_w0)),
                 blog::text("fifo_w1", hex8(tm_w1)), blog::text("wire", detail::wire_text(tm_w0, tm_w1)));
    detail::write_all(chain, REG_TICKET_MASK, TICKET_MASK_256);

    check_misc_ctrl(chain);

    BROVAND_INFO(TARGET,
                 "BM1387: Chain configuration complete — {} chips at {} MHz, gate_block=1 (cores blocked until "
                 "open-core init)",
                 n, freq_mhz, blog::field("chain_id", id), blog::field("chip_count", n),
                 blog::field("freq_mhz", freq_mhz));
    return {};
}

}  // namespace brovand_asic::drivers::bm1387

namespace brovand_asic::drivers::detail {

std::shared_ptr<const AsicDriver> make_bm1387() { return std::make_shared<bm1387::Bm1387Driver>(); }

}  // namespace brovand_asic::drivers::detail
