#include <brovand/modes/serial/bm1366_chain.hpp>

#include <brovand/board/experimental.hpp>
#include <brovand/modes/serial/bm1398_chain.hpp>
#include <brovand/modes/serial/chain_common.hpp>
#include <brovand/modes/serial/events.hpp>
#include <brovand/modes/serial/probes.hpp>
#include <brovand/modes/serial/selection.hpp>
#include <brovand_common/log.hpp>

#include <fmt/format.h>

#include <array>
#include <chrono>

namespace brovand::serial_mining {

namespace {
namespace blog = brovand_common::log;
using namespace std::chrono_literals;
using brovand_hal::serial_chain::SerialChainBackend;

constexpr std::uint32_t VERSION_MASK = 0x9000FFFF;

struct RegWrite {
    std::uint8_t reg;
    std::uint32_t value;
};
// Broadcast after addressing, each followed by 5 ms.
constexpr std::array<RegWrite, 5> CORE_SETUP = {
    {{0x3C, 0x80008540}, {0x3C, 0x80008020}, {0x14, 0x000000FF}, {0x54, 0x00000003}, {0x58, 0x02111111}}};
// What every chip gets, back to back.
constexpr std::array<RegWrite, 5> PER_CHIP = {
    {{0xA8, 0x000701F0}, {0x18, 0xF000C100}, {0x3C, 0x80008540}, {0x3C, 0x80008020}, {0x3C, 0x800082AA}}};

brovand_common::Error transport(const brovand_hal::HalError& e) { return brovand_common::Error(e.to_string()); }

// 51 09 00 reg value.
brovand_hal::HalResult<void> write_all(SerialChainBackend& link, std::uint8_t reg, std::uint32_t value) {
    return link.send_command(register_payload(0x51, 0x00, reg, value));
}

}  // namespace

brovand_common::Result<ChainLink> init_bm1366_chain(const brovand_hal::HwEnv& env, std::string_view device,
                                                    std::uint8_t chip_count, std::uint16_t freq_mhz) {
    const brovand::experimental::ExperimentalConfig lab = brovand::experimental::load(env.root);
    const std::uint8_t rambo_max = lab.rambo_mode_max_bad_responses;
    BROVAND_INFO(TARGET, "=== BM1366 ASIC INIT (experimental, {} chips, {} MHz target, rambo_max={}) ===", chip_count,
                 freq_mhz, rambo_max);
    reset_asic_baud(env, device);
    auto opened = SerialChainBackend::open(env, 0, device, 115200);
    if (!opened) return std::unexpected(transport(opened.error()).context("Failed to open serial port at 115200"));
    // Every early return drops the link, which closes the port.
    ChainLink link = std::move(*opened);
    SerialChainBackend& l = *link;
    const auto fail = [](const brovand_hal::HalError& e) { return std::unexpected(transport(e)); };
    const auto broadcast = [&](std::uint8_t reg, std::uint32_t value, std::chrono::milliseconds pause) {
        auto w = write_all(l, reg, value);
        if (w) env.clock->sleep(pause);
        return w;
    };

    (void)l.flush_input();
    env.clock->sleep(50ms);
    l.set_response_len(9);
    for (int k = 0; k < 3; ++k) {
        if (auto w = broadcast(0xA4, VERSION_MASK, 5ms); !w) return fail(w.error());
    }
    auto first = get_address_probe(env, l);
    if (!first) return fail(first.error());
    const std::size_t answered = *first;
    const std::size_t min_required = bm1366_min_required(chip_count, rambo_max);
    if (answered < min_required) {
        return brovand_common::fail(fmt::format(
            "Only {} of {} BM1366 ASICs responded to GetAddress on {} (rambo_max={} → min_required={}); chain looks "
            "dead",
            answered, chip_count, device, rambo_max, min_required));
    }
    if (answered < chip_count) {
        BROVAND_WARN(TARGET, "BM1366 partial chain enumeration — proceeding under rambo_mode tolerance",
                     blog::field("got", answered), blog::field("expected", chip_count),
                     blog::field("rambo_max", rambo_max));
    }

    if (auto w = broadcast(0xA8, 0x00070000, 5ms); !w) return fail(w.error());
    if (auto w = broadcast(0x18, 0xFF0FC100, 5ms); !w) return fail(w.error());
    if (auto w = chain_inactive(l); !w) return fail(w.error());
    env.clock->sleep(10ms);
    // Missing chips are addressed and configured like present ones: the
    // configured count drives both loops.
    const unsigned interval = chip_interval(chip_count);
    for (std::size_t i = 0; i < chip_count; ++i) {
        if (auto w = set_chip_address(l, chip_address(i, interval)); !w) return fail(w.error());
        if (i % 16 == 15) env.clock->sleep(2ms);
    }
    env.clock->sleep(10ms);
    for (const RegWrite& r : CORE_SETUP) {
        if (auto w = broadcast(r.reg, r.value, 5ms); !w) return fail(w.error());
    }
    if (auto w = write_register_one(l, 0x00, 0x2C, 0x007C0003); !w) return fail(w.error());
    env.clock->sleep(5ms);
    for (std::size_t i = 0; i < chip_count; ++i) {
        const std::uint8_t addr = chip_address(i, interval);
        for (const RegWrite& r : PER_CHIP) {
            if (auto w = write_register_one(l, addr, r.reg, r.value); !w) return fail(w.error());
        }
        env.clock->sleep(5ms);
    }
    env.clock->sleep(50ms);

    const Bm1368Pll pll = bm1366_pll_for_mhz(freq_mhz);
    if (auto w = broadcast(0x08, pll.word, 100ms); !w) return fail(w.error());
    if (auto w = broadcast(0x10, chip_count > 99 ? 0x0000151C : 0x0000115A, 10ms); !w) return fail(w.error());
    if (auto w = broadcast(0xA4, VERSION_MASK, 10ms); !w) return fail(w.error());
    auto after = get_address_probe(env, l);
    if (!after) return fail(after.error());
    if (*after == 0) {
        return brovand_common::fail(
            fmt::format("BM1366 init completed but no ASICs responded to post-init GetAddress on {}", device));
    }
    BROVAND_INFO(TARGET, "=== BM1366 INIT COMPLETE — {} chips at {} MHz, 115200 baud ===", chip_count, pll.actual_mhz);
    (void)l.flush_input();
    env.clock->sleep(50ms);
    (void)l.flush_input();
    return link;
}

brovand_common::Result<ChainLink> bm1366_port_search(const brovand_hal::HwEnv& env, std::string_view configured,
                                                     std::uint8_t chip_count, std::uint16_t freq_mhz) {
    for (const std::string& port : candidate_ports(configured)) {
        BROVAND_INFO(TARGET, "Phase 2: BM1366 ASIC init on {}", port);
        auto attempt = init_bm1366_chain(env, port, chip_count, freq_mhz);
        if (!attempt) {
            BROVAND_WARN(TARGET, "BM1366 init/GetAddress failed on port — trying next",
                         blog::display("error", attempt.error().display_chain()), blog::text("port", port));
            continue;
        }
        events::bm1366_init_success(port);
        return std::move(*attempt);
    }
    return brovand_common::fail("BM1366 init failed on all serial ports");
}

}  // namespace brovand::serial_mining
