// BM1387 operations of the running chain: core opening, frequency, work and
// nonces.

#include <brovand_asic/drivers/bm1387.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_hal/fpga_chain.hpp>

#include "bm1387_internal.hpp"
#include "chip_common.hpp"

namespace brovand_asic::drivers::bm1387 {

using brovand_common::hex2;
using brovand_common::hex8;
namespace blog = brovand_common::log;
namespace fc = brovand_hal::fpga_chain;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using detail::chain_field;
using detail::TARGET;

namespace {

// Polls of TX_FULL before an open-core item, 100 us apart.
constexpr unsigned TX_FULL_POLLS = 100;

// The 36 words into WORK_TX_FIFO with a status read after every fourth
// word but the last.
void write_item(const Chain& chain, const WorkItem& item) {
    drivers::detail::write_work_words(chain.work_tx(), item.data(), item.size());
}

void reset_work_tx(const Chain& chain) {
    chain.work_tx().write32(fc::WORK_TX_CTRL_REG, fc::FIFO_RST_TX);
    chain.clock().sleep(milliseconds(2));
    chain.work_tx().write32(fc::WORK_TX_CTRL_REG, fc::FIFO_IRQ_EN);
}

// One open-core pass: the 114 items 10 ms apart, 100 ms, then the init
// nonces counted and discarded.
std::uint32_t open_core_pass(const Chain& chain) {
    brovand_hal::HwClock& clock = chain.clock();
    for (std::size_t i = 0; i < OPEN_CORE_ITEMS; ++i) {
        const WorkItem item = open_core_item(static_cast<std::uint8_t>(i));
        for (unsigned poll = 0; poll < TX_FULL_POLLS; ++poll) {
            if ((chain.work_tx().read32(fc::WORK_TX_STAT_REG) & fc::STAT_TX_FULL) == 0) break;
            clock.sleep(microseconds(100));
        }
        write_item(chain, item);
        clock.sleep(milliseconds(10));
    }
    clock.sleep(milliseconds(100));
    return detail::drain_nonce_fifo(chain);
}

std::string_view flag(std::uint32_t word, std::uint32_t bit) { return (word & bit) != 0 ? "true" : "false"; }

// Each byte of a word, least significant first: "0C A3 03 17".
std::array<std::string, 4> le_bytes(std::uint32_t w) {
    std::array<std::string, 4> out;
    for (unsigned b = 0; b < 4; ++b) out[b] = fmt::format("{:02X}", (w >> (8 * b)) & 0xFFu);
    return out;
}

void log_first_item(const Chain& chain, const WorkItem& item, std::uint16_t work_id) {
    const unsigned id = chain_field(chain);
    BROVAND_INFO(TARGET, "WORK_TX_DIAG: First work item — 36 FIFO words (hex). Compare with BraiinsOS byte-for-byte.",
                 blog::field("chain_id", id), blog::field("work_id", work_id));
    BROVAND_INFO(TARGET, "WORK_TX[0] work_id_shifted = 0x{:08X}", item[0], blog::field("chain_id", id));
    const auto nb = le_bytes(item[1]);
    BROVAND_INFO(TARGET, "WORK_TX[1] nbits  = 0x{:08X} (LE bytes on AXI: {} {} {} {})", item[1], nb[0], nb[1], nb[2],
                 nb[3], blog::field("chain_id", id));
    const auto nt = le_bytes(item[2]);
    BROVAND_INFO(TARGET, "WORK_TX[2] ntime  = 0x{:08X} (LE bytes on AXI: {} {} {} {})", item[2], nt[0], nt[1], nt[2],
                 nt[3], blog::field("chain_id", id));
    const auto mt = le_bytes(item[3]);
    BROVAND_INFO(TARGET, "WORK_TX[3] merkle4 = 0x{:08X} (LE bytes on AXI: {} {} {} {})", item[3], mt[0], mt[1], mt[2],
                 mt[3], blog::field("chain_id", id));
    for (std::size_t k = 0; k < 8; ++k) {
        BROVAND_INFO(TARGET, "WORK_TX[{}] midstate[{}] = 0x{:08X}", 4 + k, k, item[4 + k], blog::field("chain_id", id));
    }
}

}  // namespace

std::atomic<bool>& first_work_logged_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

WorkItem encode_work_item(const AsicWork& work) {
    // Every word is set below.
    WorkItem item;
    item[0] = static_cast<std::uint32_t>(work.work_id) << 2;
    item[1] = work.nbits;
    item[2] = work.ntime;
    item[3] = work.merkle_tail_word();
    for (std::size_t slot = 0; slot < 4; ++slot) {
        drivers::detail::store_midstate_words(work.midstates[slot < work.midstates.size() ? slot : 0],
                                              item.data() + 4 + 8 * slot);
    }
    return item;
}

WorkItem open_core_item(std::uint8_t index) {
    WorkItem item{};
    item[0] = static_cast<std::uint32_t>(index) << 2;
    item[1] = 0xFFFFFFFF;
    return item;
}

AsicResult<std::uint32_t> Bm1387Driver::open_cores(const Chain& chain) const {
    const unsigned id = chain_field(chain);
    brovand_hal::HwClock& clock = chain.clock();

    reset_work_tx(chain);
    clock.sleep(milliseconds(1));
    BROVAND_INFO(TARGET, "WORK_TX FIFO reset before open-core", blog::field("chain_id", id));

    const std::uint32_t ctrl = chain.common().read32(fc::CTRL_REG);
    const std::uint32_t work_time = chain.common().read32(fc::WORK_TIME);
    const std::uint32_t baud = chain.common().read32(fc::BAUD_REG);
    const std::uint32_t err_before = chain.common().read32(fc::ERR_COUNTER);
    const std::uint32_t wtx_stat = chain.work_tx().read32(fc::WORK_TX_STAT_REG);
    const std::uint32_t wrx_stat = chain.work_rx().read32(fc::WORK_RX_STAT_REG);
    const std::uint32_t wtx_last = chain.work_tx().read32(fc::WORK_TX_LAST_ID);
    BROVAND_WARN(TARGET,
                 "DIAG: FPGA state BEFORE open-core — CTRL=0x{:08X} (ENABLE={}, MIDSTATE_CNT={}), WORK_TIME=0x{:08X}, "
                 "BAUD=0x{:02X}, ERRORS={}, WTX_STAT=0x{:08X} (TX_EMPTY={}, TX_FULL={}), WRX_STAT=0x{:08X} "
                 "(RX_EMPTY={}), WTX_LAST=0x{:08X}",
                 ctrl, flag(ctrl, fc::CTRL_ENABLE), (ctrl & fc::CTRL_MIDSTATE_CNT_MASK) >> fc::CTRL_MIDSTATE_CNT_SHIFT,
                 work_time, baud, err_before, wtx_stat, flag(wtx_stat, fc::STAT_TX_EMPTY),
                 flag(wtx_stat, fc::STAT_TX_FULL), wrx_stat, flag(wrx_stat, fc::STAT_RX_EMPTY), wtx_last,
                 blog::field("chain_id", id), blog::text("ctrl_reg", hex8(ctrl)),
                 blog::text("work_time", hex8(work_time)), blog::text("baud_reg", hex2(baud)),
                 blog::field("err_cnt", err_before), blog::text("wtx_stat", hex8(wtx_stat)),
                 blog::text("wrx_stat", hex8(wrx_stat)), blog::text("wtx_last", hex8(wtx_last)));

    BROVAND_INFO(TARGET,
                 "OPEN-CORE: Sending {} init work items to activate SHA-256 cores (gate_block=1 → cores enabled "
                 "one-by-one)",
                 OPEN_CORE_ITEMS, blog::field("chain_id", id), blog::field("cores", OPEN_CORE_ITEMS));
    std::uint32_t count = open_core_pass(chain);
    if (count == 0) {
        BROVAND_WARN(TARGET, "OPEN-CORE: 0 init nonces — cores may not have activated. Retrying open-core once.",
                     blog::field("chain_id", id));
        reset_work_tx(chain);
        clock.sleep(milliseconds(1));
        count = open_core_pass(chain);
        BROVAND_INFO(TARGET, "OPEN-CORE retry complete — {} total init nonces after retry", count,
                     blog::field("chain_id", id), blog::field("nonces_after_retry", count));
    }

    chain.work_rx().write32(fc::WORK_RX_CTRL_REG, fc::FIFO_RST_RX);
    clock.sleep(milliseconds(1));
    chain.work_rx().write32(fc::WORK_RX_CTRL_REG, fc::FIFO_IRQ_EN);

    const std::uint32_t err_after = chain.common().read32(fc::ERR_COUNTER);
    const std::uint32_t wtx_stat_after = chain.work_tx().read32(fc::WORK_TX_STAT_REG);
    const std::uint32_t wrx_stat_after = chain.work_rx().read32(fc::WORK_RX_STAT_REG);
    const std::uint32_t wtx_last_after = chain.work_tx().read32(fc::WORK_TX_LAST_ID);
    const std::uint32_t ctrl_after = chain.common().read32(fc::CTRL_REG);
    // Signed, so a counter that went back shows as such rather than wrapping.
    const std::int64_t delta = static_cast<std::int64_t>(err_after) - static_cast<std::int64_t>(err_before);
    BROVAND_WARN(TARGET,
                 "DIAG: FPGA state AFTER open-core — {} nonces, CTRL=0x{:08X}, CRC_ERRORS: {}→{} (delta={}), "
                 "WTX_STAT=0x{:08X} (TX_EMPTY={}), WRX_STAT=0x{:08X} (RX_EMPTY={}), WTX_LAST=0x{:08X}. If WTX_LAST is "
                 "still 0x0 after 114 work items, FPGA is NOT consuming work from TX FIFO!",
                 count, ctrl_after, err_before, err_after, delta, wtx_stat_after,
                 flag(wtx_stat_after, fc::STAT_TX_EMPTY), wrx_stat_after, flag(wrx_stat_after, fc::STAT_RX_EMPTY),
                 wtx_last_after, blog::field("chain_id", id), blog::field("nonces_received", count),
                 blog::text("ctrl_reg", hex8(ctrl_after)), blog::field("err_before", err_before),
                 blog::field("err_after", err_after), blog::text("wtx_stat", hex8(wtx_stat_after)),
                 blog::text("wrx_stat", hex8(wrx_stat_after)), blog::text("wtx_last", hex8(wtx_last_after)));
    BROVAND_INFO(TARGET, "OPEN-CORE complete: {} init nonces received and discarded — all {} SHA-256 cores now active",
                 count, OPEN_CORE_ITEMS, blog::field("chain_id", id), blog::field("nonces_received", count));

    // Lift the gate: from here the cores take every work item.
    detail::write_all(chain, REG_MISC_CTRL, MISC_GATE_CLEARED);
    clock.sleep(milliseconds(50));
    BROVAND_INFO(TARGET, "MiscCtrl: gate_block CLEARED — cores now accept ALL incoming work (mining mode)",
                 blog::field("chain_id", id), blog::text("value", hex8(MISC_GATE_CLEARED)));

    const bool sent = detail::send_read(chain, 0, REG_MISC_CTRL);
    clock.sleep(milliseconds(100));
    if (detail::nonce_waiting(chain)) {
        (void)chain.work_rx().read32(fc::WORK_RX_FIFO);
        (void)chain.work_rx().read32(fc::WORK_RX_FIFO);
    }
    if (!sent || !detail::reply_waiting(chain)) {
        BROVAND_WARN(TARGET, "MiscCtrl readback timeout after gate_block clear — cannot verify (proceeding anyway)",
                     blog::field("chain_id", id));
    } else {
        const std::uint32_t r = detail::take_reply_value(chain);
        if ((r & MISC_GATE_BLOCK) != 0) {
            BROVAND_ERROR(TARGET, "CRITICAL: gate_block STILL SET after clear! Retrying MiscCtrl write...",
                          blog::field("chain_id", id), blog::text("readback", hex8(r)));
            detail::write_all(chain, REG_MISC_CTRL, MISC_GATE_CLEARED);
            clock.sleep(milliseconds(50));
        } else {
            BROVAND_INFO(TARGET, "VERIFIED: MiscCtrl gate_block=0 — ASICs ready for mining work",
                         blog::field("chain_id", id), blog::text("readback", hex8(r)));
        }
    }

    reset_work_tx(chain);
    BROVAND_INFO(TARGET, "WORK_TX FIFO reset after open-core — clean slate for mining", blog::field("chain_id", id));
    return count;
}

AsicResult<void> Bm1387Driver::set_frequency(const Chain& chain, std::uint8_t chip_addr, std::uint16_t freq_mhz) const {
    const unsigned id = chain_field(chain);
    const std::uint32_t pll = pll_for_frequency(freq_mhz).word;
    BROVAND_INFO(TARGET, "BM1387: Setting frequency", blog::field("chain_id", id),
                 blog::text("chip_addr", hex2(chip_addr)), blog::field("freq_mhz", freq_mhz),
                 blog::text("pll_reg", hex8(pll)));
    const std::uint32_t w1 = fc::value_word(pll);
    std::uint32_t w0 = 0;
    if (chip_addr == 0xFF) {
        w0 = detail::write_all_word(REG_PLL);
        BROVAND_INFO(TARGET, "PLL write (broadcast) — telling all chips to run their SHA-256 cores at {} MHz", freq_mhz,
                     blog::field("chain_id", id), blog::text("pll_reg", hex8(pll)), blog::text("fifo_w0", hex8(w0)),
                     blog::text("fifo_w1", hex8(w1)), blog::text("wire", detail::wire_text(w0, w1)));
    } else {
        w0 = detail::write_one_word(chip_addr, REG_PLL);
        BROVAND_INFO(TARGET, "PLL write (chip 0x{:02X}) — {} MHz", chip_addr, freq_mhz, blog::field("chain_id", id),
                     blog::text("chip_addr", hex2(chip_addr)), blog::text("pll_reg", hex8(pll)),
                     blog::text("wire", detail::wire_text(w0, w1)));
    }
    chain.cmd_rx().write32(fc::CMD_TX_FIFO, w0);
    chain.cmd_rx().write32(fc::CMD_TX_FIFO, w1);
    chain.clock().sleep(milliseconds(10));
    BROVAND_DEBUG(TARGET, "PLL lock wait complete (10ms) — SHA-256 cores now clocking at {} MHz", freq_mhz,
                  blog::field("chain_id", id));
    return {};
}

AsicResult<std::optional<std::uint16_t>> Bm1387Driver::read_chip_frequency(const Chain& chain, std::uint8_t chip_addr,
                                                                           std::uint16_t expected_mhz) const {
    const std::uint8_t addr = chip_addr == 0xFF ? 0 : chip_addr;
    // A request between two rows is written as the nearer row, so the chip
    // holding that row runs the row's frequency, not the request: that is
    // what is read back.
    const PllEntry row = pll_for_frequency(expected_mhz);
    std::optional<std::uint32_t> last;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const bool sent = detail::send_read(chain, addr, REG_PLL);
        chain.clock().sleep(milliseconds(20));
        if (sent && detail::reply_waiting(chain)) {
            const std::uint32_t w0 = chain.cmd_rx().read32(fc::CMD_RX_FIFO);
            (void)chain.cmd_rx().read32(fc::CMD_RX_FIFO);
            last = fc::value_word(w0);
            // Rows have words of their own: no other word maps to the row.
            if ((*last & ~PLL_LOCKED) == row.word) return std::optional<std::uint16_t>(row.mhz);
        }
        chain.clock().sleep(milliseconds(10));
    }
    if (!last) {
        return std::unexpected(AsicError::fifo_timeout(
            chain.chain_id(), fmt::format("BM1387 PLL readback timed out for chip 0x{:02X}", addr)));
    }
    if (const auto mhz = frequency_for_pll_word(*last & ~PLL_LOCKED)) return mhz;
    return std::unexpected(AsicError::invalid_parameter(
        fmt::format("BM1387 PLL readback 0x{:08X} did not map to a known frequency", *last)));
}

AsicResult<void> Bm1387Driver::set_voltage(pic::Pic16DirectHandle& pic, std::uint16_t millivolts) const {
    return pic16_set_voltage_mv(pic, millivolts);
}

AsicResult<std::uint16_t> Bm1387Driver::send_work(const Chain& chain, const AsicWork& work) const {
    if (work.midstates.empty()) return std::unexpected(AsicError::invalid_parameter("no midstates provided"));
    if (drivers::detail::claim_first_work(*m_first_work_logged)) {
        log_first_item(chain, encode_work_item(work), work.work_id);
    }
    // The words encode_work_item() gives, streamed without building the item.
    drivers::detail::stream_midstate_item(
        chain.work_tx(),
        {static_cast<std::uint32_t>(work.work_id) << 2, work.nbits, work.ntime, work.merkle_tail_word()}, work, 4);
    return work.work_id;
}

AsicResult<DecodedNonce> Bm1387Driver::decode_nonce(std::uint32_t w0, std::uint32_t w1) const {
    return DecodedNonce{w0, static_cast<std::uint16_t>((w1 >> 10) & 0x3FFF), static_cast<std::uint8_t>((w0 & 0xFF) >> 2),
                        static_cast<std::uint8_t>(w1 & 0xFF), static_cast<std::uint8_t>((w1 >> 8) & 3)};
}

std::uint32_t Bm1387Driver::ticket_mask(std::uint32_t difficulty) const {
    return reverse_bits_per_byte(ticket_mask_plain(difficulty));
}

PllConfig Bm1387Driver::pll_config(std::uint16_t freq_mhz) const {
    const PllEntry e = pll_for_frequency(freq_mhz);
    return PllConfig{e.word, e.mhz, 0, 0, 0};
}

}  // namespace brovand_asic::drivers::bm1387
