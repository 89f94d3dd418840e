#include <brovand_asic/drivers/bm1366.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include <brovand_asic/bringup.hpp>
#include <brovand_asic/drivers/bm1362.hpp>
#include <brovand_asic/drivers/pll_search.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/fpga_chain.hpp>

#include "chip_common.hpp"
#include "fpga_transport.hpp"
#include "families.hpp"

namespace brovand_asic::drivers::bm1366 {

using brovand_common::hex2;
using brovand_common::hex8;
namespace blog = brovand_common::log;
namespace fc = brovand_hal::fpga_chain;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view TARGET = "brovand_asic::drivers::bm1366";

constexpr std::uint8_t CMD_WRITE_ONE = 0x48;
constexpr std::uint8_t CMD_WRITE_ALL = 0x58;
constexpr detail::WriteCommands COMMANDS{CMD_WRITE_ONE, CMD_WRITE_ALL};

constexpr std::uint8_t REG_MISC_CTRL = 0x18;

constexpr std::uint32_t MISC_CTRL_ALL = 0xFF0FC100;
constexpr std::uint32_t TICKET_MASK_256 = 0x000000FF;

constexpr PllSearchSpace PLL_SPACE{144, 235, PllTie::LowerVco, false};

constexpr double RAMP_START_MHZ = 50.0;
constexpr double RAMP_STEP_MHZ = 6.25;

void broadcast(const Chain& chain, std::uint8_t reg, std::uint32_t value) {
    write_register(chain, CMD_WRITE_ALL, 0, reg, value);
}

// The ramp's PLL target for x MHz: truncated, saturated to u16.
std::uint16_t ramp_mhz(double x) { return brovand_common::num::saturating_cast<std::uint16_t>(x); }

}  // namespace

std::uint32_t pll_divider_search(std::uint16_t freq_mhz) {
    return pll0_word(drivers::pll_divider_search(freq_mhz, PLL_SPACE));
}

std::optional<std::uint16_t> frequency_for_pll_word(std::uint32_t word) {
    const std::uint32_t locked_cleared = word & 0x7FFFFFFFu;
    for (std::uint16_t mhz = 350; mhz <= 750; mhz = static_cast<std::uint16_t>(mhz + 25)) {
        if (pll_divider_search(mhz) == locked_cleared) return mhz;
    }
    return std::nullopt;
}

std::vector<std::uint16_t> frequency_ramp(std::uint16_t target_mhz) {
    std::vector<std::uint16_t> out;
    const double f = target_mhz;
    double x = RAMP_START_MHZ;
    if (f - 0.1 > RAMP_START_MHZ) {
        do {
            x = std::min(x + RAMP_STEP_MHZ, f);
            out.push_back(ramp_mhz(x));
        } while (x < f - 0.1);
    }
    return out;
}

std::uint32_t work_time_for(std::uint16_t freq_mhz) {
    const double t = 1887436.8 / (static_cast<double>(freq_mhz) * 1e6) * 1e8;
    return std::max<std::uint32_t>(1, brovand_common::num::saturating_cast<std::uint32_t>(std::floor(t)));
}

std::uint32_t hash_counting_number(std::uint8_t chip_count) { return chip_count < 78 ? 0x0000115A : 0x0000151C; }

std::optional<std::uint32_t> parse_register_value(std::string_view text) {
    const std::string_view t = brovand_common::text::trim(text);
    if (t.empty()) return std::nullopt;
    if (t.starts_with("0x") || t.starts_with("0X")) {
        std::string_view digits = t.substr(2);
        if (digits.starts_with('+')) digits.remove_prefix(1);
        const auto v = brovand_common::parse_hex_digits(digits, std::numeric_limits<std::uint32_t>::max());
        if (!v) return std::nullopt;
        return static_cast<std::uint32_t>(*v);
    }
    const auto v = brovand_common::text::parse_int<std::uint32_t>(t);
    if (!v) return std::nullopt;
    return *v;
}

AsicResult<void> Bm1366Driver::init_chain(const Chain& chain, std::uint8_t chip_count, std::uint16_t freq_mhz) const {
    const unsigned id = chain.chain_id();
    const unsigned n = chip_count;
    const std::uint16_t f = freq_mhz;
    brovand_hal::HwClock& clock = chain.clock();
    BROVAND_INFO(TARGET, "BM1366: Configuring {} chips at {} MHz (enumeration and addressing already complete)", n, f,
                 blog::field("chain_id", id), blog::field("chip_count", n), blog::field("freq_mhz", f));

    const std::uint32_t baud = chain.common().read32(fc::BAUD_REG);
    if (baud != fc::BAUD_115200_CLASS) {
        // The chips still listen at the fast rate: tell them, at that rate,
        // to fall back to their default.
        broadcast(chain, REG_MISC_CTRL, MISC_CTRL_ALL);
        clock.sleep(milliseconds(10));
        BROVAND_INFO(TARGET, "Hot start baud reset: sent MiscCtrl at current baud — ASICs switching to default",
                     blog::field("chain_id", id), blog::text("current_baud_div", hex2(baud)));
    }
    bringup::Bm1366Table table = bringup::Bm1366Table::fpga();
    if (const auto text = brovand_common::env::var(HASH_COUNTING_ENV)) table.hash_counting = parse_register_value(*text);
    table.note = [id, n, f](bringup::Bm1366Point point, std::uint32_t value) {
        using P = bringup::Bm1366Point;
        switch (point) {
            case P::HostBaud:
                BROVAND_DEBUG(TARGET, "FPGA baud set to 115200 (BAUD_REG=0x6C)", blog::field("chain_id", id));
                break;
            case P::VersionMask:
                BROVAND_INFO(TARGET, "Version rolling enabled (0xA4 = 0x9000FFFF, sent 3x)",
                             blog::field("chain_id", id));
                break;
            case P::MiscCtrl:
                BROVAND_INFO(TARGET, "MiscCtrl broadcast = 0xFF0FC100", blog::field("chain_id", id));
                break;
            case P::CoreRegisters:
                BROVAND_INFO(TARGET, "Core registers configured (0x3C: 0x80008540, 0x80008020)",
                             blog::field("chain_id", id));
                break;
            case P::TicketMask:
                BROVAND_INFO(TARGET, "TicketMask set for difficulty 256", blog::field("chain_id", id),
                             blog::text("mask", hex8(TICKET_MASK_256)));
                break;
            case P::BroadcastsDone:
                BROVAND_INFO(TARGET, "Broadcast register config complete, starting per-chip init",
                             blog::field("chain_id", id));
                break;
            case P::PerChipDone:
                if (n != 0) {
                    BROVAND_INFO(TARGET, "Per-chip register configuration complete (5 registers x {} chips)", n,
                                 blog::field("chain_id", id), blog::field("chip_count", n));
                }
                BROVAND_INFO(TARGET, "Starting frequency ramp: 50 MHz -> {} MHz (6.25 MHz steps)", f,
                             blog::field("chain_id", id), blog::field("target_mhz", f));
                break;
            case P::PllDone:
                BROVAND_INFO(TARGET, "Frequency ramp complete — all chips at {} MHz", f, blog::field("chain_id", id),
                             blog::field("freq_mhz", f), blog::text("pll_reg", hex8(value)));
                break;
            case P::WorkTime:
                BROVAND_INFO(TARGET, "WORK_TIME set for {} MHz, {} midstates", f, 4, blog::field("chain_id", id),
                             blog::text("work_time", hex8(value)));
                break;
            case P::HashCounting:
                BROVAND_INFO(TARGET, "Hash Counting Number set for {}-chip BM1366 chain", n,
                             blog::field("chain_id", id), blog::field("chip_count", n),
                             blog::text("hash_counting", hex8(value)));
                break;
            case P::FastUart:
                BROVAND_INFO(TARGET, "Fast UART set to 0x11300200 — ASICs switching to 1 Mbps",
                             blog::field("chain_id", id));
                break;
            case P::FastBaud:
                BROVAND_INFO(TARGET, "FPGA baud set to ~1 Mbps (BAUD_REG=0x0B) — matches ASIC fast UART",
                             blog::field("chain_id", id));
                break;
        }
    };
    detail::FpgaTransport link(chain, CMD_WRITE_ONE, CMD_WRITE_ALL);
    // Every step of this link succeeds.
    (void)bringup::bm1366_sequence(table, chip_count, f).run(link, bringup::OnError::Continue);

    BROVAND_INFO(TARGET, "BM1366: Chain configuration complete — {} chips at {} MHz, version rolling enabled", n, f,
                 blog::field("chain_id", id), blog::field("chip_count", n), blog::field("freq_mhz", f));
    return {};
}

AsicResult<void> Bm1366Driver::set_frequency(const Chain& chain, std::uint8_t chip_addr, std::uint16_t freq_mhz) const {
    const std::uint32_t word = pll_divider_search(freq_mhz);
    BROVAND_INFO(TARGET, "BM1366: Setting frequency", blog::field("chain_id", static_cast<unsigned>(chain.chain_id())),
                 blog::text("chip_addr", hex2(chip_addr)), blog::field("freq_mhz", freq_mhz),
                 blog::text("pll_reg", hex8(word)));
    detail::write_pll0(chain, COMMANDS, chip_addr, word);
    return {};
}

AsicResult<std::optional<std::uint16_t>> Bm1366Driver::read_chip_frequency(const Chain& chain, std::uint8_t chip_addr,
                                                                           std::uint16_t expected_mhz) const {
    return detail::read_back_frequency(chain, "BM1366", chip_addr, expected_mhz, pll_divider_search(expected_mhz), 3,
                                       &frequency_for_pll_word);
}

AsicResult<void> Bm1366Driver::set_voltage(pic::Pic16DirectHandle& pic, std::uint16_t millivolts) const {
    return pic16_set_voltage_mv(pic, millivolts);
}

AsicResult<std::uint16_t> Bm1366Driver::send_work(const Chain& chain, const AsicWork& work) const {
    return bm1362::Bm1362Driver{}.send_work(chain, work);
}

AsicResult<DecodedNonce> Bm1366Driver::decode_nonce(std::uint32_t w0, std::uint32_t w1) const {
    return DecodedNonce{w0, static_cast<std::uint16_t>((w1 >> 10) & 0x3FFF),
                        static_cast<std::uint8_t>((w0 >> 17) & 0xFF), static_cast<std::uint8_t>(w1 & 0xFF),
                        static_cast<std::uint8_t>((w1 >> 8) & 3)};
}

PllConfig Bm1366Driver::pll_config(std::uint16_t freq_mhz) const {
    const std::uint32_t w = pll_divider_search(freq_mhz);
    return PllConfig{w, static_cast<std::uint16_t>((w >> 16) & 0xFF), static_cast<std::uint8_t>((w >> 8) & 0xFF),
                     static_cast<std::uint8_t>(((w >> 4) & 0xF) + 1), static_cast<std::uint8_t>((w & 0xF) + 1)};
}

}  // namespace brovand_asic::drivers::bm1366

namespace brovand_asic::drivers::detail {

std::shared_ptr<const AsicDriver> make_bm1366() { return std::make_shared<bm1366::Bm1366Driver>(); }

}  // namespace brovand_asic::drivers::detail
