#include <brovand/modes/beaglebone/identity.hpp>

#include <brovand/modes/beaglebone/events.hpp>

#include "fields.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace brovand::am3_bb_mining {

namespace {
namespace eg = brovand_silicon_profiles::energize_gate;
using namespace std::chrono_literals;

}  // namespace

std::string probes_debug(std::span<const eg::EnergizeProbe> probes) {
    std::string out = "[";
    for (std::size_t i = 0; i < probes.size(); ++i) {
        if (i > 0) out += ", ";
        out += brovand::modes::probe_text(probes[i], brovand::modes::ProbeNumbers::Decimal);
    }
    out += ']';
    return out;
}

brovand_common::Status run_energize_gate(const brovand_hal::HwEnv& env, std::size_t chain_count) {
    const bool strict = eg::strict_sku_refuse_enabled();
    const bool accept_degraded = eg::accept_degraded_hardware_enabled();
    const auto deadline = env.clock->now() + 2s;
    std::vector<eg::EnergizeProbe> probes;
    for (std::size_t i = 0; i < std::min<std::size_t>(chain_count, 8); ++i) {
        const auto chain = static_cast<std::uint8_t>(i);
        probes.push_back(
            classify_hashboard_eeprom(chain, brovand::runtime::hardware_info::read_sysfs_eeprom(env, chain, deadline)));
    }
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
