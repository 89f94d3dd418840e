#include <brovand/modes/serial/bm1368_chain.hpp>

#include <brovand/modes/serial/chain_common.hpp>
#include <brovand/modes/serial/events.hpp>
#include <brovand/modes/serial/probes.hpp>
#include <brovand/modes/serial/selection.hpp>
#include <brovand_asic/bringup.hpp>
#include <brovand_asic/drivers/pll_search.hpp>
#include <brovand_common/log.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <chrono>
#include <cmath>

namespace brovand::serial_mining {

namespace {
using namespace std::chrono_literals;
using brovand_hal::serial_chain::SerialChainBackend;

// What the cold path's log lines name.
constexpr std::uint32_t ANALOG_MUX = 0x00000003;
constexpr std::uint32_t REG_A8 = 0x00070000;

}  // namespace

namespace {

using brovand_asic::drivers::PllSearchSpace;
using brovand_asic::drivers::PllTie;

Bm1368Pll pll_search(std::uint16_t freq_mhz, const PllSearchSpace& space) {
    const auto best = brovand_asic::drivers::pll_divider_search(freq_mhz, space);
    const double rounded = std::clamp(std::round(best.output), 0.0, 65535.0);
    return {brovand_asic::drivers::pll0_word(best), static_cast<std::uint16_t>(rounded)};
}

}  // namespace

Bm1368Pll bm1368_pll_for_mhz(std::uint16_t freq_mhz) { return pll_search(freq_mhz, {144, 235, PllTie::FirstFound, false}); }
Bm1368Pll bm1370_pll_for_mhz(std::uint16_t freq_mhz) { return pll_search(freq_mhz, {160, 239, PllTie::LowerVco, false}); }

Bm1368Pll bm1366_pll_for_mhz(std::uint16_t freq_mhz) { return pll_search(freq_mhz, {144, 235, PllTie::LowerVco, false}); }

std::uint16_t bm1368_target_mhz(std::uint16_t freq_mhz) {
    return static_cast<std::uint16_t>(std::clamp<unsigned>(freq_mhz, 50, 800));
}

brovand_common::Result<ChainLink> init_bm1368_chain(const brovand_hal::HwEnv& env, std::string_view device,
                                                    std::uint8_t chip_count, std::uint16_t freq_mhz,
                                                    const brovand_hal::StopCheck& stop) {
    BROVAND_INFO(TARGET, "=== BM1368 ASIC INIT ({} chips, {} MHz target) ===", chip_count, freq_mhz);
    reset_asic_baud(env, device, stop);
    auto opened = open_bringup_link(env, device, stop, OpenNotice::Announce);
    if (!opened) return std::unexpected(std::move(opened.error()));
    ChainLink link = std::move(*opened);
    const brovand_hal::serial_chain::StopCheckScope gate(*link, stop);
    (void)link->flush_input();
    env.clock->sleep(50ms);

    namespace bu = brovand_asic::bringup;
    using P = bu::Bm1368Point;
    // Kept as a byte: a single chip has interval 0 (address 0 all the same).
    const auto interval = static_cast<std::uint8_t>(chip_interval(chip_count));
    const std::uint16_t target = bm1368_target_mhz(freq_mhz);
    bu::Bm1368Table table = bu::Bm1368Table::uart_cold();
    // The counts are only logged: even none answering goes on.
    table.pre_init_count = [](std::size_t answered) {
        BROVAND_INFO(TARGET, "PRE-INIT PROBE: {} chip responses (before register writes)", answered);
        return std::optional<std::string>();
    };
    table.post_broadcast_count = [chip_count](std::size_t answered) {
        BROVAND_INFO(TARGET, "POST-BROADCAST PROBE: {} responses (after 4a-4g)", answered);
        BROVAND_INFO(TARGET, "Step 5: Per-chip init loop ({} chips)", chip_count);
        return std::optional<std::string>();
    };
    table.post_per_chip_count = [target](std::size_t answered) {
        BROVAND_INFO(TARGET, "POST-PERCHIP PROBE: {} responses (after step 5-6)", answered);
        BROVAND_INFO(TARGET, "Step 7: PLL ramp to {} MHz (at 115200)", target);
        return std::optional<std::string>();
    };
    table.last_count = [](std::size_t answered) {
        BROVAND_INFO(TARGET, "Post-init probe: {} chip responses at 115200", answered);
        return std::optional<std::string>();
    };
    table.note = [chip_count, interval, target](P point, std::uint32_t value, std::uint32_t detail) {
        static constexpr std::string_view REPEATS[] = {"Step 4b: MiscCtrl",  "Step 4c: CoreReg[1]",
                                                       "Step 4d: CoreReg[2]", "Step 4e: TicketMask init",
                                                       "Step 4f: AnalogMux",  "Step 4g: IODriver"};
        switch (point) {
            case P::VersionMask:
                BROVAND_INFO(TARGET, "Step 1: Version mask write {}/4", detail);
                if (detail == 4) BROVAND_INFO(TARGET, "Step 2: Chain Inactive x3");
                break;
            case P::Inactive:
                BROVAND_DEBUG(TARGET, "BM1368 chain inactive {}/3", detail);
                if (detail == 3) BROVAND_INFO(TARGET, "Step 3: Assigning addresses to {} chips", chip_count);
                break;
            case P::AddressesDone:
                BROVAND_INFO(TARGET, "Enumeration: {} chips addressed (interval={})", chip_count, interval);
                break;
            case P::BroadcastsApplied:
                BROVAND_INFO(TARGET, "Step 4: Fixture broadcast registers applied");
                BROVAND_INFO(TARGET, "Step 4a: AnalogMux = 0x{:08X}", ANALOG_MUX);
                BROVAND_INFO(TARGET, "Step 4b: REG_A8 = 0x{:08X}", REG_A8);
                break;
            case P::Repeat:
                BROVAND_INFO(TARGET, "{} = 0x{:08X}", REPEATS[detail % std::size(REPEATS)], value);
                break;
            case P::TicketMask:
                BROVAND_INFO(TARGET, "Step 6: TicketMask = 0x{:08X}", value);
                break;
            case P::PerChipDone:
                BROVAND_INFO(TARGET, "Step 5: Per-chip init complete");
                break;
            case P::RampStep:
                BROVAND_DEBUG(TARGET, "PLL ramp: {} MHz (0x{:08X})", detail, value);
                break;
            case P::PllDone:
                BROVAND_INFO(TARGET, "Step 7: PLL final = {} MHz (0x{:08X})", detail, value);
                break;
            case P::HashCounting:
                BROVAND_INFO(TARGET, "Step 8: HashCounting = 0x{:08X} (108 chips)", value);
                break;
            case P::FinalVersionMask:
                BROVAND_INFO(TARGET, "Step 9: Final version mask = 0x{:08X}", value);
                BROVAND_INFO(TARGET, "Step 10: SKIPPING baud upgrade — mining at 115200 (cold boot compatible)");
                break;
            case P::HostBaud:
            case P::Broadcast:
            case P::RelayWritten:
            case P::FastUart:
            case P::FastBaud:
            case P::WorkTime:
                break;
        }
    };
    UartTransport uart(env, *link);
    if (auto done = bu::bm1368_sequence(table, chip_count, freq_mhz).run(uart, bu::OnError::Stop); !done) {
        return std::unexpected(std::move(done.error()));
    }
    const Bm1368Pll final_pll = bm1368_pll_for_mhz(target);
    BROVAND_INFO(TARGET, "=== BM1368 INIT COMPLETE — {} chips at {} MHz, 115200 baud (cold boot) ===", chip_count,
                 final_pll.actual_mhz);
    (void)link->flush_input();
    env.clock->sleep(50ms);
    (void)link->flush_input();
    BROVAND_INFO(TARGET, "Serial RX flushed after init");
    return link;
}

brovand_common::Status warm_init_bm1368_chain(const brovand_hal::HwEnv& env, SerialChainBackend& link,
                                              std::uint8_t chip_count, const brovand_hal::StopCheck& stop) {
    namespace bu = brovand_asic::bringup;
    const brovand_hal::serial_chain::StopCheckScope gate(link, stop);
    events::bm1368_warm_init_started();
    bu::Bm1368Table table = bu::Bm1368Table::uart_warm();
    table.note = [chip_count](bu::Bm1368Point point, std::uint32_t, std::uint32_t) {
        if (point == bu::Bm1368Point::AddressesDone) events::bm1368_warm_init_readdressed(chip_count);
        if (point == bu::Bm1368Point::PerChipDone) events::bm1368_warm_init_per_chip_complete();
    };
    UartTransport uart(env, link);
    // Failed steps are dropped: only a stop ends the sequence early.
    if (auto done = bu::bm1368_sequence(table, chip_count, 0).run(uart, bu::OnError::Continue); !done) return done;
    (void)link.flush_input();
    env.clock->sleep(50ms);
    (void)link.flush_input();
    events::bm1368_warm_init_complete(chip_count);
    return {};
}

}  // namespace brovand::serial_mining
