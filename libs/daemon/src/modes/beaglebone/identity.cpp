#include <brovand/modes/beaglebone/identity.hpp>

#include <brovand/modes/beaglebone/events.hpp>

#include "fields.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace brovand::am3_bb_mining {

namespace {
namespace eg = brovand_silicon_profiles::energize_gate;
using brovand_hal::eeprom::HashboardSku;
using namespace std::chrono_literals;

std::string probe_debug(const eg::EnergizeProbe& probe) {
    return std::visit(
        [](const auto& p) -> std::string {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, eg::Identified>) {
                return fmt::format("Identified {{ sku: {}, chain: {}, board_signature: {} }}", eg::sku_text(p.sku),
                                   p.chain, p.board_signature);
            } else if constexpr (std::is_same_v<T, eg::MalformedPreamble>) {
                return fmt::format("MalformedPreamble {{ evidence: [{}, {}], chain: {} }}", p.evidence[0], p.evidence[1],
                                   p.chain);
            } else if constexpr (std::is_same_v<T, eg::BlankEeprom>) {
                return fmt::format("BlankEeprom {{ chain: {} }}", p.chain);
            } else if constexpr (std::is_same_v<T, eg::EepromReadinessTimeout>) {
                return fmt::format("EepromReadinessTimeout {{ chain: {} }}", p.chain);
            } else {
                return fmt::format("EepromUnreadable {{ chain: {} }}", p.chain);
            }
        },
        probe);
}

}  // namespace

eg::EnergizeProbe classify_hashboard_eeprom(
    std::uint8_t chain,
    const std::expected<std::vector<std::uint8_t>, brovand::runtime::hardware_info::SysfsEepromError>& image) {
    using Kind = brovand::runtime::hardware_info::SysfsEepromError::Kind;
    if (!image) {
        if (image.error().kind == Kind::DeadlinePassed) return eg::EepromReadinessTimeout{chain};
        return eg::EepromUnreadable{chain};
    }
    const std::vector<std::uint8_t>& b = *image;
    if (b.size() < 2) return eg::EepromUnreadable{chain};
    if (std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0x00; }) ||
        std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0xFF; })) {
        return eg::BlankEeprom{chain};
    }
    const auto preamble = static_cast<std::uint16_t>(b[0] | b[1] << 8);
    if (preamble == 0x1104) return eg::Identified{HashboardSku(HashboardSku::Kind::Bhb42601), chain, preamble};
    if (preamble == 0x1105) return eg::Identified{HashboardSku(HashboardSku::Kind::Bhb56902), chain, preamble};
    return eg::MalformedPreamble{{b[0], b[1]}, chain};
}

std::string probes_debug(std::span<const eg::EnergizeProbe> probes) {
    std::string out = "[";
    for (std::size_t i = 0; i < probes.size(); ++i) {
        if (i > 0) out += ", ";
        out += probe_debug(probes[i]);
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
