#include <brovand/modes/serial/bm1398_chain.hpp>

#include <brovand/modes/serial/events.hpp>
#include <brovand/modes/serial/selection.hpp>
#include <brovand_common/log.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>

namespace brovand::serial_mining {

namespace {
using namespace std::chrono_literals;
using brovand_hal::serial_chain::SerialChainBackend;

constexpr std::array<PllEntry, 8> PLL0 = {{{0x40400221, 400},
                                           {0x40480221, 450},
                                           {0x40500221, 500},
                                           {0x40580221, 550},
                                           {0x40600221, 600},
                                           {0x40680221, 650},
                                           {0x406C0221, 675},
                                           {0x40700221, 700}}};

// 58 09 00 reg value: this family's broadcast write header.
brovand_hal::HalResult<void> write_all_58(SerialChainBackend& link, std::uint8_t reg, std::uint32_t value) {
    return link.send_command(register_payload(0x58, 0x00, reg, value));
}

}  // namespace

PllEntry bm1398_pll0_for_mhz(std::uint16_t freq_mhz) {
    const int target = std::clamp<int>(freq_mhz, 400, 700);
    PllEntry best = PLL0.front();
    int best_distance = std::abs(target - best.mhz);
    for (const PllEntry& e : PLL0) {
        const int d = std::abs(target - e.mhz);
        if (d < best_distance) {
            best = e;
            best_distance = d;
        }
    }
    return best;
}

std::vector<std::string> candidate_ports(std::string_view configured) {
    std::vector<std::string> ports{std::string(configured)};
    for (const char* p : {"/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3", "/dev/ttyS4"}) {
        if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.emplace_back(p);
    }
    return ports;
}

brovand_common::Status init_bm1398_chain(const brovand_hal::HwEnv& env, SerialChainBackend& link,
                                         std::string_view port, std::uint8_t chip_count, std::uint16_t freq_mhz) {
    const auto fail = [](const brovand_hal::HalError& e) {
        return std::unexpected(brovand_common::Error(e.to_string()));
    };
    BROVAND_INFO(TARGET, "=== BM1398 ASIC INIT ({} chips, {} MHz target) ===", chip_count, freq_mhz);
    (void)link.flush_input();
    env.clock->sleep(50ms);
    BROVAND_INFO(TARGET, "Step 1: Chain Inactive (BM1397+)");
    if (auto w = chain_inactive(link); !w) return fail(w.error());
    env.clock->sleep(10ms);
    BROVAND_INFO(TARGET, "Step 2: Assigning addresses to {} chips", chip_count);
    const unsigned spacing = chip_interval(chip_count);
    for (std::size_t i = 0; i < chip_count; ++i) {
        if (auto w = set_chip_address(link, chip_address(i, spacing)); !w) return fail(w.error());
    }
    env.clock->sleep(10ms);
    BROVAND_INFO(TARGET, "Addresses assigned: {} chips, spacing {}", chip_count, spacing);

    BROVAND_INFO(TARGET, "Step 2b: GetAddress scan — verifying ASICs respond");
    (void)link.flush_input();
    constexpr std::array<std::uint8_t, 4> GET_ADDRESS = {0x52, 0x05, 0x00, 0x00};
    if (auto w = link.send_command(GET_ADDRESS); !w) return fail(w.error());
    if (!pause_unless_stopped(*env.clock, link, 500ms)) return std::unexpected(brovand_asic::bringup::stopped());
    auto bodies = link.read_all_responses(500);
    if (!bodies) return fail(bodies.error());
    if (bodies->empty()) {
        return brovand_common::fail(fmt::format(
            "NO chips responded to GetAddress on {} — hash board may not be connected or powered", port));
    }
    BROVAND_INFO(TARGET, "GetAddress: {} response(s) — ASICs are alive!", bodies->size());

    if (auto w = write_all_58(link, 0x80, 0x00000000); !w) return fail(w.error());
    if (auto w = write_all_58(link, 0x84, 0x00000000); !w) return fail(w.error());
    env.clock->sleep(5ms);
    if (auto w = write_all_58(link, 0x20, 0x00000001); !w) return fail(w.error());
    env.clock->sleep(5ms);
    if (auto w = write_all_58(link, 0x3C, 0x80008074); !w) return fail(w.error());
    env.clock->sleep(5ms);
    if (auto w = write_all_58(link, 0x14, 0x000000FF); !w) return fail(w.error());
    BROVAND_INFO(TARGET, "TicketMask = 0x{:X} (difficulty 256)", 0xFFU);
    env.clock->sleep(5ms);
    if (auto w = write_all_58(link, 0x18, 0x00007A31); !w) return fail(w.error());
    env.clock->sleep(10ms);

    const PllEntry pll = bm1398_pll0_for_mhz(freq_mhz);
    for (int k = 0; k < 2; ++k) {
        if (auto w = write_all_58(link, 0x70, 0x0F0F0F00); !w) return fail(w.error());
        env.clock->sleep(10ms);
    }
    for (int k = 0; k < 2; ++k) {
        if (auto w = write_all_58(link, 0x08, pll.word); !w) return fail(w.error());
        env.clock->sleep(10ms);
    }
    BROVAND_INFO(TARGET, "PLL0 = 0x{:X} ({} MHz)", pll.word, pll.mhz);
    env.clock->sleep(20ms);
    if (auto w = write_all_58(link, 0x18, 0x00006031); !w) return fail(w.error());
    if (!pause_unless_stopped(*env.clock, link, 200ms)) return std::unexpected(brovand_asic::bringup::stopped());
    BROVAND_INFO(TARGET, "MiscCtrl = 0x6031 (BT8D=0 → 3.125 MHz). Upgrading serial baud...");
    if (auto b = link.set_baud(fast_chain_baud(env)); !b) return fail(b.error());
    env.clock->sleep(100ms);
    BROVAND_INFO(TARGET, "Serial baud = 3.125 Mbaud");
    if (auto w = write_all_58(link, 0x18, 0x00006031); !w) return fail(w.error());
    env.clock->sleep(10ms);
    BROVAND_INFO(TARGET, "MiscCtrl re-sent at 3.125M baud");
    BROVAND_INFO(TARGET, "=== BM1398 INIT COMPLETE — {} chips at {} MHz, 3.125M baud ===", chip_count, pll.mhz);
    return {};
}

namespace {

// One port: open, initialise; the failed handle closes on the way out.
brovand_common::Result<ChainLink> try_port(const brovand_hal::HwEnv& env, const std::string& port,
                                           std::uint8_t chip_count, std::uint16_t freq_mhz,
                                           const brovand_hal::StopCheck& stop) {
    auto opened = open_bringup_link(env, port, {}, OpenNotice::Quiet);
    if (!opened) return std::unexpected(std::move(opened.error()));
    ChainLink link = std::move(*opened);
    const brovand_hal::serial_chain::StopCheckScope gate(*link, stop);
    if (auto init = init_bm1398_chain(env, *link, port, chip_count, freq_mhz); !init) {
        return std::unexpected(std::move(init.error()));
    }
    return link;
}

}  // namespace

brovand_common::Result<ChainLink> bm1398_port_search(const brovand_hal::HwEnv& env, std::string_view configured,
                                                     std::uint8_t chip_count, std::uint16_t freq_mhz,
                                                     const brovand_hal::StopCheck& stop) {
    for (const std::string& port : candidate_ports(configured)) {
        if (brovand_hal::stop_requested(stop)) return std::unexpected(brovand_asic::bringup::stopped());
        events::bm1398_init_on_port(port);
        auto attempt = try_port(env, port, chip_count, freq_mhz, stop);
        // A port the stop cut short is no failed port: no other is tried.
        if (!attempt && brovand_hal::stop_requested(stop)) return attempt;
        if (!attempt) {
            events::bm1398_port_failed(attempt.error().display_chain(), port);
            continue;
        }
        ChainLink link = std::move(*attempt);
        (void)link->flush_input();
        env.clock->sleep(50ms);
        (void)link->flush_input();
        events::bm1398_init_success(port);
        link->set_response_len(7);
        return link;
    }
    return brovand_common::fail("BM1398 init failed on all serial ports");
}

}  // namespace brovand::serial_mining
