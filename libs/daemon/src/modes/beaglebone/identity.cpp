#include <brovand/modes/beaglebone/identity.hpp>

#include <brovand/modes/beaglebone/events.hpp>

#include "fields.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace brovand::am3_bb_mining {

namespace {
namespace eg = brovand_silicon_profiles::energize_gate;

}  // namespace

brovand_common::Status run_energize_gate(const brovand_hal::HwEnv& env, std::size_t chain_count) {
    const bool strict = eg::strict_sku_refuse_enabled();
    const bool accept_degraded = eg::accept_degraded_hardware_enabled();
    const std::vector<eg::EnergizeProbe> probes =
        brovand::modes::probe_hashboards(env, static_cast<std::uint8_t>(std::min<std::size_t>(chain_count, 8)));
    events::energize_gate_probes(strict, accept_degraded, probes);
    auto verdict = eg::evaluate(probes, strict, true);
    if (verdict) {
        std::vector<eg::EnergizeProbe> bound(verdict->accepted.begin(), verdict->accepted.end());
        events::energize_gate_accepted(verdict->accepted.size(), bound);
        if (!verdict->refusals.empty()) {
            const std::string reasons = eg::format_probes(verdict->refusals);
            events::energize_refused_telemetry_only(reasons);
        }
        return {};
    }
    const std::string reasons = eg::format_probes(verdict.error());
    if (accept_degraded) {
        events::energize_refused_proceeding(reasons);
        return {};
    }
    events::energize_refused(reasons);
    return brovand_common::fail(fmt::format("am3-bb hashboard-SKU energize gate refused: {}", reasons));
}

}  // namespace brovand::am3_bb_mining
