#include <brovand/modes/s19j_hybrid/glitch.hpp>

#include <array>
#include <chrono>

#include <fmt/format.h>

#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_hal/fan.hpp>

namespace blog = brovand_common::log;
namespace fc = brovand_hal::fpga_chain;
namespace gm = brovand_hal::glitch_monitor;

namespace brovand::s19j_hybrid_mining {

namespace {

constexpr std::array<std::uint32_t, 12> SCHEDULE_US = {0,    100,   250,   500,   1000,   2000,
                                                       5000, 10000, 20000, 50000, 100000, 300000};
constexpr std::array<std::uint32_t, 4> TIMELINE_WORDS = {gm::GLITCH_STATUS_28, gm::GLITCH_STATUS_2C,
                                                         gm::RELAY_MIRROR_CHAIN2, gm::RELAY_MIRROR_CHAIN3};

using brovand_common::hex8;
std::string word_text(const std::optional<std::uint32_t>& w) { return w ? hex8(*w) : std::string("n/a"); }

struct TimelineSample {
    std::array<std::uint32_t, 7> regs{};
    std::array<std::optional<std::uint32_t>, 4> words{};
    friend bool operator==(const TimelineSample&, const TimelineSample&) = default;
};

}  // namespace

std::optional<std::uint8_t> find_glitch_monitor_uio(const brovand_common::fs::Root& root) {
    std::optional<std::uint8_t> found;
    for (const auto& entry : brovand_hal::fan::scan_uio(root)) {
        const bool named = entry.name.find("glitch-monitor") != std::string::npos ||
                           entry.name.find("glitch_monitor") != std::string::npos;
        if (named && (!found || entry.number < *found)) found = entry.number;
    }
    return found;
}

std::optional<gm::BraiinsGlitchMonitor> open_glitch_monitor(const brovand_hal::HwEnv& env) {
    const std::uint8_t index = find_glitch_monitor_uio(env.root).value_or(GLITCH_MONITOR_UIO_FALLBACK);
    auto opened = gm::BraiinsGlitchMonitor::open(env, index);
    if (!opened) return std::nullopt;
    return std::move(*opened);
}

void dump_glitch_window(const brovand_hal::HwEnv& env, std::string_view phase) {
    const auto monitor = open_glitch_monitor(env);
    if (!monitor) {
        BROVAND_WARN(TARGET, "am2_glitch_window_unavailable (Braiins-am2 glitch monitor not present — stock hw)",
                     blog::text("phase", phase));
        return;
    }
    for (std::uint32_t offset = 0; offset <= 0x3C; offset += 4) {
        BROVAND_INFO(TARGET, "am2_glitch_window", blog::text("phase", phase),
                     blog::display("offset", fmt::format("0x{:02X}", offset)),
                     blog::display("value", hex8(monitor->read_word(offset).value_or(0))));
    }
}

void sample_glitch_monitor(const brovand_hal::HwEnv& env, const HybridFpgaChain& chain, std::string_view phase) {
    const auto monitor = open_glitch_monitor(env);
    const fc::ChainBlocks& b = chain.blocks();
    const auto start = env.clock->now();
    std::optional<TimelineSample> previous;
    std::uint32_t logged = 0;
    for (std::size_t idx = 0; idx < SCHEDULE_US.size(); ++idx) {
        // Absolute points from one start: a slow read never shifts the rest.
        const auto due = start + std::chrono::microseconds(SCHEDULE_US[idx]);
        if (SCHEDULE_US[idx] > 0) {
            const auto now = env.clock->now();
            if (now < due) env.clock->sleep(due - now);
        }
        TimelineSample s;
        s.regs = {b.common().read32(fc::AM2_CTRL),         b.common().read32(fc::BAUD_REG),
                  b.work_tx().read32(fc::WORK_TX_CTRL_REG), b.work_tx().read32(fc::WORK_TX_IRQ_THR),
                  b.work_tx().read32(fc::WORK_TX_STAT_REG), b.work_tx().read32(fc::WORK_TX_LAST_ID),
                  b.work_rx().read32(fc::WORK_RX_STAT_REG)};
        if (monitor) {
            for (std::size_t w = 0; w < TIMELINE_WORDS.size(); ++w) {
                if (auto v = monitor->read_word(TIMELINE_WORDS[w])) s.words[w] = *v;
            }
        }
        if (previous && *previous == s) continue;
        const auto elapsed_us = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(env.clock->now() - start).count());
        const std::uint32_t tx_stat = s.regs[4];
        BROVAND_INFO(TARGET, "am2_dispatch_timeline", blog::text("phase", phase), blog::field("elapsed_us", elapsed_us),
                     blog::field("sample_idx", idx), blog::display("ctrl", hex8(s.regs[0])),
                     blog::display("baud", hex8(s.regs[1])), blog::display("tx_ctrl", hex8(s.regs[2])),
                     blog::display("tx_thr", hex8(s.regs[3])), blog::display("tx_stat", hex8(tx_stat)),
                     blog::display("tx_last", hex8(s.regs[5])), blog::display("rx_stat", hex8(s.regs[6])),
                     blog::field("tx_irq", (tx_stat & 0x10) != 0), blog::field("tx_full", (tx_stat & 0x08) != 0),
                     blog::field("rx_empty", (s.regs[6] & 0x01) != 0), blog::text("glitch_28", word_text(s.words[0])),
                     blog::text("glitch_2c", word_text(s.words[1])), blog::text("relay_30", word_text(s.words[2])),
                     blog::text("relay_34", word_text(s.words[3])));
        ++logged;
        previous = s;
    }
    BROVAND_INFO(TARGET, "am2_dispatch_timeline_end", blog::text("phase", phase),
                 blog::field("samples_logged", logged));
}

}  // namespace brovand::s19j_hybrid_mining
