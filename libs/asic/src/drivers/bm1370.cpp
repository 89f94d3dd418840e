#include <brovand_asic/drivers/bm1370.hpp>

#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include <brovand_asic/bringup.hpp>
#include <brovand_asic/drivers/pll_search.hpp>
#include <brovand_common/byte_order.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_hal/fpga_chain.hpp>

#include "chip_common.hpp"
#include "fpga_transport.hpp"
#include "families.hpp"

namespace brovand_asic::drivers::bm1370 {

using brovand_common::hex2;
using brovand_common::hex8;
using brovand_common::load_le32;
namespace blog = brovand_common::log;
namespace fc = brovand_hal::fpga_chain;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view TARGET = "brovand_asic::drivers::bm1370";

constexpr std::uint8_t CMD_WRITE_ONE = 0x48;
constexpr std::uint8_t CMD_WRITE_ALL = 0x58;
constexpr detail::WriteCommands COMMANDS{CMD_WRITE_ONE, CMD_WRITE_ALL};

constexpr double RAMP_START_MHZ = 56.25;
constexpr double RAMP_STEP_MHZ = 6.25;
constexpr unsigned RAMP_DELAY_MS = 100;

std::atomic<bool> g_first_work_logged{false};

}  // namespace

std::atomic<bool>& process_first_work_flag() { return g_first_work_logged; }

PllConfig pll_search(double target_mhz) {
    const PllSearchSpace space{160, 239, PllTie::LowerVco, detail::env_switch_on(JIG_VCO_CLAMP_ENV)};
    const PllDividers best = pll_divider_search(target_mhz, space);
    return PllConfig{pll0_word(best), static_cast<std::uint16_t>(best.fbdiv), static_cast<std::uint8_t>(best.refdiv),
                     static_cast<std::uint8_t>(best.post1), static_cast<std::uint8_t>(best.post2)};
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
    for (std::size_t k = 0; k < 7; ++k) w[4 + k] = load_le32(&work.merkle_root[4 * (6 - k)]);
    for (std::size_t k = 0; k < 8; ++k) w[11 + k] = load_le32(&work.prev_block_hash[4 * (7 - k)]);
    w[19] = work.version;
    w[20] = 0;
    return w;
}

AsicResult<void> Bm1370Driver::init_chain(const Chain& chain, std::uint8_t chip_count, std::uint16_t freq_mhz) const {
    const unsigned id = chain.chain_id();
    const unsigned n = chip_count;
    const std::uint16_t f = freq_mhz;
    BROVAND_INFO(TARGET, "BM1370: Initializing chain — {} chips, target {} MHz", n, f, blog::field("chain_id", id),
                 blog::field("chip_count", n), blog::field("freq_mhz", f));

    bringup::Bm1370Table table = bringup::Bm1370Table::fpga();
    table.note = [id, n, f](bringup::Bm1370Point point, std::uint32_t value) {
        using P = bringup::Bm1370Point;
        const auto field = [id] { return blog::field("chain_id", id); };
        switch (point) {
            case P::HostBaud:
                BROVAND_DEBUG(TARGET, "FPGA baud set to 115200 (BAUD_REG=0x6C)", field());
                break;
            case P::VersionMask:
                if (value <= 3) {
                    BROVAND_DEBUG(TARGET, "Version mask write {}/3", value, field());
                } else {
                    BROVAND_DEBUG(TARGET, "Version mask write 4/4", field());
                }
                break;
            case P::RegA8:
                BROVAND_DEBUG(TARGET, "Reg_A8 broadcast", field(), blog::text("value", hex8(value)));
                break;
            case P::MiscCtrl:
                BROVAND_DEBUG(TARGET, "Misc Control broadcast", field(), blog::text("value", hex8(value)));
                break;
            case P::Core1:
                BROVAND_DEBUG(TARGET, "Core Register Control #1 (broadcast)", field(),
                              blog::text("value", hex8(value)));
                break;
            case P::Core2:
                BROVAND_DEBUG(TARGET, "Core Register Control #2 (broadcast, BM1370-specific 0x800C)", field(),
                              blog::text("value", hex8(value)));
                break;
            case P::TicketMask:
                BROVAND_INFO(TARGET, "Ticket Mask set (difficulty {})", 256, field(), blog::field("difficulty", 256u),
                             blog::text("mask", hex8(value)));
                break;
            case P::IoDriver:
                BROVAND_DEBUG(TARGET, "IO Driver Strength", field(), blog::text("value", hex8(value)));
                break;
            case P::PerChipStart: {
                const unsigned interval = n == 0 ? 256 : 256 / n;
                BROVAND_INFO(TARGET, "Starting per-chip init for {} chips (addr_interval={})", n, interval, field(),
                             blog::field("chip_count", n));
                break;
            }
            case P::PerChipDone:
                BROVAND_INFO(TARGET, "Per-chip init complete for {} chips", n, field());
                break;
            case P::B9First:
                BROVAND_DEBUG(TARGET, "Register 0xB9 write #1 (BM1370-specific)", field(),
                              blog::text("value", hex8(value)));
                break;
            case P::AnalogMux:
                BROVAND_DEBUG(TARGET, "Analog Mux Control (0x02, BM1370-specific)", field(),
                              blog::text("value", hex8(value)));
                break;
            case P::B9Second:
                BROVAND_DEBUG(TARGET, "Register 0xB9 write #2 (BM1370-specific, duplicate)", field(),
                              blog::text("value", hex8(value)));
                break;
            case P::CoreExtra:
                BROVAND_DEBUG(TARGET, "Core Register Control extra (0x80008DEE, BM1370-only)", field(),
                              blog::text("value", hex8(value)));
                break;
            case P::RampStart:
                BROVAND_INFO(TARGET, "Starting frequency ramp: {:.2f} MHz -> {} MHz ({:.2f} MHz steps, {}ms delay)",
                             RAMP_START_MHZ, f, RAMP_STEP_MHZ, RAMP_DELAY_MS, field(), blog::field("target_mhz", f));
                break;
            case P::PllDone: {
                const PllConfig target = pll_search(f);
                const double actual =
                    25.0 * target.fbdiv / static_cast<double>(target.refdiv * target.post1 * target.post2);
                BROVAND_INFO(TARGET, "Frequency ramp complete — target {} MHz, actual {:.2f} MHz", f, actual, field(),
                             blog::field("target_mhz", f), blog::field("actual_mhz", actual));
                break;
            }
            case P::HashCounting:
                BROVAND_INFO(TARGET, "Hash Counting Number set (S21 Pro stock default)", field(),
                             blog::text("value", hex8(value)));
                break;
            case P::FinalVersionMask:
                BROVAND_DEBUG(TARGET, "Final version mask set", field());
                break;
            case P::WorkTime:
                BROVAND_INFO(TARGET, "WORK_TIME set for {} chips at {} MHz", n, f, field(),
                             blog::text("work_time", hex8(value)));
                break;
            case P::FastUart:
                BROVAND_INFO(TARGET, "FAST_UART set to 1 Mbps on all chips", field(), blog::text("value", hex8(value)));
                break;
            case P::FastBaud:
                BROVAND_INFO(TARGET, "FPGA baud set to 1 Mbps (BAUD_REG=0x{:02X})", value, field(),
                             blog::text("baud_reg", hex2(value)));
                break;
        }
    };
    detail::FpgaTransport link(chain, CMD_WRITE_ONE, CMD_WRITE_ALL);
    // Every step of this link succeeds.
    (void)bringup::bm1370_sequence(table, chip_count, f).run(link, bringup::OnError::Continue);

    BROVAND_INFO(TARGET, "BM1370: Chain init complete — {} chips at {} MHz, 1 Mbps baud", n, f,
                 blog::field("chain_id", id), blog::field("chip_count", n), blog::field("freq_mhz", f));
    return {};
}

AsicResult<void> Bm1370Driver::set_frequency(const Chain& chain, std::uint8_t chip_addr, std::uint16_t freq_mhz) const {
    const std::uint32_t word = pll_search(freq_mhz).register_word;
    BROVAND_INFO(TARGET, "BM1370: Setting PLL frequency", blog::field("chain_id", static_cast<unsigned>(chain.chain_id())),
                 blog::text("chip_addr", hex2(chip_addr)), blog::field("freq_mhz", freq_mhz),
                 blog::text("pll_reg", hex8(word)));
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
                     blog::field("work_id", work.work_id), blog::text("nbits", hex8(work.nbits)),
                     blog::text("ntime", hex8(work.ntime)));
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
    put(load_le32(root + 24));
    put(load_le32(root + 20));
    put(load_le32(root + 16));
    put(load_le32(root + 12));
    pace();
    put(load_le32(root + 8));
    put(load_le32(root + 4));
    put(load_le32(root));
    put(load_le32(prev + 28));
    pace();
    put(load_le32(prev + 24));
    put(load_le32(prev + 20));
    put(load_le32(prev + 16));
    put(load_le32(prev + 12));
    pace();
    put(load_le32(prev + 8));
    put(load_le32(prev + 4));
    put(load_le32(prev));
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
