#include <brovand/modes/serial/bm1368_chain.hpp>

#include <brovand/modes/serial/chain_common.hpp>
#include <brovand/modes/serial/events.hpp>
#include <brovand/modes/serial/probes.hpp>
#include <brovand/modes/serial/selection.hpp>
#include <brovand_common/log.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>

namespace brovand::serial_mining {

namespace {
using namespace std::chrono_literals;
using brovand_hal::serial_chain::SerialChainBackend;

constexpr std::uint32_t VERSION_MASK = 0x9000FFFF;
constexpr std::uint32_t ANALOG_MUX = 0x00000003;
constexpr std::uint32_t REG_A8 = 0x00070000;
constexpr std::uint32_t REG_A8_CHIP = 0x000701F0;
constexpr std::uint32_t MISC_CTRL = 0xFF0FC100;
constexpr std::uint32_t MISC_CTRL_CHIP = 0xF000C100;
constexpr std::uint32_t CORE_1 = 0x80008B00;
constexpr std::uint32_t CORE_2 = 0x80008018;
constexpr std::uint32_t CORE_3 = 0x800082AA;
constexpr std::uint32_t TICKET_MASK = 0x0000007F;
constexpr std::uint32_t IO_DRIVER = 0x02111111;
constexpr std::uint32_t HASH_COUNTING = 0x000015A4;

brovand_common::Error transport(const brovand_hal::HalError& e) { return brovand_common::Error(e.to_string()); }

struct RegWrite {
    std::uint8_t reg;
    std::uint32_t value;
};
// The five writes each chip gets, cold and warm.
constexpr std::array<RegWrite, 5> PER_CHIP = {
    {{0xA8, REG_A8_CHIP}, {0x18, MISC_CTRL_CHIP}, {0x3C, CORE_1}, {0x3C, CORE_2}, {0x3C, CORE_3}}};

brovand_hal::HalResult<void> per_chip(SerialChainBackend& link, std::uint8_t addr) {
    for (const RegWrite& w : PER_CHIP) {
        if (auto sent = write_register_one(link, addr, w.reg, w.value); !sent) return sent;
    }
    return {};
}

}  // namespace

namespace {

// refdiv 1..2, postdiv1 1..7, postdiv2 1..postdiv1, fbdiv in range: the
// candidate nearest the target; on a tie the first found, or with
// `lowest_vco` the one with the lower VCO.
Bm1368Pll pll_search(std::uint16_t freq_mhz, unsigned fb_min, unsigned fb_max, bool lowest_vco) {
    const double target = freq_mhz;
    double best_distance = std::numeric_limits<double>::max();
    double best_vco = std::numeric_limits<double>::max();
    unsigned best_fb = 0, best_ref = 1, best_p1 = 1, best_p2 = 1;
    double best_freq = 0.0;
    for (unsigned ref = 1; ref <= 2; ++ref) {
        for (unsigned p1 = 1; p1 <= 7; ++p1) {
            for (unsigned p2 = 1; p2 <= p1; ++p2) {
                for (unsigned fb = fb_min; fb <= fb_max; ++fb) {
                    const double freq = (25.0 * fb) / static_cast<double>(ref * p1 * p2);
                    const double vco = 25.0 * fb / ref;
                    const double d = std::abs(freq - target);
                    if (d < best_distance || (lowest_vco && d == best_distance && vco < best_vco)) {
                        best_distance = d;
                        best_vco = vco;
                        best_fb = fb;
                        best_ref = ref;
                        best_p1 = p1;
                        best_p2 = p2;
                        best_freq = freq;
                    }
                }
            }
        }
    }
    const bool high_vco = 25.0 * best_fb / best_ref >= 2400.0;
    const std::uint32_t word = (high_vco ? 0x50U : 0x40U) << 24 | best_fb << 16 | best_ref << 8 | (best_p1 - 1) << 4 |
                               (best_p2 - 1);
    const double rounded = std::clamp(std::round(best_freq), 0.0, 65535.0);
    return {word, static_cast<std::uint16_t>(rounded)};
}

}  // namespace

Bm1368Pll bm1368_pll_for_mhz(std::uint16_t freq_mhz) { return pll_search(freq_mhz, 144, 235, false); }
Bm1368Pll bm1370_pll_for_mhz(std::uint16_t freq_mhz) { return pll_search(freq_mhz, 160, 239, true); }

Bm1368Pll bm1366_pll_for_mhz(std::uint16_t freq_mhz) { return pll_search(freq_mhz, 144, 235, true); }

brovand_common::Result<ChainLink> init_bm1368_chain(const brovand_hal::HwEnv& env, std::string_view device,
                                                    std::uint8_t chip_count, std::uint16_t freq_mhz) {
    BROVAND_INFO(TARGET, "=== BM1368 ASIC INIT ({} chips, {} MHz target) ===", chip_count, freq_mhz);
    reset_asic_baud(env, device);
    BROVAND_INFO(TARGET, "Opening {} at 115200 baud for init", device);
    auto opened = SerialChainBackend::open(env, 0, device, 115200);
    if (!opened) return std::unexpected(transport(opened.error()).context("Failed to open serial port at 115200"));
    ChainLink link = std::move(*opened);
    const auto fail = [](const brovand_hal::HalError& e) { return std::unexpected(transport(e)); };
    const auto broadcast = [&link](std::uint8_t reg, std::uint32_t value) { return link->write_register_all(reg, value); };
    const auto probe = [&]() { return get_address_probe(env, *link); };

    (void)link->flush_input();
    env.clock->sleep(50ms);
    for (int k = 1; k <= 4; ++k) {
        if (auto w = broadcast(0xA4, VERSION_MASK); !w) return fail(w.error());
        env.clock->sleep(5ms);
        BROVAND_INFO(TARGET, "Step 1: Version mask write {}/4", k);
    }
    BROVAND_INFO(TARGET, "Step 2: Chain Inactive x3");
    for (int k = 1; k <= 3; ++k) {
        if (auto w = chain_inactive(*link); !w) return fail(w.error());
        env.clock->sleep(10ms);
        BROVAND_DEBUG(TARGET, "BM1368 chain inactive {}/3", k);
    }
    BROVAND_INFO(TARGET, "Step 3: Assigning addresses to {} chips", chip_count);
    // Kept as a byte: a single chip has interval 0 (address 0 all the same).
    const auto interval = static_cast<std::uint8_t>(chip_interval(chip_count));
    for (std::size_t i = 0; i < chip_count; ++i) {
        if (auto w = set_chip_address(*link, chip_address(i, interval)); !w) return fail(w.error());
        if (i % 16 == 15) env.clock->sleep(2ms);
    }
    env.clock->sleep(10ms);
    BROVAND_INFO(TARGET, "Enumeration: {} chips addressed (interval={})", chip_count, interval);

    auto pre = probe();
    if (!pre) return fail(pre.error());
    BROVAND_INFO(TARGET, "PRE-INIT PROBE: {} chip responses (before register writes)", *pre);

    for (const auto& [reg, value] : {std::pair<std::uint8_t, std::uint32_t>{0x54, ANALOG_MUX},
                                     {0xA8, REG_A8},
                                     {0x18, MISC_CTRL},
                                     {0x3C, CORE_1},
                                     {0x3C, CORE_2},
                                     {0x14, TICKET_MASK},
                                     {0x58, IO_DRIVER}}) {
        if (auto w = broadcast(reg, value); !w) return fail(w.error());
    }
    if (auto w = write_register_one(*link, 0x00, 0x2C, 0x007C0003); !w) return fail(w.error());
    env.clock->sleep(10ms);
    BROVAND_INFO(TARGET, "Step 4: Fixture broadcast registers applied");
    BROVAND_INFO(TARGET, "Step 4a: AnalogMux = 0x{:08X}", ANALOG_MUX);
    BROVAND_INFO(TARGET, "Step 4b: REG_A8 = 0x{:08X}", REG_A8);
    if (auto w = broadcast(0x18, MISC_CTRL); !w) return fail(w.error());
    env.clock->sleep(10ms);
    BROVAND_INFO(TARGET, "Step 4b: MiscCtrl = 0x{:08X}", MISC_CTRL);
    if (auto w = broadcast(0x3C, CORE_1); !w) return fail(w.error());
    BROVAND_INFO(TARGET, "Step 4c: CoreReg[1] = 0x{:08X}", CORE_1);
    if (auto w = broadcast(0x3C, CORE_2); !w) return fail(w.error());
    BROVAND_INFO(TARGET, "Step 4d: CoreReg[2] = 0x{:08X}", CORE_2);
    if (auto w = broadcast(0x14, TICKET_MASK); !w) return fail(w.error());
    BROVAND_INFO(TARGET, "Step 4e: TicketMask init = 0x{:08X}", TICKET_MASK);
    if (auto w = broadcast(0x54, ANALOG_MUX); !w) return fail(w.error());
    BROVAND_INFO(TARGET, "Step 4f: AnalogMux = 0x{:08X}", ANALOG_MUX);
    if (auto w = broadcast(0x58, IO_DRIVER); !w) return fail(w.error());
    BROVAND_INFO(TARGET, "Step 4g: IODriver = 0x{:08X}", IO_DRIVER);
    env.clock->sleep(10ms);
    auto post_broadcast = probe();
    if (!post_broadcast) return fail(post_broadcast.error());
    BROVAND_INFO(TARGET, "POST-BROADCAST PROBE: {} responses (after 4a-4g)", *post_broadcast);

    BROVAND_INFO(TARGET, "Step 5: Per-chip init loop ({} chips)", chip_count);
    for (std::size_t i = 0; i < chip_count; ++i) {
        if (auto w = per_chip(*link, chip_address(i, interval)); !w) return fail(w.error());
        env.clock->sleep(20ms);
    }
    env.clock->sleep(50ms);
    BROVAND_INFO(TARGET, "Step 5: Per-chip init complete");
    if (auto w = broadcast(0x14, TICKET_MASK); !w) return fail(w.error());
    BROVAND_INFO(TARGET, "Step 6: TicketMask = 0x{:08X}", TICKET_MASK);
    auto post_chip = probe();
    if (!post_chip) return fail(post_chip.error());
    BROVAND_INFO(TARGET, "POST-PERCHIP PROBE: {} responses (after step 5-6)", *post_chip);

    const auto target = static_cast<std::uint16_t>(std::clamp<unsigned>(freq_mhz, 50, 800));
    BROVAND_INFO(TARGET, "Step 7: PLL ramp to {} MHz (at 115200)", target);
    if (target >= 201) {
        for (unsigned f = 200; f < target; f += 25) {
            const Bm1368Pll step = bm1368_pll_for_mhz(static_cast<std::uint16_t>(f));
            if (auto w = broadcast(0x08, step.word); !w) return fail(w.error());
            env.clock->sleep(100ms);
            BROVAND_DEBUG(TARGET, "PLL ramp: {} MHz (0x{:08X})", step.actual_mhz, step.word);
        }
    }
    const Bm1368Pll final_pll = bm1368_pll_for_mhz(target);
    if (auto w = broadcast(0x08, final_pll.word); !w) return fail(w.error());
    env.clock->sleep(100ms);
    BROVAND_INFO(TARGET, "Step 7: PLL final = {} MHz (0x{:08X})", final_pll.actual_mhz, final_pll.word);
    if (auto w = broadcast(0x10, HASH_COUNTING); !w) return fail(w.error());
    env.clock->sleep(10ms);
    BROVAND_INFO(TARGET, "Step 8: HashCounting = 0x{:08X} (108 chips)", HASH_COUNTING);
    if (auto w = broadcast(0xA4, VERSION_MASK); !w) return fail(w.error());
    env.clock->sleep(10ms);
    BROVAND_INFO(TARGET, "Step 9: Final version mask = 0x{:08X}", VERSION_MASK);
    BROVAND_INFO(TARGET, "Step 10: SKIPPING baud upgrade — mining at 115200 (cold boot compatible)");
    auto post_init = probe();
    if (!post_init) return fail(post_init.error());
    BROVAND_INFO(TARGET, "Post-init probe: {} chip responses at 115200", *post_init);
    BROVAND_INFO(TARGET, "=== BM1368 INIT COMPLETE — {} chips at {} MHz, 115200 baud (cold boot) ===", chip_count,
                 final_pll.actual_mhz);
    (void)link->flush_input();
    env.clock->sleep(50ms);
    (void)link->flush_input();
    BROVAND_INFO(TARGET, "Serial RX flushed after init");
    return link;
}

void warm_init_bm1368_chain(const brovand_hal::HwEnv& env, SerialChainBackend& link, std::uint8_t chip_count) {
    events::bm1368_warm_init_started();
    (void)chain_inactive(link);
    env.clock->sleep(50ms);
    const unsigned interval = chip_interval(chip_count);
    for (std::size_t i = 0; i < chip_count; ++i) (void)set_chip_address(link, chip_address(i, interval));
    env.clock->sleep(10ms);
    events::bm1368_warm_init_readdressed(chip_count);
    for (const auto& [reg, value] : {std::pair<std::uint8_t, std::uint32_t>{0xA8, REG_A8},
                                     {0x18, MISC_CTRL},
                                     {0x3C, CORE_1},
                                     {0x3C, CORE_2},
                                     {0x14, TICKET_MASK},
                                     {0x54, ANALOG_MUX},
                                     {0x58, IO_DRIVER}}) {
        (void)link.write_register_all(reg, value);
    }
    env.clock->sleep(10ms);
    for (std::size_t i = 0; i < chip_count; ++i) {
        const std::uint8_t addr = chip_address(i, interval);
        for (const RegWrite& w : PER_CHIP) (void)write_register_one(link, addr, w.reg, w.value);
        env.clock->sleep(20ms);
    }
    env.clock->sleep(50ms);
    events::bm1368_warm_init_per_chip_complete();
    (void)link.write_register_all(0x14, TICKET_MASK);
    (void)link.write_register_all(0x10, HASH_COUNTING);
    (void)link.write_register_all(0xA4, VERSION_MASK);
    (void)link.flush_input();
    env.clock->sleep(50ms);
    (void)link.flush_input();
    events::bm1368_warm_init_complete(chip_count);
}

}  // namespace brovand::serial_mining
