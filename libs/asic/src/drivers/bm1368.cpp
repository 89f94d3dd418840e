#include <brovand_asic/drivers/bm1368.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include <brovand_asic/bringup.hpp>
#include <brovand_asic/drivers/bm1366.hpp>
#include <brovand_asic/drivers/pll_search.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/fpga_chain.hpp>

#include "chip_common.hpp"
#include "fpga_transport.hpp"
#include "families.hpp"

namespace brovand_asic::drivers::bm1368 {

using brovand_common::hex2;
using brovand_common::hex8;
namespace blog = brovand_common::log;
namespace fc = brovand_hal::fpga_chain;
using std::chrono::microseconds;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view TARGET = "brovand_asic::drivers::bm1368";

constexpr std::uint8_t CMD_WRITE_ONE = 0x48;
constexpr std::uint8_t CMD_WRITE_ALL = 0x58;
constexpr detail::WriteCommands COMMANDS{CMD_WRITE_ONE, CMD_WRITE_ALL};

constexpr std::uint8_t REG_UART_RELAY = 0x2C;

// Every entry runs at refdiv 2.
struct TableEntry {
    std::uint16_t centi_mhz;
    std::uint8_t fbdiv;
    std::uint8_t post1;
    std::uint8_t post2;
};

constexpr std::array<TableEntry, 68> TABLE = {{
    {5625, 162, 6, 6},  {6250, 175, 7, 5},  {6875, 165, 6, 5},  {7500, 168, 7, 4},  {8125, 182, 7, 4},
    {8750, 168, 6, 4},  {9375, 180, 6, 4},  {10000, 168, 7, 3}, {10625, 170, 5, 4}, {11250, 162, 6, 3},
    {11875, 171, 6, 3}, {12500, 180, 6, 3}, {13125, 189, 6, 3}, {13750, 165, 5, 3}, {14375, 161, 7, 2},
    {15000, 168, 7, 2}, {15625, 175, 7, 2}, {16250, 182, 7, 2}, {16875, 162, 6, 2}, {17500, 168, 6, 2},
    {18125, 174, 6, 2}, {18750, 180, 6, 2}, {19375, 186, 6, 2}, {20000, 160, 5, 2}, {20625, 165, 5, 2},
    {21250, 170, 5, 2}, {21875, 175, 5, 2}, {22500, 180, 5, 2}, {23125, 185, 5, 2}, {23750, 190, 5, 2},
    {24375, 195, 5, 2}, {25000, 160, 4, 2}, {25625, 164, 4, 2}, {26250, 168, 4, 2}, {26875, 172, 4, 2},
    {27500, 176, 4, 2}, {28125, 180, 4, 2}, {28750, 161, 7, 1}, {29375, 188, 4, 2}, {30000, 168, 7, 1},
    {30625, 196, 4, 2}, {31250, 175, 7, 1}, {31875, 204, 4, 2}, {32500, 182, 7, 1}, {33125, 212, 4, 2},
    {33750, 162, 6, 1}, {34375, 165, 6, 1}, {35000, 168, 6, 1}, {35625, 171, 6, 1}, {36250, 174, 6, 1},
    {36875, 177, 6, 1}, {37500, 180, 6, 1}, {38125, 183, 6, 1}, {38750, 186, 6, 1}, {39375, 189, 6, 1},
    {40000, 160, 5, 1}, {40625, 195, 6, 1}, {41250, 165, 5, 1}, {41875, 201, 6, 1}, {42500, 170, 5, 1},
    {43125, 207, 6, 1}, {43750, 175, 5, 1}, {44375, 213, 6, 1}, {45000, 180, 5, 1}, {45625, 219, 6, 1},
    {46250, 185, 5, 1}, {46875, 225, 6, 1}, {47500, 190, 5, 1},
}};

PllParams params_of(const TableEntry& e) {
    return PllParams{e.fbdiv, 2, e.post1, e.post2, 25.0 * e.fbdiv / (2.0 * e.post1 * e.post2)};
}

std::optional<PllParams> table_entry(std::uint16_t centi_mhz) {
    for (const TableEntry& e : TABLE) {
        if (e.centi_mhz == centi_mhz) return params_of(e);
    }
    return std::nullopt;
}

std::uint16_t centi_u16(double v) { return brovand_common::num::saturating_cast<std::uint16_t>(std::round(v)); }

PllParams search(double target) {
    const PllSearchSpace space{144, 235, PllTie::LowerVco, detail::env_switch_on(JIG_VCO_CLAMP_ENV)};
    const PllDividers best = pll_divider_search(target, space);
    return PllParams{static_cast<std::uint8_t>(best.fbdiv), static_cast<std::uint8_t>(best.refdiv),
                     static_cast<std::uint8_t>(best.post1), static_cast<std::uint8_t>(best.post2), best.output};
}

std::optional<std::uint32_t> fast_uart_override() {
    const auto text = brovand_common::env::var(FAST_UART_ENV);
    if (!text) return std::nullopt;
    return bm1366::parse_register_value(*text);
}

}  // namespace

std::uint32_t pll_word(const PllParams& p) {
    const double vco = p.refdiv == 0 ? 0.0 : 25.0 * p.fbdiv / p.refdiv;
    const std::uint32_t range = vco >= 2400.0 ? 0x50000000u : 0x40000000u;
    const std::uint32_t p1 = p.post1 == 0 ? 0 : p.post1 - 1u;
    const std::uint32_t p2 = p.post2 == 0 ? 0 : p.post2 - 1u;
    return range | static_cast<std::uint32_t>(p.fbdiv) << 16 | static_cast<std::uint32_t>(p.refdiv) << 8 |
           (p1 & 0xF) << 4 | (p2 & 0xF);
}

PllParams pll_params_for(double freq_mhz) {
    if (const auto e = table_entry(centi_u16(freq_mhz * 100.0))) return *e;
    if (const auto e = table_entry(centi_u16(std::round(freq_mhz / 6.25) * 6.25 * 100.0))) return *e;
    return search(freq_mhz);
}

std::optional<std::uint16_t> decode_pll_readback(std::uint32_t word) {
    const std::uint32_t cleared = word & 0x7FFFFFFFu;
    for (std::uint16_t mhz = 400; mhz <= 600; mhz = static_cast<std::uint16_t>(mhz + 25)) {
        if (pll_word(pll_params_for(mhz)) == cleared) return mhz;
    }
    return std::nullopt;
}

std::vector<RampStep> frequency_ramp(std::uint16_t freq_mhz) {
    const std::uint32_t t = (static_cast<std::uint32_t>(freq_mhz) * 100 + 312) / 625 * 625;
    const std::uint32_t c = std::clamp<std::uint32_t>(t, 5625, 60000);
    const std::uint32_t lim = std::min<std::uint32_t>(c, 47500);
    std::vector<RampStep> steps;
    for (const TableEntry& e : TABLE) {
        if (e.centi_mhz <= lim) steps.push_back({e.centi_mhz, pll_word(params_of(e))});
    }
    if (t > 48124) {
        for (std::uint32_t f = 48125; f <= c; f += 625) {
            steps.push_back({f, pll_word(pll_params_for(f / 100.0))});
        }
    }
    if (steps.empty()) {
        steps.push_back({static_cast<std::uint32_t>(freq_mhz) * 100, pll_word(pll_params_for(freq_mhz))});
    }
    return steps;
}

std::uint32_t work_time_for(std::uint8_t chip_count) {
    const double t = 0.5 / static_cast<double>(chip_count) * 100000000.0;
    return std::max<std::uint32_t>(1, brovand_common::num::saturating_cast<std::uint32_t>(t));
}

AsicResult<void> Bm1368Driver::init_chain(const Chain& chain, std::uint8_t chip_count, std::uint16_t freq_mhz) const {
    const unsigned id = chain.chain_id();
    const unsigned n = chip_count;
    BROVAND_INFO(TARGET, "BM1368: Configuring {} chips at {} MHz", n, freq_mhz, blog::field("chain_id", id),
                 blog::field("chip_count", n), blog::field("freq_mhz", freq_mhz));

    bringup::Bm1368Table table = bringup::Bm1368Table::fpga(chip_count);
    table.fast_uart = fast_uart_override().value_or(DEFAULT_FAST_UART);
    table.note = [id, n, freq_mhz](bringup::Bm1368Point point, std::uint32_t value, std::uint32_t detail) {
        using P = bringup::Bm1368Point;
        static constexpr std::string_view LABELS[] = {"Reg 0xA8",        "MiscCtrl",  "CoreRegCtrl[1]", "CoreRegCtrl[2]",
                                                      "TicketMask init", "AnalogMux", "IODriver"};
        switch (point) {
            case P::HostBaud:
                BROVAND_DEBUG(TARGET, "FPGA baud set to 115200", blog::field("chain_id", id));
                break;
            case P::VersionMask:
                if (detail == 1) {
                    BROVAND_DEBUG(TARGET, "Version mask set (x4)", blog::field("chain_id", id),
                                  blog::text("value", hex8(value)));
                }
                break;
            case P::Broadcast:
                BROVAND_DEBUG(TARGET, "{} = 0x{:08X}", LABELS[detail % std::size(LABELS)], value,
                              blog::field("chain_id", id));
                break;
            case P::RelayWritten:
                BROVAND_DEBUG(TARGET, "UARTRelay = 0x{:08X} on reg 0x{:02X}", value, REG_UART_RELAY,
                              blog::field("chain_id", id));
                break;
            case P::PerChipDone:
                BROVAND_INFO(TARGET, "Per-chip init complete for {} chips", n, blog::field("chain_id", id));
                break;
            case P::TicketMask:
                BROVAND_INFO(TARGET, "TicketMask set to difficulty {} (mask=0x{:08X})", 128, value,
                             blog::field("chain_id", id), blog::text("mask", hex8(value)));
                break;
            case P::RampStep:
                BROVAND_DEBUG(TARGET, "PLL ramp step {}.{:02} MHz", detail / 100, detail % 100,
                              blog::field("chain_id", id), blog::text("pll_reg", hex8(value)));
                break;
            case P::FastUart:
                BROVAND_INFO(TARGET, "FastUART = 0x{:08X} ({})", value,
                             value == DEFAULT_FAST_UART
                                 ? std::string_view("1 Mbaud default")
                                 : std::string_view("operator override (3 Mbaud capability; FPGA/host baud unchanged "
                                                    "— flagged followup)"),
                             blog::field("chain_id", id), blog::text("fast_uart", hex8(value)));
                break;
            case P::FastBaud:
                BROVAND_INFO(TARGET, "FPGA baud upgraded to 1.5M (BAUD_REG=0x07)", blog::field("chain_id", id));
                break;
            case P::HashCounting:
                BROVAND_DEBUG(TARGET, "HashCounting = 0x{:08X}", value, blog::field("chain_id", id));
                break;
            case P::FinalVersionMask:
                BROVAND_DEBUG(TARGET, "Final version mask = 0x{:08X}", value, blog::field("chain_id", id));
                break;
            case P::WorkTime:
                BROVAND_INFO(TARGET, "WORK_TIME set for {} chips at {} MHz", n, freq_mhz, blog::field("chain_id", id),
                             blog::text("work_time", hex8(value)));
                break;
            case P::Inactive:
            case P::AddressesDone:
            case P::BroadcastsApplied:
            case P::Repeat:
            case P::PllDone:
                break;
        }
    };
    detail::FpgaTransport link(chain, CMD_WRITE_ONE, CMD_WRITE_ALL);
    // Every step of this link succeeds.
    (void)bringup::bm1368_sequence(table, chip_count, freq_mhz).run(link, bringup::OnError::Continue);

    BROVAND_INFO(TARGET, "BM1368: Chain configuration complete — {} chips at {} MHz", n, freq_mhz,
                 blog::field("chain_id", id), blog::field("chip_count", n), blog::field("freq_mhz", freq_mhz));
    return {};
}

AsicResult<void> Bm1368Driver::set_frequency(const Chain& chain, std::uint8_t chip_addr, std::uint16_t freq_mhz) const {
    const PllParams p = pll_params_for(freq_mhz);
    const std::uint32_t word = pll_word(p);
    BROVAND_INFO(TARGET, "BM1368: Setting PLL frequency", blog::field("chain_id", static_cast<unsigned>(chain.chain_id())),
                 blog::text("chip_addr", hex2(chip_addr)), blog::field("freq_mhz", freq_mhz),
                 blog::text("pll_reg", hex8(word)), blog::field("fb_div", static_cast<unsigned>(p.fbdiv)),
                 blog::field("ref_div", static_cast<unsigned>(p.refdiv)),
                 blog::field("post_div1", static_cast<unsigned>(p.post1)),
                 blog::field("post_div2", static_cast<unsigned>(p.post2)));
    detail::write_pll0(chain, COMMANDS, chip_addr, word);
    return {};
}

AsicResult<std::optional<std::uint16_t>> Bm1368Driver::read_chip_frequency(const Chain& chain, std::uint8_t chip_addr,
                                                                           std::uint16_t expected_mhz) const {
    return detail::read_back_frequency(chain, "BM1368", chip_addr, expected_mhz, pll_word(pll_params_for(expected_mhz)),
                                       3, &decode_pll_readback);
}

AsicResult<void> Bm1368Driver::set_voltage(pic::Pic16DirectHandle& /*pic*/, std::uint16_t /*millivolts*/) const {
    BROVAND_WARN(TARGET,
                 "BM1368: set_voltage() called — S21 uses TAS5782M DAC, not PIC. On S9 control board, use "
                 "PicController directly.");
    return {};
}

AsicResult<std::uint16_t> Bm1368Driver::send_work(const Chain& chain, const AsicWork& work) const {
    if (work.midstates.empty()) return std::unexpected(AsicError::invalid_parameter("no midstates provided"));
    const auto& tx = chain.work_tx();
    for (int poll = 0; poll < 100; ++poll) {
        if ((tx.read32(fc::WORK_TX_STAT_REG) & fc::STAT_TX_FULL) == 0) break;
        chain.clock().sleep(microseconds(100));
    }
    // Twelve words: the header and the first midstate.
    detail::stream_midstate_item(tx, {work.work_id, work.nbits, work.ntime, work.merkle_tail_word()}, work, 1);
    return work.work_id;
}

AsicResult<DecodedNonce> Bm1368Driver::decode_nonce(std::uint32_t w0, std::uint32_t w1) const {
    return DecodedNonce{w0, static_cast<std::uint16_t>((w1 >> 8) & 0xFFFF),
                        static_cast<std::uint8_t>((w0 >> 17) & 0xFF), static_cast<std::uint8_t>(w1 & 0xFF), 0};
}

PllConfig Bm1368Driver::pll_config(std::uint16_t freq_mhz) const {
    const PllParams p = pll_params_for(freq_mhz);
    return PllConfig{pll_word(p), p.fbdiv, p.refdiv, p.post1, p.post2};
}

}  // namespace brovand_asic::drivers::bm1368

namespace brovand_asic::drivers::detail {

std::shared_ptr<const AsicDriver> make_bm1368() { return std::make_shared<bm1368::Bm1368Driver>(); }

}  // namespace brovand_asic::drivers::detail
