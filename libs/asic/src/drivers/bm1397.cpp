/*
 * Brings a chain of BM1397 chips to its working clock and baud rate, then packs work for it and
 * unpacks the nonces it returns. Most register sequences come from the bm139x helpers, which
 * receive this driver's log target, family name and frequency limit. During init_chain the chips
 * and the FPGA must change baud rate in step: the setup registers go out at the slow rate, the
 * chips switch to 3.125M first, and the FPGA follows. The readback and the work FIFO reset come
 * after that, before any send_work. The driver's one piece of shared state is a process-wide flag
 * that limits the detailed work log to a single item.
 */
#include <brovand_asic/drivers/bm1397.hpp>

#include <chrono>
#include <span>

#include <fmt/format.h>

#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_hal/fpga_chain.hpp>

#include "bm1397_bm1398.hpp"
#include "families.hpp"

namespace brovand_asic::drivers::bm1397 {

using brovand_common::hex8;
namespace blog = brovand_common::log;
namespace fc = brovand_hal::fpga_chain;
namespace x = detail::bm139x;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view TARGET = "brovand_asic::drivers::bm1397";
constexpr std::string_view FAMILY = "BM1397";

constexpr std::uint8_t REG_FAST_UART = 0x28;
constexpr std::uint8_t REG_PLL3 = 0x68;

// Set by the first work item of the process, on any chain.
std::atomic<bool> g_first_work_logged{false};

// Reads MiscControl of chip 0 after the baud switch and logs what the chips
// heard. Only logs.
void verify_misc_ctrl(const Chain& chain) {
    const unsigned id = chain.chain_id();
    const auto& cmd = chain.cmd_rx();
    (void)drain_reply_fifo(chain, TARGET);
    // Sent after the drain, so that the next reply found should be the answer to this read and not
    // a leftover.
    cmd.write32(fc::CMD_TX_FIFO, fc::command_word(0x42, 0x05, 0, x::REG_MISC_CTRL));
    chain.clock().sleep(milliseconds(200));
    // One stale nonce entry may sit in the nonce FIFO; drop it.
    if ((chain.work_rx().read32(fc::WORK_RX_STAT_REG) & fc::STAT_RX_EMPTY) == 0) {
        (void)chain.work_rx().read32(fc::WORK_RX_FIFO);
        (void)chain.work_rx().read32(fc::WORK_RX_FIFO);
    }
    // Silence after the 200 ms wait is logged and nothing more; init_chain carries on.
    if ((cmd.read32(fc::CMD_STAT_REG) & fc::STAT_RX_EMPTY) != 0) {
        BROVAND_WARN(TARGET, "READBACK: MiscCtrl TIMEOUT -- chip 0 did not respond at 3.125M baud",
                     blog::field("chain_id", id));
        return;
    }
    // A reply takes up two FIFO words. The value is in the first, and the second is read only to
    // remove it, or the next reader would start in the middle of an entry.
    const std::uint32_t v = fc::value_word(cmd.read32(fc::CMD_RX_FIFO));
    (void)cmd.read32(fc::CMD_RX_FIFO);
    // The reset value shows that chip 0 can be read but did not take the earlier write, which is a
    // different failure from silence.
    const std::string_view verdict = v == MISC_CTRL_3125K   ? "MATCH -- ASIC received writes!"
                                     : v == MISC_CTRL_RESET ? "DEFAULT -- ASIC did NOT receive writes"
                                                            : "UNEXPECTED -- check baud mismatch";
    BROVAND_INFO(TARGET, "READBACK: MiscCtrl from chip 0 = 0x{:08X}. {}", v, verdict, blog::field("chain_id", id),
                 blog::text("readback", hex8(v)));
}

// Needs at least 12 words: four header words and the first midstate. build_work_item gives 36 or
// 68.
void log_first_item(const Chain& chain, const AsicWork& work, std::span<const std::uint32_t> words, unsigned shift) {
    BROVAND_INFO(TARGET, "WORK_TX_DIAG: First BM1397 work item -- {} FIFO words, {} midstate(s), shift={}",
                 words.size(), work.midstates.size(), shift,
                 blog::field("chain_id", static_cast<unsigned>(chain.chain_id())), blog::field("work_id", work.work_id),
                 blog::field("num_midstates", work.midstates.size()), blog::field("midstate_cnt", shift));
    // This is the work id after the shift: id 5 with shift 2 prints as 0x00000014.
    BROVAND_INFO(TARGET, "WORK_TX[0] work_id_shifted = 0x{:08X}", words[0]);
    BROVAND_INFO(TARGET, "WORK_TX[1] nbits  = 0x{:08X}", words[1]);
    BROVAND_INFO(TARGET, "WORK_TX[2] ntime  = 0x{:08X}", words[2]);
    BROVAND_INFO(TARGET, "WORK_TX[3] merkle4 = 0x{:08X}", words[3]);
    for (std::size_t j = 0; j < 8; ++j) {
        BROVAND_INFO(TARGET, "WORK_TX[{}] midstate0[{}] = 0x{:08X}", 4 + j, j, words[4 + j]);
    }
}

}  // namespace

// Has the plain signature that program_pll0_at_115740 expects, so init_chain can pass it as a
// function pointer.
PllConfig pll_for_frequency(std::uint16_t freq_mhz) { return x::pll_search(freq_mhz, MAX_MHZ, TARGET, FAMILY); }

// Gives a result only for words that belong to a frequency in READBACK_FREQUENCIES; any other word
// yields an empty result.
std::optional<std::uint16_t> frequency_for_pll_register(std::uint32_t value) {
    return x::frequency_for_register(value, READBACK_FREQUENCIES, MAX_MHZ);
}

std::uint32_t work_time_for(std::uint16_t freq_mhz) { return x::work_time(freq_mhz); }

// Every instance points at the same flag, so creating a second driver does not bring the
// first-item log back.
Bm1397Driver::Bm1397Driver() : m_first_work_logged(&g_first_work_logged) {}

// Expects enumeration to be done already. The readbacks on the way only log, so a silent chip 0
// does not turn into an error here.
AsicResult<void> Bm1397Driver::init_chain(const Chain& chain, std::uint8_t chip_count, std::uint16_t freq_mhz) const {
    const unsigned id = chain.chain_id();
    const unsigned n = chip_count;
    brovand_hal::HwClock& clock = chain.clock();
    BROVAND_INFO(TARGET, "BM1397: Configuring {} chips at {} MHz (enumeration already complete)", n, freq_mhz,
                 blog::field("chain_id", id), blog::field("chip_count", n), blog::field("freq_mhz", freq_mhz));

    // The FPGA's own divider serves as the record of the rate the chips were left at.
    const std::uint32_t baud = chain.common().read32(fc::BAUD_REG);
    if (baud != fc::BAUD_115200_CLASS) {
        // The chips still run at the rate a previous run left them at: tell
        // them, at that rate, to return to 115740 baud.
        x::write_all(chain, x::REG_MISC_CTRL, MISC_CTRL_115740);
        // Gives the broadcast time to go out at the old rate before BAUD_REG changes below.
        clock.sleep(milliseconds(10));
        BROVAND_INFO(TARGET,
                     "Hot start baud reset: sent MiscCtrl(BT8D=26) at current baud -- ASICs switching back to 115740 "
                     "baud",
                     blog::field("chain_id", id), blog::text("current_baud_div", hex8(baud)));
    }
    chain.common().write32(fc::BAUD_REG, fc::BAUD_115200_CLASS);
    BROVAND_DEBUG(TARGET, "FPGA baud set to 115200 (BAUD_REG=0x6C)");

    x::write_clock_and_core_setup(chain, TARGET);
    // PLL3 and the Fast UART divider feed the fast baud rate, so both are set while the link still
    // runs at the slow one.
    x::write_all(chain, REG_PLL3, PLL3_BAUD_CLOCK);
    BROVAND_DEBUG(TARGET, "PLL3 = 0xC0700111 (2800 MHz for baud clock)");
    x::write_all(chain, REG_FAST_UART, FAST_UART_CONFIG);
    BROVAND_DEBUG(TARGET, "Fast UART Config = 0x0600000F (PLL3_DIV4=6)");

    x::write_ticket_mask_256(chain, TARGET);
    // Begins by writing the 115740 baud MiscCtrl value, which matches the FPGA's present rate, so
    // the chips stay reachable for the PLL0 writes and reads.
    x::program_pll0_at_115740(chain, TARGET, freq_mhz, &pll_for_frequency);

    const std::uint32_t work_time = work_time_for(freq_mhz);
    chain.common().write32(fc::WORK_TIME, work_time);
    BROVAND_INFO(TARGET, "WORK_TIME set to 0x{:08X} ({} MHz, {} midstates)", work_time, freq_mhz, 4,
                 blog::text("work_time", hex8(work_time)), blog::field("freq_mhz", freq_mhz));

    // The chips have to switch first, because this command must reach them at the old rate. If the
    // FPGA changed first, they could not make sense of it.
    x::write_all(chain, x::REG_MISC_CTRL, MISC_CTRL_3125K);
    clock.sleep(milliseconds(100));
    BROVAND_INFO(TARGET, "MiscControl = 0x00006031 (BT8D=0, 3.125 MHz baud)");
    chain.common().write32(fc::BAUD_REG, fc::BAUD_3_125M);
    clock.sleep(milliseconds(100));
    BROVAND_INFO(TARGET, "FPGA baud set to 3,125,000 (BAUD_REG=0x03)");

    // The first exchange at the new rate, so it tests both the chips' switch and the FPGA's.
    verify_misc_ctrl(chain);
    // Comes last, so that the first send_work starts with freshly reset FIFOs.
    x::reset_work_fifos(chain);

    BROVAND_INFO(TARGET, "BM1397: Chain configuration complete -- {} chips at {} MHz, 3.125M baud", n, freq_mhz,
                 blog::field("chain_id", id), blog::field("chip_count", n), blog::field("freq_mhz", freq_mhz));
    return {};
}

// A chip_addr of 0xFF addresses all chips. Nothing is read back here; read_chip_frequency does
// that.
AsicResult<void> Bm1397Driver::set_frequency(const Chain& chain, std::uint8_t chip_addr, std::uint16_t freq_mhz) const {
    x::set_frequency(chain, TARGET, FAMILY, chip_addr, freq_mhz, pll_for_frequency(freq_mhz));
    return {};
}

// Makes up to three attempts. The decoder turns a word that differs from the expected one back
// into MHz where the table knows it.
AsicResult<std::optional<std::uint16_t>> Bm1397Driver::read_chip_frequency(const Chain& chain, std::uint8_t chip_addr,
                                                                           std::uint16_t expected_mhz) const {
    return x::read_pll0_frequency(chain, FAMILY, chip_addr, expected_mhz, MAX_MHZ, 3, &frequency_for_pll_register);
}

AsicResult<void> Bm1397Driver::set_voltage(pic::Pic16DirectHandle& pic, std::uint16_t millivolts) const {
    return pic16_set_voltage_mv(pic, millivolts);
}

// Rejects work without midstates before the flag is claimed, so a refused item does not use up the
// one detailed log. The id returned is the unshifted one.
AsicResult<std::uint16_t> Bm1397Driver::send_work(const Chain& chain, const AsicWork& work) const {
    const AsicResult<unsigned> shifted = x::work_shift(work);
    if (!shifted) return std::unexpected(shifted.error());
    const unsigned shift = *shifted;
    if (detail::claim_first_work(*m_first_work_logged)) {
        // Left uninitialised; only the first count words are valid, hence the span passed to the
        // log.
        std::array<std::uint32_t, x::MAX_WORK_WORDS> words;
        const std::size_t count = x::build_work_item(work, shift, words);
        log_first_item(chain, work, std::span<const std::uint32_t>(words.data(), count), shift);
    }
    // Encodes the item again directly from work; the array above serves the log alone.
    x::stream_work_item(chain, work, shift);
    return work.work_id;
}

// Splits w1 into bits 0-7, 8-9 and 10-23, and takes bits 17-24 of w0. With w0 = 0x12345678 and w1
// = 0x00001605 the fields are, in order, the whole of w0, 5, 0x1A, 5 and 2. No value is rejected.
AsicResult<DecodedNonce> Bm1397Driver::decode_nonce(std::uint32_t w0, std::uint32_t w1) const {
    return DecodedNonce{w0, static_cast<std::uint16_t>((w1 >> 10) & 0x3FFF),
                        static_cast<std::uint8_t>((w0 >> 17) & 0xFF), static_cast<std::uint8_t>(w1 & 0xFF),
                        static_cast<std::uint8_t>((w1 >> 8) & 3)};
}

}  // namespace brovand_asic::drivers::bm1397

namespace brovand_asic::drivers::detail {

std::shared_ptr<const AsicDriver> make_bm1397() { return std::make_shared<bm1397::Bm1397Driver>(); }

}  // namespace brovand_asic::drivers::detail
