#include <brovand/modes/serial/passthrough_gate.hpp>

#include <brovand/modes/beaglebone/identity.hpp>
#include <brovand/modes/energise_gate.hpp>
#include <brovand/modes/serial/events.hpp>
#include <brovand/runtime/hardware_info.hpp>
#include <brovand_common/log.hpp>
#include <brovand_silicon_profiles/energize_gate.hpp>

#include <fmt/format.h>

#include <chrono>
#include <vector>

namespace brovand::serial_mining {

namespace {
namespace blog = brovand_common::log;
namespace eg = brovand_silicon_profiles::energize_gate;
using namespace std::chrono_literals;

constexpr auto DRAIN_WINDOW = 5s;
constexpr std::uint64_t DRAIN_READ_MS = 50;
constexpr auto DRAIN_IDLE_PAUSE = 10ms;
}  // namespace

std::uint64_t drain_passthrough_backlog(const brovand_hal::HwEnv& env,
                                        brovand_hal::serial_chain::SerialChainBackend& backend) {
    const auto start = env.clock->now();
    std::uint64_t drained = 0;
    while (env.clock->now() - start < DRAIN_WINDOW) {
        auto bodies = backend.read_all_responses(DRAIN_READ_MS);
        if (!bodies) {
            BROVAND_WARN(TARGET, "Passthrough backlog drain read failed",
                         blog::display("error", bodies.error().to_string()));
            break;
        }
        drained += bodies->size();
        if (bodies->empty()) env.clock->sleep(DRAIN_IDLE_PAUSE);
    }
    return drained;
}

brovand_common::Result<std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend>> open_passthrough_chain(
    const brovand_hal::HwEnv& env, const SerialSelection& selection, std::string_view device) {
    events::passthrough_mode();
    events::passthrough_opening(device);
    auto opened = brovand_hal::serial_chain::SerialChainBackend::open_passthrough(env, 0, device);
    if (!opened) {
        return std::unexpected(
            brovand_common::Error(opened.error().to_string()).context("Failed to open passthrough serial backend"));
    }
    std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend> backend = std::move(*opened);
    backend->set_response_len(selection.response_len);
    const std::uint64_t drained = drain_passthrough_backlog(env, *backend);
    (void)backend->flush_input();
    BROVAND_INFO(TARGET, "Passthrough serial backlog drained before own work dispatch",
                 blog::field("window_ms", std::uint64_t{5000}), blog::field("drained_frames", drained));
    events::phase3_skipped_passthrough();
    return backend;
}

brovand_common::Status run_energize_gate(const brovand_hal::HwEnv& env) {
    const bool strict = eg::strict_sku_refuse_enabled();
    const bool accept_degraded = eg::accept_degraded_hardware_enabled();
    const std::vector<eg::EnergizeProbe> probes = brovand::modes::probe_hashboards(env, 3);
    using brovand::modes::ProbeNumbers;
    events::energize_gate_probes(strict, accept_degraded, brovand::modes::probes_text(probes, ProbeNumbers::Decimal));
    auto verdict = eg::evaluate(probes, strict, false);
    if (verdict) {
        std::vector<eg::EnergizeProbe> bound(verdict->accepted.begin(), verdict->accepted.end());
        events::energize_gate_accepted(verdict->accepted.size(),
                                       brovand::modes::probes_text(bound, ProbeNumbers::Decimal));
        if (!verdict->refusals.empty()) events::energize_refused_telemetry_only(eg::format_probes(verdict->refusals));
        return {};
    }
    const std::string reasons = eg::format_probes(verdict.error());
    if (accept_degraded) {
        events::energize_refused_but_proceeding(reasons);
        return {};
    }
    events::energize_refused(reasons);
    return brovand_common::fail(fmt::format("serial-mining hashboard-SKU energize gate refused: {}", reasons));
}

}  // namespace brovand::serial_mining
