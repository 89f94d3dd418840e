#include <brovand/modes/serial/bm1366_chain.hpp>

#include <brovand/board/experimental.hpp>
#include <brovand/modes/serial/bm1398_chain.hpp>
#include <brovand/modes/serial/chain_common.hpp>
#include <brovand/modes/serial/events.hpp>
#include <brovand/modes/serial/probes.hpp>
#include <brovand/modes/serial/selection.hpp>
#include <brovand_common/log.hpp>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>

namespace brovand::serial_mining {

namespace {
namespace blog = brovand_common::log;
using namespace std::chrono_literals;
using brovand_hal::serial_chain::SerialChainBackend;

}  // namespace

brovand_common::Result<ChainLink> init_bm1366_chain(const brovand_hal::HwEnv& env, std::string_view device,
                                                    std::uint8_t chip_count, std::uint16_t freq_mhz,
                                                    const brovand_hal::StopCheck& stop) {
    const brovand::experimental::ExperimentalConfig lab = brovand::experimental::load(env.root);
    const std::uint8_t rambo_max = lab.rambo_mode_max_bad_responses;
    BROVAND_INFO(TARGET, "=== BM1366 ASIC INIT (experimental, {} chips, {} MHz target, rambo_max={}) ===", chip_count,
                 freq_mhz, rambo_max);
    reset_asic_baud(env, device, stop);
    auto opened = open_bringup_link(env, device, stop, OpenNotice::Quiet);
    if (!opened) return std::unexpected(std::move(opened.error()));
    // Every early return drops the link, which closes the port.
    ChainLink link = std::move(*opened);
    const brovand_hal::serial_chain::StopCheckScope gate(*link, stop);
    (void)link->flush_input();
    env.clock->sleep(50ms);
    link->set_response_len(9);

    // Missing chips are addressed and configured like present ones: the
    // configured count drives both loops.
    brovand_asic::bringup::Bm1366Table table = brovand_asic::bringup::Bm1366Table::uart();
    const std::string port(device);
    table.first_count = [=](std::size_t answered) -> std::optional<std::string> {
        const std::size_t min_required = bm1366_min_required(chip_count, rambo_max);
        if (answered < min_required) {
            return fmt::format(
                "Only {} of {} BM1366 ASICs responded to GetAddress on {} (rambo_max={} → min_required={}); chain "
                "looks dead",
                answered, chip_count, port, rambo_max, min_required);
        }
        if (answered < chip_count) {
            BROVAND_WARN(TARGET, "BM1366 partial chain enumeration — proceeding under rambo_mode tolerance",
                         blog::field("got", answered), blog::field("expected", chip_count),
                         blog::field("rambo_max", rambo_max));
        }
        return std::nullopt;
    };
    table.last_count = [port](std::size_t answered) -> std::optional<std::string> {
        if (answered != 0) return std::nullopt;
        return fmt::format("BM1366 init completed but no ASICs responded to post-init GetAddress on {}", port);
    };
    UartTransport uart(env, *link);
    if (auto done = brovand_asic::bringup::bm1366_sequence(table, chip_count, freq_mhz)
                        .run(uart, brovand_asic::bringup::OnError::Stop);
        !done) {
        return std::unexpected(std::move(done.error()));
    }
    const Bm1368Pll pll = bm1366_pll_for_mhz(freq_mhz);
    SerialChainBackend& l = *link;
    BROVAND_INFO(TARGET, "=== BM1366 INIT COMPLETE — {} chips at {} MHz, 115200 baud ===", chip_count, pll.actual_mhz);
    (void)l.flush_input();
    env.clock->sleep(50ms);
    (void)l.flush_input();
    return link;
}

brovand_common::Result<ChainLink> bm1366_port_search(const brovand_hal::HwEnv& env, std::string_view configured,
                                                     std::uint8_t chip_count, std::uint16_t freq_mhz,
                                                     const brovand_hal::StopCheck& stop) {
    for (const std::string& port : candidate_ports(configured)) {
        if (brovand_hal::stop_requested(stop)) return std::unexpected(brovand_asic::bringup::stopped());
        BROVAND_INFO(TARGET, "Phase 2: BM1366 ASIC init on {}", port);
        auto attempt = init_bm1366_chain(env, port, chip_count, freq_mhz, stop);
        // A port the stop cut short is no failed port: no other is tried.
        if (!attempt && brovand_hal::stop_requested(stop)) return attempt;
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
