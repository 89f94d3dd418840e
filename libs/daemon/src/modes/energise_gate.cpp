#include <brovand/modes/energise_gate.hpp>

#include <brovand/modes/default/hashboard_sku.hpp>
#include <brovand_common/log.hpp>
#include <brovand_hal/fan.hpp>
#include <brovand_hal/fan_backend.hpp>
#include <brovand_hal/hw_clock.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <variant>

namespace brovand::modes {

namespace eg = brovand_silicon_profiles::energize_gate;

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
    if (const auto sku = brovand::daemon::sku_from_preamble({b[0], b[1]})) return eg::Identified{*sku, chain, preamble};
    return eg::MalformedPreamble{{b[0], b[1]}, chain};
}

std::string probe_text(const eg::EnergizeProbe& probe, ProbeNumbers numbers) {
    const bool hex = numbers == ProbeNumbers::Hex;
    return std::visit(
        [hex](const auto& p) -> std::string {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, eg::Identified>) {
                if (hex) {
                    return fmt::format("Identified {{ sku: {}, chain: {}, board_signature: 0x{:04X} }}",
                                       eg::sku_text(p.sku), p.chain, p.board_signature);
                }
                return fmt::format("Identified {{ sku: {}, chain: {}, board_signature: {} }}", eg::sku_text(p.sku),
                                   p.chain, p.board_signature);
            } else if constexpr (std::is_same_v<T, eg::MalformedPreamble>) {
                if (hex) {
                    return fmt::format("MalformedPreamble {{ evidence: [0x{:02X}, 0x{:02X}], chain: {} }}",
                                       p.evidence[0], p.evidence[1], p.chain);
                }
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

std::string probes_text(std::span<const eg::EnergizeProbe> probes, ProbeNumbers numbers) {
    std::string out = "[";
    for (std::size_t i = 0; i < probes.size(); ++i) {
        if (i > 0) out += ", ";
        out += probe_text(probes[i], numbers);
    }
    out += ']';
    return out;
}

std::vector<eg::EnergizeProbe> probe_hashboards(const brovand_hal::HwEnv& env, std::uint8_t count) {
    const auto deadline = env.clock->now() + std::chrono::seconds(2);
    std::vector<eg::EnergizeProbe> probes;
    for (std::uint8_t chain = 0; chain < count; ++chain) {
        probes.push_back(
            classify_hashboard_eeprom(chain, brovand::runtime::hardware_info::read_sysfs_eeprom(env, chain, deadline)));
    }
    return probes;
}

std::uint32_t max_fan_rpm(const std::vector<std::pair<std::uint8_t, std::uint32_t>>& rpms) {
    std::uint32_t best = 0;
    for (const auto& [index, rpm] : rpms) best = std::max(best, rpm);
    return best;
}

std::uint32_t max_fan_rpm(const brovand_hal::fan::FanController& fans) { return max_fan_rpm(fans.fan_rpms()); }

FanRpmProof fan_rpm_gate(const std::function<std::uint32_t()>& fastest_rpm, brovand_hal::HwClock& clock,
                         std::uint32_t min_rpm) {
    const auto deadline = clock.now() + FAN_GATE_WINDOW;
    for (;;) {
        const std::uint32_t rpm = fastest_rpm();
        if (rpm >= min_rpm) return {true, rpm};
        if (clock.now() >= deadline) return {false, rpm};
        clock.sleep(FAN_GATE_STEP);
    }
}

FanRpmProof fan_rpm_gate(const brovand_hal::fan::FanController& fans, brovand_hal::HwClock& clock,
                         std::uint32_t min_rpm) {
    return fan_rpm_gate([&fans] { return max_fan_rpm(fans); }, clock, min_rpm);
}

brovand_common::Status prove_fans_turn(brovand_hal::FanBackend& fans, brovand_hal::HwClock& clock,
                                       std::string_view log_target) {
    const FanRpmProof proof = fan_rpm_gate([&fans] { return max_fan_rpm(fans.fan_rpms()); }, clock, 1);
    if (!proof.cleared) {
        BROVAND_ERROR(log_target, "{}", FAN_RPM_GATE_REFUSAL);
        return brovand_common::fail(std::string(FAN_RPM_GATE_REFUSAL));
    }
    BROVAND_INFO(log_target, "Fan RPM gate cleared before the first rail",
                 brovand_common::log::field("max_rpm", proof.rpm));
    return {};
}

}  // namespace brovand::modes
