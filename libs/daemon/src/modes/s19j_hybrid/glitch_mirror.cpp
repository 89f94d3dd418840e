// The diagnostic mirror of the glitch monitor some bitstreams carry: opened
// early, written before the chain gate and again at Phase 9. Diagnostic
// only: nothing here changes the run's path.
#include "frame.hpp"

#include <brovand/modes/s19j_hybrid/bringup_events.hpp>
#include <brovand/modes/s19j_hybrid/enable_events.hpp>
#include <brovand/modes/s19j_hybrid/glitch.hpp>
#include <brovand/modes/s19j_hybrid/run_events.hpp>
#include <brovand_hal/glitch_monitor.hpp>

#include <chrono>

namespace brovand::s19j_hybrid_mining::detail {

namespace {

namespace gm = brovand_hal::glitch_monitor;
using namespace std::chrono_literals;

std::optional<std::uint32_t> mirror_offset(std::uint8_t phys_idx) {
    if (phys_idx == 2) return gm::RELAY_MIRROR_CHAIN2;
    if (phys_idx == 3) return gm::RELAY_MIRROR_CHAIN3;
    return std::nullopt;
}

std::uint32_t read_or_zero(const gm::BraiinsGlitchMonitor& monitor, std::uint32_t offset) {
    auto v = monitor.read_word(offset);
    return v ? *v : 0;
}

bool forced(const RunFrame& frame) { return frame.config().mining.am2_force_braiins_glitch_mirror_write; }

}  // namespace

void early_glitch_monitor_init(RunFrame& frame) {
    if (frame.passthrough || !forced(frame)) {
        bringup_events::braiinsglitchmonitor_early_init_skipped_passthrough_feature_disabled(frame.passthrough,
                                                                                           forced(frame));
        return;
    }
    const auto uio = find_glitch_monitor_uio(frame.env().root);
    if (!uio) {
        bringup_events::no_miner_glitch_monitor_uio_discovered_diagnostic_only_telemetry();
        return;
    }
    auto opened = gm::BraiinsGlitchMonitor::open(frame.env(), *uio);
    if (!opened) {
        bringup_events::braiinsglitchmonitor_open_failed_during_early_init_diagnostic_only_telemetry(
            *uio, opened.error().to_string());
        return;
    }
    frame.launch.glitch_monitor.reset();
    frame.launch.glitch_monitor.emplace(std::move(*opened));
    bringup_events::braiinsglitchmonitor_opened_braiins_am2_only_diagnostic_mirror_not_control(*uio);
}

void pre_gate_glitch_mirror(RunFrame& frame) {
    if (frame.passthrough) {
        enable_events::phase_3c_pre_gate_passthrough_mode_diagnostic_only_glitch();
        return;
    }
    if (!forced(frame)) {
        enable_events::phase_3c_pre_gate_am2_force_braiins_glitch_mirror();
        return;
    }
    if (auto monitor = open_glitch_monitor(frame.env())) {
        if (const auto offset = mirror_offset(frame.phys_idx)) {
            const std::uint32_t pre = read_or_zero(*monitor, *offset);
            auto wrote = monitor->mirror_write(frame.phys_idx);
            if (!wrote) {
                enable_events::phase_3c_pre_gate_braiins_glitch_mirror_write_failed(
                    frame.fpga_chain_id, frame.phys_idx, *offset, wrote.error().to_string());
            } else {
                const std::uint32_t post = read_or_zero(*monitor, *offset);
                enable_events::phase_3c_pre_gate_braiins_glitch_mirror_force_write(
                    frame.fpga_chain_id, frame.phys_idx, *offset, gm::MIRROR_WRITE_VALUE, pre, post);
                if (post != gm::MIRROR_WRITE_VALUE) {
                    enable_events::phase_3c_pre_gate_glitch_mirror_readback_ne_write(
                        frame.fpga_chain_id, frame.phys_idx, *offset, gm::MIRROR_WRITE_VALUE, post);
                }
                frame.hw_clock()->sleep(50ms);
            }
        } else {
            enable_events::phase_3c_pre_gate_no_glitch_status_offset_phys(frame.fpga_chain_id, frame.phys_idx);
        }
    } else {
        enable_events::phase_3c_pre_gate_braiinsglitchmonitor_open_failed_skipping_diagnostic();
    }
    if (!frame.launch.glitch_monitor) {
        enable_events::phase_3c_pre_gate_no_cached_braiinsglitchmonitor_uio_mirror(frame.fpga_chain_id, frame.phys_idx);
        return;
    }
    const auto& cached = *frame.launch.glitch_monitor;
    auto wrote = cached.mirror_write(frame.phys_idx);
    if (wrote) {
        enable_events::phase_3c_pre_gate_braiins_glitch_mirror_uio_write_attempt(frame.fpga_chain_id, frame.phys_idx,
                                                                                cached.uio_index(), wrote->post);
        frame.hw_clock()->sleep(50ms);
    } else {
        enable_events::phase_3c_pre_gate_braiins_glitch_mirror_uio_write_failed(
            frame.fpga_chain_id, frame.phys_idx, cached.uio_index(), wrote.error().to_string());
    }
}

void phase9_glitch_mirror(RunFrame& frame) {
    auto monitor = open_glitch_monitor(frame.env());
    if (!monitor) {
        run_events::braiins_glitch_monitor_unavailable_stock_hw_no_braiins_am2();
        return;
    }
    dump_glitch_window(frame.env(), "glitch_mirror_pre");
    if (const auto offset = mirror_offset(frame.phys_idx)) {
        const std::uint32_t observed = read_or_zero(*monitor, *offset);
        if (frame.passthrough || !forced(frame)) {
            run_events::braiins_glitch_mirror_read_no_diagnostic_write_attempted(
                frame.fpga_chain_id, frame.phys_idx, *offset, observed,
                frame.passthrough ? "passthrough mode" : "am2_force_braiins_glitch_mirror_write disabled");
        } else {
            auto wrote = monitor->mirror_write(frame.phys_idx);
            if (wrote) {
                const std::uint32_t post = read_or_zero(*monitor, *offset);
                run_events::phase_9_braiins_glitch_mirror_force_write_attempt_diagnostic(
                    frame.fpga_chain_id, frame.phys_idx, *offset, gm::MIRROR_WRITE_VALUE, observed, post);
                if (post != gm::MIRROR_WRITE_VALUE) {
                    run_events::phase_9_glitch_mirror_readback_ne_write_expected_phase(
                        frame.fpga_chain_id, frame.phys_idx, *offset, gm::MIRROR_WRITE_VALUE, post);
                }
            } else {
                run_events::phase_9_braiins_glitch_mirror_write_failed_diagnostic_only(
                    frame.fpga_chain_id, frame.phys_idx, *offset, wrote.error().to_string());
            }
        }
    } else {
        run_events::no_known_braiins_glitch_status_offset_chain(frame.phys_idx);
    }
    dump_glitch_window(frame.env(), "glitch_mirror_post");
}

}  // namespace brovand::s19j_hybrid_mining::detail
