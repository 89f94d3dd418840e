#include <brovand/modes/serial/bm1370_chain.hpp>

#include <brovand/modes/serial/chain_common.hpp>
#include <brovand/modes/serial/probes.hpp>
#include <brovand/modes/serial/selection.hpp>
#include <brovand_common/log.hpp>

#include <fmt/format.h>

#include <array>
#include <chrono>

namespace brovand::serial_mining {

namespace {
using namespace std::chrono_literals;
using brovand_hal::serial_chain::SerialChainBackend;

struct RegWrite {
    std::uint8_t reg;
    std::uint32_t value;
};
constexpr std::array<RegWrite, 5> PER_CHIP = {
    {{0xA8, 0x000701F0}, {0x18, 0xF000C100}, {0x3C, 0x80008B00}, {0x3C, 0x8000800C}, {0x3C, 0x800082AA}}};

}  // namespace

brovand_common::Result<ChainLink> init_bm1370_chain(const brovand_hal::HwEnv& env, std::string_view device,
                                                    std::uint8_t chip_count, std::uint16_t freq_mhz) {
    BROVAND_INFO(TARGET, "=== BM1370 ASIC INIT (experimental, {} chips, {} MHz target) ===", chip_count, freq_mhz);
    reset_asic_baud(env, device);
    auto opened = SerialChainBackend::open(env, 0, device, 115200);
    if (!opened) {
        return std::unexpected(
            brovand_common::Error(opened.error().to_string()).context("Failed to open serial port at 115200"));
    }
    ChainLink link = std::move(*opened);
    SerialChainBackend& l = *link;
    const auto fail = [](const brovand_hal::HalError& e) {
        return std::unexpected(brovand_common::Error(e.to_string()));
    };
    // Each broadcast write followed by its pause.
    const auto broadcast = [&](std::uint8_t reg, std::uint32_t value, std::chrono::milliseconds pause) {
        auto w = l.write_register_all(reg, value);
        if (w) env.clock->sleep(pause);
        return w;
    };
    (void)l.flush_input();
    env.clock->sleep(50ms);
    l.set_response_len(9);
    for (int k = 0; k < 4; ++k) {
        if (auto w = broadcast(0xA4, 0x9000FFFF, 5ms); !w) return fail(w.error());
    }
    auto before = get_address_probe(env, l);
    if (!before) return fail(before.error());
    if (*before == 0) {
        return brovand_common::fail(fmt::format("No BM1370 ASICs responded to GetAddress on {} before init", device));
    }
    if (auto w = broadcast(0xA8, 0x00070000, 10ms); !w) return fail(w.error());
    if (auto w = broadcast(0x18, 0xF000C100, 10ms); !w) return fail(w.error());
    if (auto w = chain_inactive(l); !w) return fail(w.error());
    env.clock->sleep(10ms);
    const unsigned interval = chip_interval(chip_count);
    for (std::size_t i = 0; i < chip_count; ++i) {
        if (auto w = set_chip_address(l, chip_address(i, interval)); !w) return fail(w.error());
        if (i % 16 == 15) env.clock->sleep(2ms);
    }
    env.clock->sleep(10ms);
    for (const RegWrite& r : {RegWrite{0x3C, 0x80008B00}, RegWrite{0x3C, 0x8000800C}, RegWrite{0x14, 0x000000FF},
                              RegWrite{0x58, 0x00011111}}) {
        if (auto w = broadcast(r.reg, r.value, 10ms); !w) return fail(w.error());
    }
    for (std::size_t i = 0; i < chip_count; ++i) {
        const std::uint8_t addr = chip_address(i, interval);
        for (const RegWrite& r : PER_CHIP) {
            if (auto w = write_register_one(l, addr, r.reg, r.value); !w) return fail(w.error());
        }
        env.clock->sleep(5ms);
    }
    for (const RegWrite& r : {RegWrite{0xB9, 0x00004480}, RegWrite{0x54, 0x00000002}, RegWrite{0xB9, 0x00004480},
                              RegWrite{0x3C, 0x80008DEE}}) {
        if (auto w = broadcast(r.reg, r.value, 10ms); !w) return fail(w.error());
    }
    const Bm1368Pll pll = bm1370_pll_for_mhz(freq_mhz);
    if (auto w = broadcast(0x08, pll.word, 100ms); !w) return fail(w.error());
    if (auto w = broadcast(0x10, 0x00001EB5, 10ms); !w) return fail(w.error());
    if (auto w = broadcast(0xA4, 0x9000FFFF, 10ms); !w) return fail(w.error());
    auto after = get_address_probe(env, l);
    if (!after) return fail(after.error());
    if (*after == 0) {
        return brovand_common::fail(
            fmt::format("BM1370 init completed but no ASICs responded to post-init GetAddress on {}", device));
    }
    BROVAND_INFO(TARGET, "=== BM1370 INIT COMPLETE — {} chips at {} MHz, 115200 baud ===", chip_count, pll.actual_mhz);
    (void)l.flush_input();
    env.clock->sleep(50ms);
    (void)l.flush_input();
    return link;
}

}  // namespace brovand::serial_mining
