#include <brovand_asic/drivers/bm1362.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <span>

#include <fmt/format.h>

#include <brovand_common/byte_order.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/serial_chain.hpp>

#include "chip_common.hpp"

namespace brovand_asic::drivers::bm1362 {
namespace blog = brovand_common::log;
namespace fc = brovand_hal::fpga_chain;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view TARGET = "brovand_asic::drivers::bm1362";

constexpr std::uint8_t CMD_WRITE_ONE = 0x41;
constexpr std::uint8_t CMD_WRITE_ALL = 0x51;
constexpr detail::WriteCommands COMMANDS{CMD_WRITE_ONE, CMD_WRITE_ALL};

constexpr std::uint8_t REG_PLL0 = 0x08;
constexpr std::uint8_t REG_HASH_COUNTING = 0x10;
constexpr std::uint8_t REG_TICKET_MASK = 0x14;
constexpr std::uint8_t REG_MISC_CTRL = 0x18;
constexpr std::uint8_t REG_FAST_UART = 0x28;
constexpr std::uint8_t REG_CORE = 0x3C;
constexpr std::uint8_t REG_ANALOG_MUX = 0x54;
constexpr std::uint8_t REG_IO_DRIVER = 0x58;
constexpr std::uint8_t REG_VERSION_MASK = 0xA4;
constexpr std::uint8_t REG_A8 = 0xA8;

constexpr std::uint32_t VERSION_MASK = 0x9000FFFF;
constexpr std::uint32_t MISC_CTRL_INIT = 0xFF0FC100;
constexpr std::uint32_t MISC_CTRL_FAST = 0x00C100B0;
constexpr std::uint32_t FAST_UART = 0x00003011;
constexpr std::uint32_t TICKET_MASK_256 = 0x000000FF;

constexpr std::uint16_t MIN_MHZ = 400;
constexpr std::uint16_t MAX_MHZ = 597;

constexpr std::array<PllEntry, 20> PLL_TABLE = {{
    {0x50A00141, 400}, {0x50A50141, 412}, {0x50AA0141, 425}, {0x50AF0141, 437}, {0x50B40141, 450},
    {0x50B90141, 462}, {0x50BE0141, 475}, {0x50C30141, 487}, {0x50C80141, 500}, {0x50CD0141, 512},
    {0x50D20141, 525}, {0x50D40141, 531}, {0x50D70141, 537}, {0x50DA0141, 545}, {0x50DC0141, 550},
    {0x50DE0141, 556}, {0x50E10141, 562}, {0x50E60141, 575}, {0x50EB0141, 587}, {0x50EF0141, 597},
}};

unsigned chain_field(const Chain& chain) { return chain.chain_id(); }

void broadcast(const Chain& chain, std::uint8_t reg, std::uint32_t value) {
    write_register(chain, CMD_WRITE_ALL, 0, reg, value);
}

void to_chip(const Chain& chain, std::uint8_t chip, std::uint8_t reg, std::uint32_t value) {
    write_register(chain, CMD_WRITE_ONE, chip, reg, value);
}

std::uint16_t clamp_mhz(std::uint16_t f) { return std::clamp(f, MIN_MHZ, MAX_MHZ); }

using brovand_common::store_le32;

// The eight 4-byte groups in reverse group order, bytes of a group kept.
void put_groups_reversed(std::uint8_t* out, const std::array<std::uint8_t, 32>& field) {
    for (std::size_t k = 0; k < 8; ++k) {
        std::copy_n(field.data() + 4 * (7 - k), 4, out + 4 * k);
    }
}

}  // namespace

PllEntry pll_for_frequency(std::uint16_t freq_mhz) {
    return detail::nearest_row(std::span<const PllEntry>(PLL_TABLE), clamp_mhz(freq_mhz));
}

std::optional<std::uint16_t> frequency_for_pll_word(std::uint32_t word) {
    return detail::row_mhz_of_word(std::span<const PllEntry>(PLL_TABLE), word);
}

std::uint32_t work_time_for(std::uint8_t chip_count, std::uint16_t freq_mhz) {
    const double f = std::max<double>(freq_mhz, 100.0) * 1e6;
    const double n = std::max<double>(chip_count, 1.0);
    const double t = 943718.4 / f / n * 1e8;
    return std::max<std::uint32_t>(1, brovand_common::num::saturating_cast<std::uint32_t>(t));
}

std::uint32_t hash_counting_number(std::uint8_t chip_count) { return detail::banded_hash_counting_number(chip_count); }

void triple_write_misc_ctrl(const Chain& chain, std::uint32_t value) {
    for (unsigned attempt = 1; attempt <= 3; ++attempt) {
        broadcast(chain, REG_MISC_CTRL, value);
        chain.clock().sleep(milliseconds(5));
        BROVAND_TRACE(TARGET, "MiscCtrl triple-write {}/3 = 0x{:08X}", attempt, value,
                      blog::field("chain_id", chain_field(chain)), blog::field("attempt", attempt));
    }
}

AsicResult<void> Bm1362Driver::init_chain(const Chain& chain, std::uint8_t chip_count, std::uint16_t freq_mhz) const {
    const unsigned id = chain_field(chain);
    const unsigned n = chip_count;
    BROVAND_INFO(TARGET, "BM1362: Init {} chips @ {} MHz (am2 register set via FPGA CMD transport)", n, freq_mhz,
                 blog::field("chain_id", id), blog::field("chip_count", n), blog::field("freq_mhz", freq_mhz));
    brovand_hal::HwClock& clock = chain.clock();

    const std::uint32_t baud = chain.common().read32(fc::BAUD_REG);
    if (baud != fc::BAUD_115200_CLASS) {
        BROVAND_INFO(TARGET, "Hot start detected: resetting FPGA baud to 115200", blog::field("chain_id", id),
                     blog::text("current_baud_div", fmt::format("0x{:02X}", baud)));
    }
    chain.common().write32(fc::BAUD_REG, fc::BAUD_115200_CLASS);

    for (int i = 0; i < 3; ++i) {
        broadcast(chain, REG_VERSION_MASK, VERSION_MASK);
        clock.sleep(milliseconds(5));
    }
    BROVAND_INFO(TARGET, "Step 1: Version mask = 0x{:08X} (3×)", VERSION_MASK, blog::field("chain_id", id));

    broadcast(chain, REG_A8, 0x00070000);
    clock.sleep(milliseconds(10));

    triple_write_misc_ctrl(chain, MISC_CTRL_INIT);
    BROVAND_INFO(TARGET, "Step 4: MiscCtrl (pre-baud) triple-write = 0x{:08X}", MISC_CTRL_INIT,
                 blog::field("chain_id", id));

    const unsigned stride = n == 126 ? 2 : (n == 0 ? 256 : 256 / n);
    BROVAND_INFO(TARGET, "Step 7: Per-chip init ({} chips, stride={})", n, stride, blog::field("chain_id", id));
    for (unsigned i = 0; i < n; ++i) {
        const auto addr = static_cast<std::uint8_t>((i * (stride & 0xFF)) & 0xFF);
        to_chip(chain, addr, REG_A8, 0x000701F0);
        for (unsigned attempt = 1; attempt <= 3; ++attempt) {
            to_chip(chain, addr, REG_MISC_CTRL, MISC_CTRL_INIT);
            clock.sleep(milliseconds(5));
            BROVAND_TRACE(TARGET, "MiscCtrl per-chip triple-write {}/3 = 0x{:08X}", attempt, MISC_CTRL_INIT,
                          blog::field("chain_id", id), blog::text("chip_addr", fmt::format("0x{:02X}", addr)),
                          blog::field("attempt", attempt));
        }
        to_chip(chain, addr, REG_CORE, 0x80008540);
        to_chip(chain, addr, REG_CORE, 0x80008008);
        to_chip(chain, addr, REG_CORE, 0x800082AA);
        if (i % 16 == 15) clock.sleep(milliseconds(5));
    }
    clock.sleep(milliseconds(50));

    broadcast(chain, REG_TICKET_MASK, TICKET_MASK_256);
    clock.sleep(milliseconds(10));
    BROVAND_INFO(TARGET, "Step 8: TicketMask = 0x{:08X} (diff {})", TICKET_MASK_256, 256u, blog::field("chain_id", id));

    broadcast(chain, REG_IO_DRIVER, 0x00011111);
    clock.sleep(milliseconds(10));
    broadcast(chain, REG_ANALOG_MUX, 0x00000003);
    clock.sleep(milliseconds(10));
    BROVAND_INFO(TARGET, "Step 10: AnalogMux = 0x{:08X}; B9 tail omitted", 3u, blog::field("chain_id", id));

    broadcast(chain, REG_FAST_UART, FAST_UART);
    clock.sleep(milliseconds(10));
    triple_write_misc_ctrl(chain, MISC_CTRL_FAST);
    chain.common().write32(fc::BAUD_REG, fc::BAUD_3_125M);
    clock.sleep(milliseconds(100));
    BROVAND_INFO(TARGET, "Step 11: Baud upgraded — FastUART=0x{:08X}, MiscCtrl(fast)=0x{:08X} FPGA BAUD_REG=0x{:02X}",
                 FAST_UART, MISC_CTRL_FAST, fc::BAUD_3_125M, blog::field("chain_id", id));

    broadcast(chain, REG_HASH_COUNTING, hash_counting_number(chip_count));
    clock.sleep(milliseconds(10));

    const std::uint16_t target = clamp_mhz(freq_mhz);
    if (freq_mhz > MIN_MHZ) {
        std::uint32_t step = MIN_MHZ;
        while (true) {
            const PllEntry e = pll_for_frequency(static_cast<std::uint16_t>(step));
            broadcast(chain, REG_PLL0, e.word);
            clock.sleep(milliseconds(100));
            BROVAND_DEBUG(TARGET, "PLL ramp {} MHz (reg=0x{:08X})", step, e.word, blog::field("chain_id", id));
            step = std::min<std::uint32_t>(step + 12, 65535);
            if (step >= target) break;
        }
    }
    const PllEntry final_pll = pll_for_frequency(target);
    broadcast(chain, REG_PLL0, final_pll.word);
    clock.sleep(milliseconds(100));
    BROVAND_INFO(TARGET, "Step 13: PLL final = 0x{:08X} ({} MHz)", final_pll.word, target, blog::field("chain_id", id));

    broadcast(chain, REG_VERSION_MASK, VERSION_MASK);
    clock.sleep(milliseconds(10));

    const std::uint32_t work_time = work_time_for(chip_count, target);
    chain.common().write32(fc::WORK_TIME, work_time);
    BROVAND_INFO(TARGET, "WORK_TIME = 0x{:08X} ({} chips @ {} MHz)", work_time, n, target, blog::field("chain_id", id));

    BROVAND_INFO(TARGET, "BM1362: Chain init complete — {} chips @ {} MHz, version rolling enabled", n, target,
                 blog::field("chain_id", id), blog::field("chip_count", n), blog::field("freq_mhz", target));
    return {};
}

AsicResult<void> Bm1362Driver::set_frequency(const Chain& chain, std::uint8_t chip_addr, std::uint16_t freq_mhz) const {
    const PllEntry e = pll_for_frequency(freq_mhz);
    BROVAND_INFO(TARGET, "BM1362: Setting frequency", blog::field("chain_id", chain_field(chain)),
                 blog::text("chip_addr", fmt::format("0x{:02X}", chip_addr)), blog::field("freq_mhz", freq_mhz),
                 blog::text("pll_reg", fmt::format("0x{:08X}", e.word)));
    detail::write_pll0(chain, COMMANDS, chip_addr, e.word);
    return {};
}

AsicResult<std::optional<std::uint16_t>> Bm1362Driver::read_chip_frequency(const Chain& chain, std::uint8_t chip_addr,
                                                                           std::uint16_t expected_mhz) const {
    // The table holds the words without their lock bit.
    const detail::PllWordDecoder decode = [](std::uint32_t value) {
        return frequency_for_pll_word(value & 0x7FFFFFFFu);
    };
    // A request between two rows is written as the nearer row, and the chip
    // runs that row's frequency: the row is what it reads back as.
    const PllEntry row = pll_for_frequency(expected_mhz);
    return detail::read_back_frequency(chain, "BM1362", chip_addr, row.mhz, row.word, 3, decode);
}

AsicResult<void> Bm1362Driver::set_voltage(pic::Pic16DirectHandle& /*pic*/, std::uint16_t /*millivolts*/) const {
    BROVAND_WARN(TARGET,
                 "BM1362::set_voltage called — S19j Pro uses DspicController, not PicController. Route voltage "
                 "through MinerProfile.pic_type.");
    return {};
}

AsicResult<std::uint16_t> Bm1362Driver::send_work(const Chain& chain, const AsicWork& work) const {
    if (work.midstates.empty()) return std::unexpected(AsicError::invalid_parameter("no midstates provided"));
    const unsigned shift = work.midstate_shift > 2 ? 3 : 2;
    const std::size_t slots = std::size_t{1} << shift;

    // Every slot carries the first midstate, so the item is the header and
    // then the same eight words once per slot, streamed without building it.
    const auto mid = detail::midstate_words(work.midstates.front());
    const std::array<std::uint32_t, 4> head = {static_cast<std::uint32_t>(work.work_id) << shift, work.nbits,
                                               work.ntime, work.merkle_tail_word()};
    const auto& tx = chain.work_tx();
    const auto put4 = [&tx](const std::uint32_t* w) {
        tx.write32(fc::WORK_TX_FIFO, w[0]);
        tx.write32(fc::WORK_TX_FIFO, w[1]);
        tx.write32(fc::WORK_TX_FIFO, w[2]);
        tx.write32(fc::WORK_TX_FIFO, w[3]);
    };
    put4(head.data());
    (void)tx.read32(fc::WORK_TX_STAT_REG);
    for (std::size_t s = 0; s < slots; ++s) {
        put4(mid.data());
        (void)tx.read32(fc::WORK_TX_STAT_REG);
        put4(mid.data() + 4);
        if (s + 1 != slots) (void)tx.read32(fc::WORK_TX_STAT_REG);
    }
    return work.work_id;
}

AsicResult<DecodedNonce> Bm1362Driver::decode_nonce(std::uint32_t w0, std::uint32_t w1) const {
    return DecodedNonce{w0, static_cast<std::uint16_t>((w1 >> 10) & 0x3FFF),
                        static_cast<std::uint8_t>((w0 >> 18) & 0x7F), static_cast<std::uint8_t>(w1 & 0xFF),
                        static_cast<std::uint8_t>((w1 >> 8) & 3)};
}

PllConfig Bm1362Driver::pll_config(std::uint16_t freq_mhz) const {
    const std::uint32_t w = pll_for_frequency(freq_mhz).word;
    return PllConfig{w, static_cast<std::uint16_t>((w >> 16) & 0xFF),
                     static_cast<std::uint8_t>(std::max<std::uint32_t>((w >> 8) & 0xFF, 1)),
                     static_cast<std::uint8_t>(((w >> 4) & 0xF) + 1), static_cast<std::uint8_t>((w & 0xF) + 1)};
}

// ---- UART work path -------------------------------------------------------------

WorkFrame encode_work_frame(const Bm1362Job& job, std::uint8_t job_id) {
    WorkFrame f{};
    f[0] = 0x55;
    f[1] = 0xAA;
    f[2] = 0x21;
    f[3] = 0x56;
    f[4] = job_id;
    f[5] = 1;
    store_le32(&f[10], job.nbits);
    store_le32(&f[14], job.ntime);
    put_groups_reversed(&f[18], job.merkle_root);
    put_groups_reversed(&f[50], job.prev_block_hash);
    store_le32(&f[82], job.version);
    const std::uint16_t crc = brovand_hal::serial_chain::crc16_ccitt(std::span<const std::uint8_t>(&f[2], 84));
    f[86] = static_cast<std::uint8_t>(crc >> 8);
    f[87] = static_cast<std::uint8_t>(crc);
    return f;
}

std::vector<PllEntry> frequency_ramp(std::uint16_t target_mhz) {
    const std::uint16_t end = clamp_mhz(target_mhz);
    std::vector<PllEntry> out;
    std::uint16_t step = MIN_MHZ;
    while (true) {
        const PllEntry e = pll_for_frequency(step);
        if (out.empty() || out.back().mhz != e.mhz) out.push_back(e);
        if (step >= end) break;
        step = std::min<std::uint16_t>(static_cast<std::uint16_t>(step + 25), end);
    }
    return out;
}

std::optional<std::uint32_t> decode_pll_word(std::uint32_t word) {
    const std::uint32_t fbdiv = (word >> 16) & 0xFF;
    std::uint32_t refdiv = (word >> 8) & 0xFF;
    const std::uint32_t p1 = ((word >> 4) & 0xF) + 1;
    const std::uint32_t p2 = (word & 0xF) + 1;
    if (fbdiv == 0) return std::nullopt;
    if (refdiv <= 1) refdiv = 1;
    return 25 * fbdiv / (p1 * p2 * refdiv);
}

}  // namespace brovand_asic::drivers::bm1362
