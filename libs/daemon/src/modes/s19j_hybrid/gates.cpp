// The gates that keep voltage off the chips: the hash-board SKU energize
// step and the two fan gates (home cap, then at least 1800 RPM within 3 s),
// plus the steady fan cap once the chain is up.
#include "frame.hpp"

#include <brovand/modes/energise_gate.hpp>
#include <brovand/modes/s19j_hybrid/bringup_events.hpp>
#include <brovand/modes/s19j_hybrid/enable_events.hpp>
#include <brovand/modes/s19j_hybrid/fans.hpp>
#include <brovand/modes/s19j_hybrid/run_events.hpp>
#include <brovand/runtime/hardware_info.hpp>
#include <brovand_common/log.hpp>
#include <brovand_silicon_profiles/energize_gate.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <span>

namespace brovand::s19j_hybrid_mining::detail {

namespace {

namespace eg = brovand_silicon_profiles::energize_gate;
using namespace std::chrono_literals;

constexpr std::uint32_t FAN_GATE_RPM = 1800;

std::uint8_t home_cap(const RunFrame& frame) {
    return std::min<std::uint8_t>(frame.config().thermal.fan_max_pwm, PARK_PWM_CAP);
}

std::uint8_t fan_uio(const RunFrame& frame) {
    const auto found = brovand_hal::fan::find_fan_control_uio(frame.env().root);
    return found ? found->uio : 0;
}

// Samples every 200 ms for 3 s; the first sample at or above 1800 clears.
std::pair<bool, std::uint32_t> rpm_gate(RunFrame& frame, const brovand_hal::fan::FanController& fans) {
    const brovand::modes::FanRpmProof proof = brovand::modes::fan_rpm_gate(fans, *frame.hw_clock(), FAN_GATE_RPM);
    return {proof.cleared, proof.rpm};
}

// The hybrid writes a probe's numbers in hex.
std::string probes_text(std::span<const eg::EnergizeProbe> probes) {
    return brovand::modes::probes_text(probes, brovand::modes::ProbeNumbers::Hex);
}

}  // namespace

Status energize_step(RunFrame& frame) {
    const bool strict = eg::strict_sku_refuse_enabled();
    const bool accept_degraded = eg::accept_degraded_hardware_enabled();
    const std::vector<eg::EnergizeProbe> probes = brovand::modes::probe_hashboards(frame.env(), 3);
    bringup_events::phase_0s_hashboard_sku_energize_gate_probes(frame.t_ms(), strict, accept_degraded,
                                                                probes_text(probes));
    auto verdict = eg::evaluate(probes, strict, false);
    if (verdict) {
        bringup_events::phase_0s_energize_gate_accepted_chain_s_bound(
            frame.t_ms(), static_cast<std::uint32_t>(verdict->accepted.size()),
            probes_text(std::vector<eg::EnergizeProbe>(verdict->accepted.begin(), verdict->accepted.end())));
        if (!verdict->refusals.empty()) {
            bringup_events::energize_refused_telemetry_only_would_refuse_if_brova_am2(frame.t_ms(),
                                                                                     eg::format_probes(verdict->refusals));
        }
        frame.launch.accepted_probes.assign(verdict->accepted.begin(), verdict->accepted.end());
        return Status{};
    }
    const std::string reasons = eg::format_probes(verdict.error());
    if (accept_degraded) {
        bringup_events::energize_refused_but_proceeding_brova_am2_accept_degraded_hardware(frame.t_ms(), reasons);
        return Status{};
    }
    bringup_events::energize_refused(frame.t_ms(), reasons);
    return std::unexpected(fail_with_ladder(frame, Ladder::FanAndRail, "am2-hashboard-sku-energize-refused",
                                            Error("AM2 hashboard-SKU energize gate refused: " + reasons)));
}

Status early_fan_gate(RunFrame& frame) {
    if (frame.passthrough || !frame.config().mining.am2_fan_gate_before_pic) return Status{};
    bringup_events::phase_0b_early_fan_autoconfig_rpm_gate_before_pic(frame.t_ms());
    auto fans = open_am2_fan_controller(frame.env().root, "phase-0b-early-fan-gate");
    if (!fans) {
        bringup_events::phase_0b_fancontroller_open_failed_early_gate_fail_closed(frame.t_ms());
        return std::unexpected(fail_with_ladder(
            frame, Ladder::FanAndRail, "am2-fan-uio-open-failed-early",
            Error("AM2 fan-control UIO unavailable before PIC GET_VERSION (early Phase 0b)")));
    }
    const std::uint8_t pwm = home_cap(frame);
    fans->set_pwm(pwm);
    bringup_events::phase_0b_fans_commanded_home_cap_pwm_no_cold(frame.t_ms(), pwm, fan_uio(frame),
                                                                 frame.config().thermal.fan_max_pwm);
    const auto [cleared, rpm] = rpm_gate(frame, *fans);
    fans.reset();
    if (!cleared) {
        bringup_events::phase_0b_early_fans_below_1800_rpm_after_3(frame.t_ms(), rpm);
        return std::unexpected(fail_with_ladder(
            frame, Ladder::FanAndRail, "am2-fan-rpm-gate-failed-early",
            Error(fmt::format("AM2 fan RPM gate (early Phase 0b) failed before PIC GET_VERSION: max_rpm={} after 3s",
                              rpm))));
    }
    bringup_events::phase_0b_early_fans_gate_cleared_rpm(frame.t_ms(), rpm);
    frame.early_fan_gate_cleared = true;
    return Status{};
}

Status fans_ok_gate(RunFrame& frame) {
    frame.fan_gate_pwm = home_cap(frame);
    if (frame.early_fan_gate_cleared) {
        enable_events::phase_2c_pre_skipped_early_phase_0b_fan_gate(frame.t_ms());
    } else {
        enable_events::phase_2c_pre_fans_ok_gate_wave_3_missing(frame.t_ms());
        auto fans = open_am2_fan_controller(frame.env().root, "phase-2c-fan-gate");
        if (!fans) {
            enable_events::fancontroller_open_fan_control_uio_failed_fail_closed_before(frame.t_ms());
            return std::unexpected(fail_with_ladder(frame, Ladder::FanAndRail, "am2-fan-uio-open-failed",
                                                    Error("AM2 fan-control UIO unavailable before voltage enable")));
        }
        fans->set_pwm(frame.fan_gate_pwm);
        enable_events::phase_2c_pre_fans_commanded_home_cap_pwm_no(frame.t_ms(), frame.fan_gate_pwm, fan_uio(frame),
                                                                  frame.config().thermal.fan_max_pwm);
        const auto [cleared, rpm] = rpm_gate(frame, *fans);
        fans.reset();
        if (!cleared) {
            enable_events::phase_2c_pre_fans_below_1800_rpm_after_3(frame.t_ms(), rpm);
            return std::unexpected(fail_with_ladder(
                frame, Ladder::FanAndRail, "am2-fan-rpm-gate-failed",
                Error(fmt::format("AM2 fan RPM gate failed before voltage enable: max_rpm={} after 3s", rpm))));
        }
        enable_events::fans_gate_cleared_rpm(frame.t_ms(), rpm);
    }
    enable_events::phase_2c_2_s_settle_window_before_per_chain(frame.t_ms());
    frame.hw_clock()->sleep(2s);
    return Status{};
}

void steady_fan_cap(RunFrame& frame) {
    const std::uint8_t target = frame.config().thermal.fan_max_pwm;
    auto fans = open_am2_fan_controller(frame.env().root, "phase-2c-steady-cap");
    if (!fans) {
        run_events::phase_2c_pre_fan_gate_complete_could_not_re(frame.t_ms(), frame.fan_gate_pwm, target);
        return;
    }
    fans->set_pwm(home_cap(frame));
    const std::uint32_t rpm = brovand::modes::max_fan_rpm(*fans);
    fans.reset();
    run_events::phase_2c_pre_fan_gate_complete_fan_pwm_command(frame.t_ms(), fan_uio(frame), frame.fan_gate_pwm, target,
                                                               rpm);
}

}  // namespace brovand::s19j_hybrid_mining::detail
