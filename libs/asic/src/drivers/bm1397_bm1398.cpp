/*
 * Turns frequencies into PLL0 words and back, sends the register sequences shared by the two chip
 * families, and lays out their work items. One divider search underlies all the frequency code:
 * programming sends the word it finds, and readback compares a chip's answer with the word the
 * same search gives, so a change to the search affects both sides. The functions keep no state of
 * their own; chain, log target, family name and frequency limit come from the caller. Register
 * writes go out without a reply, and only the PLL0 checks read anything back.
 */
#include "bm1397_bm1398.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/fpga_chain.hpp>

namespace brovand_asic::drivers::detail::bm139x {

using brovand_common::hex2;
using brovand_common::hex8;
namespace blog = brovand_common::log;
namespace fc = brovand_hal::fpga_chain;
using brovand_common::num::saturating_cast;
using std::chrono::milliseconds;

namespace {

constexpr std::uint16_t MIN_MHZ = 50;
constexpr double REF_MHZ = 25.0;

// Carries the exact output beside the dividers, so that pll_search can compare it with the
// request.
struct Search {
    PllConfig pll;
    double output = 0.0;
};

// Tries each divider set, picks the nearest feedback divider for it and keeps the smallest error.
// For 500 MHz, 80 / (1 x 2 x 2), 60 / (1 x 3 x 1) and 80 / (2 x 2 x 1) all hit exactly; the last
// wins because its post dividers multiply to 2, against 4 and 3.
Search search(std::uint16_t freq_mhz, std::uint16_t max_mhz) {
    // Requests below 50 MHz, 0 included, are searched as 50. max_mhz must not be below MIN_MHZ,
    // since std::clamp is undefined when its bounds cross.
    const double g = std::clamp<std::uint16_t>(freq_mhz, MIN_MHZ, max_mhz);
    double best_error = std::numeric_limits<double>::max();
    // This starting value survives only if no divider set puts fbdiv in range; the first one that
    // does replaces it.
    Search best{PllConfig{0, 96, 1, 1, 1}, 0.0};
    for (unsigned refdiv = 1; refdiv <= 2; ++refdiv) {
        for (unsigned post1 = 1; post1 <= 7; ++post1) {
            // Stopping at post1 visits each pair once, as swapped post dividers give the same
            // output.
            for (unsigned post2 = 1; post2 <= post1; ++post2) {
                const double div = static_cast<double>(refdiv * post1 * post2);
                const auto fbdiv = saturating_cast<std::uint16_t>(std::round(div * g / REF_MHZ));
                // Narrows the useful dividers: at 500 MHz a total divider of 2 would need fbdiv 40
                // and is skipped, while 3 needs 60 and is allowed.
                if (fbdiv < 60 || fbdiv > 200) continue;
                const double output = REF_MHZ * fbdiv / div;
                const double error = std::abs(output - g);
                const unsigned best_product = static_cast<unsigned>(best.pll.post1) * best.pll.post2;
                // On equal error a candidate wins only with a strictly smaller post divider
                // product, so among full ties the first one found stays.
                if (error < best_error || (error == best_error && best_product > post1 * post2)) {
                    best_error = error;
                    best = Search{PllConfig{0, fbdiv, static_cast<std::uint8_t>(refdiv),
                                            static_cast<std::uint8_t>(post1), static_cast<std::uint8_t>(post2)},
                                  output};
                }
            }
        }
    }
    PllConfig& p = best.pll;
    // For 500 MHz (fbdiv 80, refdiv 2, post1 2, post2 1) this gives 0x40500221. Bit 31 stays clear
    // because chips report their lock state there, and the comparisons elsewhere rely on that.
    p.register_word = 0x40000000u | (static_cast<std::uint32_t>(p.fbdiv) & 0x7FF) << 16 |
                      (static_cast<std::uint32_t>(p.refdiv) & 0x3F) << 8 |
                      (static_cast<std::uint32_t>(p.post1) & 7) << 4 | (static_cast<std::uint32_t>(p.post2) & 7);
    return best;
}

}  // namespace

// Returns the nearest setting even when it misses the request. The comparison uses the rounded
// output, so an error below half a MHz goes unlogged, while a clamped request shows up: 20 MHz is
// reported as 50.
PllConfig pll_search(std::uint16_t freq_mhz, std::uint16_t max_mhz, std::string_view target,
                     std::string_view family) {
    const Search s = search(freq_mhz, max_mhz);
    const auto actual = saturating_cast<std::uint16_t>(std::round(s.output));
    if (actual != freq_mhz) {
        BROVAND_DEBUG(target, "{} PLL: requested {} MHz, closest achievable is {} MHz", family, freq_mhz, actual,
                      blog::field("target", freq_mhz), blog::field("actual", actual));
    }
    return s.pll;
}

// For lookups and comparisons, where a log line per searched frequency would only be noise.
PllConfig pll_search_quiet(std::uint16_t freq_mhz, std::uint16_t max_mhz) { return search(freq_mhz, max_mhz).pll; }

// At 500 MHz the value is 377487.36, truncated to 377487 (0x0005C28F); doubling the frequency
// halves it.
std::uint32_t work_time(std::uint16_t freq_mhz) {
    const double t = (1887436.8 / (static_cast<double>(freq_mhz) * 1000000.0)) * 100000000.0;
    return std::max<std::uint32_t>(1, saturating_cast<std::uint32_t>(t));
}

std::optional<std::uint16_t> frequency_for_register(std::uint32_t value, std::span<const std::uint16_t> table,
                                                    std::uint16_t max_mhz) {
    // Drops the lock bit, so a chip matches whether or not its PLL has locked: 0xC0500221 is
    // looked up as 0x40500221.
    const std::uint32_t word = value & 0x7FFFFFFFu;
    // Runs a full divider search per entry. If two entries share a word, the earlier one is
    // returned, so the order of the table matters.
    for (const std::uint16_t mhz : table) {
        if (pll_search_quiet(mhz, max_mhz).register_word == word) return mhz;
    }
    return std::nullopt;
}

void write_all(const Chain& chain, std::uint8_t reg, std::uint32_t value) {
    write_register(chain, CMD_WRITE_ALL, 0, reg, value);
}

void write_one(const Chain& chain, std::uint8_t chip, std::uint8_t reg, std::uint32_t value) {
    write_register(chain, CMD_WRITE_ONE, chip, reg, value);
}

// Because 0xFF stands for all chips, a single chip at that address cannot be reached through this
// function.
void write_to(const Chain& chain, std::uint8_t chip, std::uint8_t reg, std::uint32_t value) {
    if (chip == 0xFF) {
        write_all(chain, reg, value);
    } else {
        write_one(chain, chip, reg, value);
    }
}

// Four broadcasts with no sleeps and no readback. The values in the log lines are typed out by
// hand and have to be changed together with the constants.
void write_clock_and_core_setup(const Chain& chain, std::string_view target) {
    write_all(chain, REG_CLOCK_ORDER_0, 0);
    write_all(chain, REG_CLOCK_ORDER_1, 0);
    BROVAND_DEBUG(target, "Clock Order Control 0/1 zeroed");
    write_all(chain, REG_ORDERED_CLOCK_ENABLE, 1);
    BROVAND_DEBUG(target, "Ordered Clock Enable = 0x00000001");
    write_all(chain, REG_CORE, CORE_ASICBOOST);
    BROVAND_DEBUG(target, "Core Register Control = 0x80008074 (AsicBoost enable)");
}

// The difficulty in the log follows TICKET_MASK_256, but the register number there is literal
// text.
void write_ticket_mask_256(const Chain& chain, std::string_view target) {
    BROVAND_INFO(target, "TicketMask write -- difficulty {} (only 1 in {} hashes reported)", TICKET_MASK_256 + 1,
                 TICKET_MASK_256 + 1, blog::text("reg", "0x14"), blog::text("mask", hex8(TICKET_MASK_256)));
    write_all(chain, REG_TICKET_MASK, TICKET_MASK_256);
}

namespace {

// Register 0x70 twice, then PLL0 twice (with the "PLL0 write (1/2)" line),
// all chips, 60 ms of sleeps.
void program_pll0_all(const Chain& chain, std::string_view target, std::uint16_t freq_mhz, const PllConfig& pll) {
    // Both divider writes must come before the first PLL0 write, since they protect the clock
    // during the switch.
    brovand_hal::HwClock& clock = chain.clock();
    // The divider pre-config keeps the PLL switch glitch-free.
    write_all(chain, REG_PLL0_DIVIDER, PLL0_DIVIDER_PRECONFIG);
    clock.sleep(milliseconds(10));
    BROVAND_DEBUG(target, "PLL0 Divider pre-config = 0x0F0F0F00 (glitch protection, 1/2)");
    write_all(chain, REG_PLL0_DIVIDER, PLL0_DIVIDER_PRECONFIG);
    clock.sleep(milliseconds(10));

    write_all(chain, REG_PLL0, pll.register_word);
    clock.sleep(milliseconds(10));
    BROVAND_INFO(target, "PLL0 write (1/2) -- all chips switching to {} MHz", freq_mhz,
                 blog::text("pll_reg", hex8(pll.register_word)), blog::field("freq_mhz", freq_mhz),
                 blog::field("fb_div", pll.fbdiv), blog::field("ref_div", pll.refdiv),
                 blog::field("post_div1", pll.post1), blog::field("post_div2", pll.post2));
    write_all(chain, REG_PLL0, pll.register_word);
    clock.sleep(milliseconds(10));
    // Extra settling time after the last write, before verify_pll0 or any other caller goes on.
    clock.sleep(milliseconds(20));
}

// Up to three reads of chip 0's PLL0 after programming; a miss rewrites PLL0
// before the next try. Only logs.
void verify_pll0(const Chain& chain, std::string_view target, std::uint16_t freq_mhz, const PllConfig& pll) {
    brovand_hal::HwClock& clock = chain.clock();
    const unsigned id = chain.chain_id();
    const auto& cmd = chain.cmd_rx();
    for (unsigned attempt = 1; attempt <= 3; ++attempt) {
        // A wedged FIFO ends the drain at its cap; the read goes out anyway.
        (void)drain_reply_fifo(chain, target);
        // Goes out after the drain, so that an old reply is not mistaken for this PLL0 value.
        cmd.write32(fc::CMD_TX_FIFO, fc::command_word(0x42, 0x05, 0, REG_PLL0));
        clock.sleep(milliseconds(50));
        if ((cmd.read32(fc::CMD_STAT_REG) & fc::STAT_RX_EMPTY) != 0) {
            BROVAND_WARN(target, "PLL0 readback TIMEOUT -- chip 0 did not respond (attempt {}/3)", attempt,
                         blog::field("chain_id", id));
        } else {
            // Takes the value from the first word of the reply; the read after it discards the
            // second.
            const std::uint32_t v = fc::value_word(cmd.read32(fc::CMD_RX_FIFO));
            (void)cmd.read32(fc::CMD_RX_FIFO);
            // Only the divider word decides. An unlocked PLL with the right word still counts as
            // verified, and its lock state is just logged.
            if ((v & 0x7FFFFFFFu) == pll.register_word) {
                const bool locked = (v >> 31) != 0;
                BROVAND_INFO(target, "PLL0 readback VERIFIED -- chip 0 at {} MHz, PLL_LOCKED={} (attempt {})",
                             freq_mhz, locked, attempt, blog::field("chain_id", id),
                             blog::text("readback", hex8(v)), blog::field("pll_locked", locked));
                return;
            }
            BROVAND_WARN(target, "PLL0 readback MISMATCH (attempt {}/3)", attempt, blog::field("chain_id", id),
                         blog::text("expected", hex8(pll.register_word)), blog::text("got", hex8(v)));
        }
        // The rewrite goes to all chips although only chip 0 was read. After the third miss it is
        // left out, as no read would follow to check it.
        if (attempt < 3) {
            write_all(chain, REG_PLL0, pll.register_word);
            clock.sleep(milliseconds(20));
        }
    }
}

}  // namespace

// Takes the search as a function so that each driver applies its own frequency limit. The MiscCtrl
// write must match the FPGA's current baud rate, or the PLL0 traffic after it is lost.
void program_pll0_at_115740(const Chain& chain, std::string_view target, std::uint16_t freq_mhz,
                            PllConfig (*pll_for)(std::uint16_t)) {
    write_all(chain, REG_MISC_CTRL, MISC_CTRL_115740);
    BROVAND_DEBUG(target, "MiscControl = 0x00007A31 (BT8D=26, 115740 baud)");
    const PllConfig pll = pll_for(freq_mhz);
    program_pll0_all(chain, target, freq_mhz, pll);
    verify_pll0(chain, target, freq_mhz, pll);
}

// The expected word is computed with the same search and limit as at programming time; with
// another max_mhz a clamped frequency would no longer match.
AsicResult<std::optional<std::uint16_t>> read_pll0_frequency(const Chain& chain, std::string_view family,
                                                             std::uint8_t chip_addr, std::uint16_t expected_mhz,
                                                             std::uint16_t max_mhz, unsigned attempts,
                                                             PllWordDecoder decode) {
    return read_back_frequency(chain, family, chip_addr, expected_mhz,
                               pll_search_quiet(expected_mhz, max_mhz).register_word, attempts, decode);
}

// Uses the same order as program_pll0_all but can address one chip, and it checks nothing
// afterwards. The caller supplies pll; freq_mhz is used only in the log lines.
void set_frequency(const Chain& chain, std::string_view target, std::string_view family, std::uint8_t chip_addr,
                   std::uint16_t freq_mhz, const PllConfig& pll) {
    brovand_hal::HwClock& clock = chain.clock();
    BROVAND_INFO(target, "{}: Setting frequency", family,
                 blog::field("chain_id", static_cast<unsigned>(chain.chain_id())),
                 blog::text("chip_addr", hex2(chip_addr)), blog::field("freq_mhz", freq_mhz),
                 blog::text("pll_reg", hex8(pll.register_word)));
    for (int i = 0; i < 2; ++i) {
        write_to(chain, chip_addr, REG_PLL0_DIVIDER, PLL0_DIVIDER_PRECONFIG);
        clock.sleep(milliseconds(10));
    }
    for (int i = 0; i < 2; ++i) {
        write_to(chain, chip_addr, REG_PLL0, pll.register_word);
        clock.sleep(milliseconds(10));
    }
    clock.sleep(milliseconds(20));
    BROVAND_DEBUG(target, "PLL0 lock wait complete (20ms) -- SHA-256 cores now at {} MHz", freq_mhz);
}

// The result is also the base-2 logarithm of the slot count: codes up to 2 give 4 slots and higher
// codes give 8. Empty work is refused here because the item builder falls back on the first
// midstate.
AsicResult<unsigned> work_shift(const AsicWork& work) {
    if (work.midstates.empty()) return std::unexpected(AsicError::invalid_parameter("no midstates provided"));
    return work.midstate_shift > 2 ? 3u : 2u;
}

// Returns 36 words for shift 2 and 68 for shift 3. A larger shift would write past the end of out,
// so the shift should come from work_shift.
std::size_t build_work_item(const AsicWork& work, unsigned shift, std::array<std::uint32_t, MAX_WORK_WORDS>& out) {
    // Only the first 4 + 8 x slots words are set; the rest is not part of the item.
    const std::size_t slots = std::size_t{1} << shift;
    // The shift leaves the low bits of the id word zero, as many as are needed to number the
    // slots.
    out[0] = static_cast<std::uint32_t>(work.work_id) << shift;
    out[1] = work.nbits;
    out[2] = work.ntime;
    out[3] = work.merkle_tail_word();
    // Midstates beyond the slot count are ignored. With one midstate and shift 2, all four slots
    // hold that same midstate.
    const std::size_t given = std::min(slots, work.midstates.size());
    // Slots past the given midstates repeat the first (encoded again rather
    // than copied from the words just stored).
    for (std::size_t k = 0; k < slots; ++k) {
        // Slot k starts at word 4 + 8k, so slot 1 fills words 12 to 19.
        store_midstate_words(work.midstates[k < given ? k : 0], out.data() + 4 + 8 * k);
    }
    return 4 + 8 * slots;
}

// Its header words must stay the same as those in build_work_item, or the logged first item would
// no longer show what was sent.
void stream_work_item(const Chain& chain, const AsicWork& work, unsigned shift) {
    stream_midstate_item(chain.work_tx(),
                         {static_cast<std::uint32_t>(work.work_id) << shift, work.nbits, work.ntime,
                          work.merkle_tail_word()},
                         work, std::size_t{1} << shift);
}

// Each control register is written twice: the first write asserts the reset, and the second
// replaces the whole value with the interrupt enable, which also drops the reset bit. Without that
// second write the FIFO's reset bit would stay set.
void reset_work_fifos(const Chain& chain) {
    brovand_hal::HwClock& clock = chain.clock();
    chain.work_tx().write32(fc::WORK_TX_CTRL_REG, fc::FIFO_RST_TX);
    clock.sleep(milliseconds(2));
    chain.work_tx().write32(fc::WORK_TX_CTRL_REG, fc::FIFO_IRQ_EN);
    chain.work_rx().write32(fc::WORK_RX_CTRL_REG, fc::FIFO_RST_RX);
    clock.sleep(milliseconds(1));
    chain.work_rx().write32(fc::WORK_RX_CTRL_REG, fc::FIFO_IRQ_EN);
}

}  // namespace brovand_asic::drivers::detail::bm139x
