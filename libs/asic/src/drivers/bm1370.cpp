#include <brovand_asic/drivers/bm1370.hpp>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include <brovand_common/log.hpp>
#include <brovand_hal/fpga_chain.hpp>

#include "chip_common.hpp"
#include "families.hpp"

namespace brovand_asic::drivers::bm1370 {
namespace blog = brovand_common::log;
namespace fc = brovand_hal::fpga_chain;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view TARGET = "brovand_asic::drivers::bm1370";

constexpr std::uint8_t CMD_WRITE_ONE = 0x48;
constexpr std::uint8_t CMD_WRITE_ALL = 0x58;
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
constexpr std::uint8_t REG_B9 = 0xB9;

constexpr std::uint32_t VERSION_MASK = 0x9000FFFF;
constexpr std::uint32_t MISC_CTRL = 0xF000C100;
constexpr std::uint32_t TICKET_MASK_256 = 0x000000FF;
constexpr std::uint32_t FAST_UART_1M = 0x11300200;
constexpr std::uint32_t HASH_COUNTING = 0x00001EB5;
constexpr std::uint32_t REG_B9_VALUE = 0x00004480;

constexpr double RAMP_START_MHZ = 56.25;
constexpr double RAMP_STEP_MHZ = 6.25;
constexpr unsigned RAMP_DELAY_MS = 100;

std::atomic<bool> g_first_work_logged{false};

using detail::hex32;

// The little-endian reading of four bytes: one load (and a byte swap on a
// big-endian host).
std::uint32_t le_word(const std::uint8_t* p) {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    return w;
}

// Broadcasts one register and waits the programme's 10 ms.
void broadcast(const Chain& chain, std::uint8_t reg, std::uint32_t value) {
    write_register(chain, CMD_WRITE_ALL, 0, reg, value);
    chain.clock().sleep(milliseconds(10));
}

void to_chip(const Chain& chain, std::uint8_t chip, std::uint8_t reg, std::uint32_t value) {
    write_register(chain, CMD_WRITE_ONE, chip, reg, value);
}

}  // namespace

std::atomic<bool>& process_first_work_flag() { return g_first_work_logged; }

PllConfig pll_search(double target_mhz) {
    const bool clamp = detail::env_switch_on(JIG_VCO_CLAMP_ENV);
    double best_error = std::numeric_limits<double>::max();
    double best_vco = std::numeric_limits<double>::max();
    unsigned fbdiv_best = 160;
    unsigned refdiv_best = 1;
    unsigned post1_best = 1;
    unsigned post2_best = 1;
    for (unsigned refdiv = 1; refdiv <= 2; ++refdiv) {
        for (unsigned post1 = 1; post1 <= 7; ++post1) {
            for (unsigned post2 = 1; post2 <= post1; ++post2) {
                for (unsigned fbdiv = 160; fbdiv <= 239; ++fbdiv) {
                    const double vco = 25.0 * fbdiv / refdiv;
                    if (clamp && (vco < 2000.0 || vco > 3200.0)) continue;
                    const double error = std::abs(vco / static_cast<double>(post1 * post2) - target_mhz);
                    if (error < best_error || (error == best_error && vco < best_vco)) {
                        best_error = error;
                        best_vco = vco;
                        fbdiv_best = fbdiv;
                        refdiv_best = refdiv;
                        post1_best = post1;
                        post2_best = post2;
                    }
                }
            }
        }
    }
    const std::uint32_t flag = best_vco >= 2400.0 ? 0x50 : 0x40;
    const std::uint32_t word =
        flag << 24 | fbdiv_best << 16 | refdiv_best << 8 | (post1_best - 1) << 4 | (post2_best - 1);
    return PllConfig{word, static_cast<std::uint16_t>(fbdiv_best), static_cast<std::uint8_t>(refdiv_best),
                     static_cast<std::uint8_t>(post1_best), static_cast<std::uint8_t>(post2_best)};
}

std::optional<std::uint16_t> frequency_for_pll_word(std::uint32_t word) {
    const std::uint32_t cleared = word & 0x7FFFFFFFu;
    for (std::uint16_t mhz = 200; mhz <= 600; mhz = static_cast<std::uint16_t>(mhz + 25)) {
        if (pll_search(mhz).register_word == cleared) return mhz;
    }
    return std::nullopt;
}

std::vector<RampStep> frequency_ramp(std::uint16_t target_mhz) {
    std::vector<RampStep> steps;
    if (target_mhz < 57) return steps;
    const double f = target_mhz;
    double x = RAMP_START_MHZ;
    while (x != f) {
        x = std::min(x + RAMP_STEP_MHZ, f);
        steps.push_back({x, pll_search(x).register_word});
    }
    return steps;
}

std::array<std::uint32_t, WORK_ITEM_WORDS> encode_work(const AsicWork& work) {
    std::array<std::uint32_t, WORK_ITEM_WORDS> w{};
    w[0] = work.work_id;
    w[1] = work.nbits;
    w[2] = work.ntime;
    w[3] = work.merkle_tail_word();
    for (std::size_t k = 0; k < 7; ++k) w[4 + k] = le_word(&work.merkle_root[4 * (6 - k)]);
    for (std::size_t k = 0; k < 8; ++k) w[11 + k] = le_word(&work.prev_block_hash[4 * (7 - k)]);
    w[19] = work.version;
    w[20] = 0;
    return w;
}

AsicResult<void> Bm1370Driver::init_chain(const Chain& chain, std::uint8_t chip_count, std::uint16_t freq_mhz) const {
    const unsigned id = chain.chain_id();
    const unsigned n = chip_count;
    const std::uint16_t f = freq_mhz;
    brovand_hal::HwClock& clock = chain.clock();
    BROVAND_INFO(TARGET, "BM1370: Initializing chain — {} chips, target {} MHz", n, f, blog::field("chain_id", id),
                 blog::field("chip_count", n), blog::field("freq_mhz", f));

    chain.common().write32(fc::BAUD_REG, fc::BAUD_115200_CLASS);
    BROVAND_DEBUG(TARGET, "FPGA baud set to 115200 (BAUD_REG=0x6C)", blog::field("chain_id", id));

    // ---- register programme ----
    for (unsigned k = 1; k <= 3; ++k) {
        broadcast(chain, REG_VERSION_MASK, VERSION_MASK);
        BROVAND_DEBUG(TARGET, "Version mask write {}/3", k, blog::field("chain_id", id));
    }
    broadcast(chain, REG_VERSION_MASK, VERSION_MASK);
    BROVAND_DEBUG(TARGET, "Version mask write 4/4", blog::field("chain_id", id));
    broadcast(chain, REG_A8, 0x00070000);
    BROVAND_DEBUG(TARGET, "Reg_A8 broadcast", blog::field("chain_id", id), blog::text("value", hex32(0x00070000)));
    broadcast(chain, REG_MISC_CTRL, MISC_CTRL);
    BROVAND_DEBUG(TARGET, "Misc Control broadcast", blog::field("chain_id", id), blog::text("value", hex32(MISC_CTRL)));
    broadcast(chain, REG_CORE, 0x80008B00);
    BROVAND_DEBUG(TARGET, "Core Register Control #1 (broadcast)", blog::field("chain_id", id),
                  blog::text("value", hex32(0x80008B00)));
    broadcast(chain, REG_CORE, 0x8000800C);
    BROVAND_DEBUG(TARGET, "Core Register Control #2 (broadcast, BM1370-specific 0x800C)", blog::field("chain_id", id),
                  blog::text("value", hex32(0x8000800C)));
    broadcast(chain, REG_TICKET_MASK, TICKET_MASK_256);
    BROVAND_INFO(TARGET, "Ticket Mask set (difficulty {})", 256, blog::field("chain_id", id),
                 blog::field("difficulty", 256u), blog::text("mask", hex32(TICKET_MASK_256)));
    broadcast(chain, REG_IO_DRIVER, 0x00011111);
    BROVAND_DEBUG(TARGET, "IO Driver Strength", blog::field("chain_id", id), blog::text("value", hex32(0x00011111)));

    const unsigned interval = n == 0 ? 256 : 256 / n;
    BROVAND_INFO(TARGET, "Starting per-chip init for {} chips (addr_interval={})", n, interval,
                 blog::field("chain_id", id), blog::field("chip_count", n));
    for (unsigned i = 0; i < n; ++i) {
        const auto addr = static_cast<std::uint8_t>((i * interval) % 256);
        to_chip(chain, addr, REG_A8, 0x000701F0);
        to_chip(chain, addr, REG_MISC_CTRL, MISC_CTRL);
        to_chip(chain, addr, REG_CORE, 0x80008B00);
        to_chip(chain, addr, REG_CORE, 0x8000800C);
        to_chip(chain, addr, REG_CORE, 0x800082AA);
        clock.sleep(milliseconds(5));
    }
    BROVAND_INFO(TARGET, "Per-chip init complete for {} chips", n, blog::field("chain_id", id));

    broadcast(chain, REG_B9, REG_B9_VALUE);
    BROVAND_DEBUG(TARGET, "Register 0xB9 write #1 (BM1370-specific)", blog::field("chain_id", id),
                  blog::text("value", hex32(REG_B9_VALUE)));
    broadcast(chain, REG_ANALOG_MUX, 0x00000002);
    BROVAND_DEBUG(TARGET, "Analog Mux Control (0x02, BM1370-specific)", blog::field("chain_id", id),
                  blog::text("value", hex32(0x00000002)));
    broadcast(chain, REG_B9, REG_B9_VALUE);
    BROVAND_DEBUG(TARGET, "Register 0xB9 write #2 (BM1370-specific, duplicate)", blog::field("chain_id", id),
                  blog::text("value", hex32(REG_B9_VALUE)));
    broadcast(chain, REG_CORE, 0x80008DEE);
    BROVAND_DEBUG(TARGET, "Core Register Control extra (0x80008DEE, BM1370-only)", blog::field("chain_id", id),
                  blog::text("value", hex32(0x80008DEE)));

    BROVAND_INFO(TARGET, "Starting frequency ramp: {:.2f} MHz -> {} MHz ({:.2f} MHz steps, {}ms delay)",
                 RAMP_START_MHZ, f, RAMP_STEP_MHZ, RAMP_DELAY_MS, blog::field("chain_id", id),
                 blog::field("target_mhz", f));
    for (const RampStep& step : frequency_ramp(f)) {
        write_register(chain, CMD_WRITE_ALL, 0, REG_PLL0, step.word);
        clock.sleep(milliseconds(RAMP_DELAY_MS));
    }
    const PllConfig target = pll_search(f);
    const double actual = 25.0 * target.fbdiv / static_cast<double>(target.refdiv * target.post1 * target.post2);
    BROVAND_INFO(TARGET, "Frequency ramp complete — target {} MHz, actual {:.2f} MHz", f, actual,
                 blog::field("chain_id", id), blog::field("target_mhz", f), blog::field("actual_mhz", actual));

    broadcast(chain, REG_HASH_COUNTING, HASH_COUNTING);
    BROVAND_INFO(TARGET, "Hash Counting Number set (S21 Pro stock default)", blog::field("chain_id", id),
                 blog::text("value", hex32(HASH_COUNTING)));
    broadcast(chain, REG_VERSION_MASK, VERSION_MASK);
    BROVAND_DEBUG(TARGET, "Final version mask set", blog::field("chain_id", id));
    // ---- end of the register programme ----

    const std::uint32_t work_time = work_time_for(chip_count);
    chain.common().write32(fc::WORK_TIME, work_time);
    BROVAND_INFO(TARGET, "WORK_TIME set for {} chips at {} MHz", n, f, blog::field("chain_id", id),
                 blog::text("work_time", hex32(work_time)));

    write_register(chain, CMD_WRITE_ALL, 0, REG_FAST_UART, FAST_UART_1M);
    clock.sleep(milliseconds(100));
    BROVAND_INFO(TARGET, "FAST_UART set to 1 Mbps on all chips", blog::field("chain_id", id),
                 blog::text("value", hex32(FAST_UART_1M)));

    chain.common().write32(fc::BAUD_REG, fc::BAUD_1M);
    clock.sleep(milliseconds(100));
    BROVAND_INFO(TARGET, "FPGA baud set to 1 Mbps (BAUD_REG=0x{:02X})", fc::BAUD_1M, blog::field("chain_id", id),
                 blog::text("baud_reg", fmt::format("0x{:02X}", fc::BAUD_1M)));

    BROVAND_INFO(TARGET, "BM1370: Chain init complete — {} chips at {} MHz, 1 Mbps baud", n, f,
                 blog::field("chain_id", id), blog::field("chip_count", n), blog::field("freq_mhz", f));
    return {};
}

AsicResult<void> Bm1370Driver::set_frequency(const Chain& chain, std::uint8_t chip_addr, std::uint16_t freq_mhz) const {
    const std::uint32_t word = pll_search(freq_mhz).register_word;
    BROVAND_INFO(TARGET, "BM1370: Setting PLL frequency", blog::field("chain_id", static_cast<unsigned>(chain.chain_id())),
                 blog::text("chip_addr", fmt::format("0x{:02X}", chip_addr)), blog::field("freq_mhz", freq_mhz),
                 blog::text("pll_reg", hex32(word)));
    detail::write_pll0(chain, COMMANDS, chip_addr, word);
    BROVAND_DEBUG(TARGET, "PLL lock wait complete (10ms)", blog::field("chain_id", static_cast<unsigned>(chain.chain_id())));
    return {};
}

AsicResult<std::optional<std::uint16_t>> Bm1370Driver::read_chip_frequency(const Chain& chain, std::uint8_t chip_addr,
                                                                           std::uint16_t expected_mhz) const {
    return detail::read_back_frequency(chain, "BM1370", chip_addr, expected_mhz, pll_search(expected_mhz).register_word,
                                       3, &frequency_for_pll_word);
}

AsicResult<void> Bm1370Driver::set_voltage(pic::Pic16DirectHandle& /*pic*/, std::uint16_t /*millivolts*/) const {
    BROVAND_WARN(TARGET, "BM1370: set_voltage() not yet implemented — S21 Pro uses TAS5782M DAC, not PIC");
    return std::unexpected(
        AsicError::invalid_parameter("BM1370/S21 Pro uses TAS5782M DAC for voltage control, not PIC"));
}

AsicResult<std::uint16_t> Bm1370Driver::send_work(const Chain& chain, const AsicWork& work) const {
    if (detail::claim_first_work(*m_first_work_logged)) {
        const auto words = encode_work(work);
        const unsigned id = chain.chain_id();
        BROVAND_INFO(TARGET, "BM1370: First work item — {} FIFO words", WORK_ITEM_WORDS, blog::field("chain_id", id),
                     blog::field("work_id", work.work_id), blog::text("nbits", hex32(work.nbits)),
                     blog::text("ntime", hex32(work.ntime)));
        for (std::size_t i = 0; i < 12; ++i) {
            BROVAND_DEBUG(TARGET, "WORK_TX[{}] = 0x{:08X}", i, words[i], blog::field("chain_id", id));
        }
    }
    // encode_work's 21 words streamed without building the item: a status
    // read after each full group of four.
    const auto& tx = chain.work_tx();
    const auto put = [&tx](std::uint32_t w) { tx.write32(fc::WORK_TX_FIFO, w); };
    const auto pace = [&tx] { (void)tx.read32(fc::WORK_TX_STAT_REG); };
    const std::uint8_t* root = work.merkle_root.data();
    const std::uint8_t* prev = work.prev_block_hash.data();
    put(work.work_id);
    put(work.nbits);
    put(work.ntime);
    put(work.merkle_tail_word());
    pace();
    put(le_word(root + 24));
    put(le_word(root + 20));
    put(le_word(root + 16));
    put(le_word(root + 12));
    pace();
    put(le_word(root + 8));
    put(le_word(root + 4));
    put(le_word(root));
    put(le_word(prev + 28));
    pace();
    put(le_word(prev + 24));
    put(le_word(prev + 20));
    put(le_word(prev + 16));
    put(le_word(prev + 12));
    pace();
    put(le_word(prev + 8));
    put(le_word(prev + 4));
    put(le_word(prev));
    put(work.version);
    pace();
    put(0);
    return work.work_id;
}

AsicResult<DecodedNonce> Bm1370Driver::decode_nonce(std::uint32_t w0, std::uint32_t w1) const {
    return DecodedNonce{w0, static_cast<std::uint16_t>((w1 >> 8) & 0xFFFF),
                        static_cast<std::uint8_t>((w0 >> 17) & 0xFF), static_cast<std::uint8_t>(w1 & 0xFF), 0};
}

PllConfig Bm1370Driver::pll_config(std::uint16_t freq_mhz) const { return pll_search(freq_mhz); }

}  // namespace brovand_asic::drivers::bm1370

namespace brovand_asic::drivers::detail {

std::shared_ptr<const AsicDriver> make_bm1370() { return std::make_shared<bm1370::Bm1370Driver>(); }

}  // namespace brovand_asic::drivers::detail
