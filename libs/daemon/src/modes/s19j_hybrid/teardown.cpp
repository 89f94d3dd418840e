// The failure ladders of the bring-up and the three diagnostic stops: each
// leaves the unit cold (dsPIC voltage off where a controller is reachable,
// PWR_CONTROL at its OFF level, fans parked, the heartbeats stopped) before
// the run returns its error. No step fails the ladder.
#include "frame.hpp"

#include <brovand/modes/s19j_hybrid/bringup_events.hpp>
#include <brovand/modes/s19j_hybrid/dspic.hpp>
#include <brovand/modes/s19j_hybrid/enable_events.hpp>
#include <brovand/modes/s19j_hybrid/run_events.hpp>
#include <brovand/modes/s19j_hybrid/run_guards.hpp>
#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand_asic/dspic/dspic.hpp>
#include <brovand_common/log.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace brovand::s19j_hybrid_mining::detail {

namespace {

namespace dspic = brovand_asic::dspic;
namespace blog = brovand_common::log;

// The log lines of one ladder's joins and PSU commands; null: not logged.
struct LadderTexts {
    void (*pic_joined)() = nullptr;
    void (*watchdog_failed)(std::string_view) = nullptr;
    void (*vmin_failed)(std::string_view) = nullptr;
    void (*psu_joined)() = nullptr;
};

void rail_and_fans(RunFrame& frame, std::string_view reason) {
    hard_stop_and_park_fans(frame.env().root, frame.config(), reason, hw_pause(frame.env()),
                            frame.launch.power_cut.get());
}

void join_pic_heartbeat(RunFrame& frame, const LadderTexts& texts) {
    if (!frame.pic_heartbeat) return;
    frame.pic_heartbeat->release();
    frame.pic_heartbeat.reset();
    if (texts.pic_joined != nullptr) texts.pic_joined();
}

void join_psu_heartbeat(RunFrame& frame, const LadderTexts& texts) {
    if (!frame.psu_heartbeat) return;
    frame.psu_heartbeat->release();
    frame.psu_heartbeat.reset();
    if (texts.psu_joined != nullptr) texts.psu_joined();
}

// Watchdog off, then the output to its minimum; the second is sent even
// when the first failed.
void psu_commands(RunFrame& frame, const LadderTexts& texts) {
    if (!frame.psu) return;
    std::lock_guard lock(frame.psu->mutex);
    const std::uint8_t off[] = {0x00};
    if (auto wd = frame.psu->psu.tx_once(0x81, off); !wd && texts.watchdog_failed != nullptr) {
        texts.watchdog_failed(wd.error().to_string());
    }
    if (auto vmin = frame.psu->psu.set_voltage_min(); !vmin && texts.vmin_failed != nullptr) {
        texts.vmin_failed(vmin.error().to_string());
    }
}

void single_selected_pic_disable(RunFrame& frame) {
    if (!frame.i2c || !frame.pic_identified) return;
    dspic::DspicHandle handle =
        dspic::DspicHandle::create(*frame.i2c, frame.hw_clock(), frame.selected_pic_addr, frame.pic_fw);
    (void)dspic::send_heartbeat(handle);
    auto off = dspic::disable_voltage(handle);
    if (off) {
        enable_events::pic_voltage_disabled_after_chain_uart_rx_gate_failure(frame.selected_pic_addr);
    } else {
        enable_events::pic_voltage_disable_failed_after_chain_uart_rx_gate_failure(off.error().to_string(),
                                                                                 frame.selected_pic_addr);
    }
}

void list_disable(RunFrame& frame, const std::vector<std::uint8_t>& addrs, std::string_view reason) {
    if (!frame.i2c) return;
    disable_pic_voltage_best_effort(*frame.i2c, frame.hw_clock(), addrs, frame.selected_pic_addr, frame.pic_identified,
                                    frame.pic_fw, reason);
}

std::vector<std::uint8_t> sorted_unique(std::vector<std::uint8_t> addrs) {
    std::sort(addrs.begin(), addrs.end());
    addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
    return addrs;
}

// The diagnostic loop form: per address a heartbeat, then DISABLE_VOLTAGE,
// each with the stop's own wording.
void diagnostic_disable(RunFrame& frame, DiagStop stop) {
    const auto addrs = active_with_selected(frame.active_mask, frame.selected_pic_addr);
    for (const std::uint8_t addr : addrs) {
        const bool selected_known = addr == frame.selected_pic_addr && frame.pic_identified;
        const std::optional<std::uint8_t> fw = selected_known ? std::optional<std::uint8_t>(frame.pic_fw)
                                                              : std::optional<std::uint8_t>(0x89);
        const std::string hint = selected_known ? fmt::format("0x{:02X}", frame.pic_fw) : std::string("auto");
        dspic::DspicHandle handle = dspic::DspicHandle::create(*frame.i2c, frame.hw_clock(), addr, fw);
        auto beat = dspic::send_heartbeat(handle);
        auto off = dspic::disable_voltage(handle);
        if (stop == DiagStop::AfterBm1362Enum) {
            if (!beat) run_events::pic_heartbeat_before_bm1362_enum_diagnostic_disable_failed_continuing(beat.error().to_string(), addr);
            if (off) {
                run_events::pic_voltage_disabled_bm1362_enum_diagnostic_stop(addr, hint);
            } else {
                run_events::pic_voltage_disable_failed_during_bm1362_enum_diagnostic_stop(off.error().to_string(), addr,
                                                                                        hint);
            }
        } else {
            if (!beat) {
                BROVAND_WARN(TARGET, "PIC heartbeat before diagnostic disable failed (continuing)",
                             blog::text("error", beat.error().to_string()), blog::field("addr", addr));
            }
            if (off) {
                BROVAND_INFO(TARGET, "PIC voltage disabled for dsPIC-enable diagnostic stop", blog::field("addr", addr),
                             blog::text("fw_hint", hint));
            } else {
                BROVAND_WARN(TARGET,
                             "PIC voltage disable failed during dsPIC-enable diagnostic stop; forcing PWR_CONTROL low "
                             "next",
                             blog::text("error", off.error().to_string()), blog::field("addr", addr),
                             blog::text("fw_hint", hint));
            }
        }
    }
}

}  // namespace

Error fail_with_ladder(RunFrame& frame, Ladder ladder, std::string_view reason, Error error,
                       std::vector<std::uint8_t> target_addrs) {
    switch (ladder) {
        case Ladder::FailureInit:
        case Ladder::FailureUartGate: {
            LadderTexts texts;
            if (ladder == Ladder::FailureInit) {
                std::vector<std::uint8_t> addrs;
                if (env_flag("BROVA_AM2_VOLTAGE_ENABLE_ALL_ACTIVE_PICS") ||
                    env_flag("BROVA_AM2_DIAG_STOP_AFTER_BM1362_ENUM")) {
                    addrs = active_with_selected(frame.active_mask, frame.selected_pic_addr);
                } else {
                    addrs = {frame.selected_pic_addr};
                }
                list_disable(frame, addrs, reason);
                texts = {run_events::pic_heartbeat_thread_joined_after_init_failure,
                         run_events::psu_watchdog_disable_failed_after_init_failure,
                         run_events::psu_set_voltage_min_failed_after_init_failure,
                         run_events::psu_heartbeat_thread_joined_after_init_failure};
            } else {
                single_selected_pic_disable(frame);
                texts = {enable_events::pic_heartbeat_thread_joined_after_chain_uart_rx_gate,
                         enable_events::psu_watchdog_disable_failed_after_chain_uart_rx_gate,
                         enable_events::psu_set_voltage_min_failed_after_chain_uart_rx,
                         enable_events::psu_heartbeat_thread_joined_after_chain_uart_rx_gate};
            }
            rail_and_fans(frame, reason);
            frame.cancel().cancel();
            join_pic_heartbeat(frame, texts);
            psu_commands(frame, texts);
            join_psu_heartbeat(frame, texts);
            break;
        }
        case Ladder::TrustRail: {
            const LadderTexts texts{nullptr, enable_events::psu_watchdog_disable_failed_after_trust_rail_enable_failure,
                                    enable_events::psu_set_voltage_min_failed_after_trust_rail_enable,
                                    enable_events::psu_heartbeat_thread_joined_after_trust_rail_enable_failure};
            rail_and_fans(frame, reason);
            frame.cancel().cancel();
            psu_commands(frame, texts);
            join_psu_heartbeat(frame, texts);
            break;
        }
        case Ladder::Preflight:
            rail_and_fans(frame, reason);
            shut_down_psu_after_pic_preflight_failure(frame.cancel(), frame.psu, frame.psu_heartbeat);
            frame.psu_heartbeat.reset();
            break;
        case Ladder::TargetDspic: {
            target_addrs.push_back(frame.selected_pic_addr);
            list_disable(frame, sorted_unique(std::move(target_addrs)), reason);
            rail_and_fans(frame, reason);
            frame.cancel().cancel();
            break;
        }
        case Ladder::FanAndRail:
            rail_and_fans(frame, reason);
            frame.cancel().cancel();
            break;
        case Ladder::RailOnly:
            (void)hard_stop_pwr_control(frame.env().root, frame.config().psu.pwr_control_gpio, reason,
                                        hw_pause(frame.env()), frame.launch.power_cut.get());
            break;
        case Ladder::Thermal:
            run_events::am2_pre_stratum_thermal_proof_failed_forcing_home_hard(error.display_chain());
            hard_stop_with_fan_cap(frame.env().root, frame.config(), reason, hw_pause(frame.env()),
                                   frame.launch.power_cut.get());
            break;
        case Ladder::Diagnostic: break;
    }
    return error;
}

Error diagnostic_stop(RunFrame& frame, DiagStop stop) {
    LadderTexts texts;
    std::string_view reason;
    std::string message;
    const auto active = active_chain_pic_addresses(frame.active_mask);
    switch (stop) {
        case DiagStop::AfterPsu:
            bringup_events::am2_diagnostic_stop_after_phase_0_psu_path_stopping(frame.t_ms(), frame.psu_override,
                                                                               frame.psu != nullptr,
                                                                               frame.psu_heartbeat.has_value());
            texts = {nullptr, bringup_events::psu_watchdog_disable_failed_during_phase_0_diagnostic_stop,
                     bringup_events::psu_set_voltage_min_failed_during_phase_0_diagnostic,
                     bringup_events::psu_heartbeat_thread_joined_phase_0_diagnostic_stop};
            reason = "diag-stop-after-psu";
            message =
                "BROVA_AM2_DIAG_STOP_AFTER_PSU=1: diagnostic stop after Phase 0 PSU path (no dsPIC voltage enable, no "
                "chain UART init, no Stratum, no work dispatch)";
            break;
        case DiagStop::AfterDspicEnable:
            enable_events::am2_diagnostic_stop_after_dspic_setvoltage_enable_classification_no(
                frame.t_ms(), frame.selected_pic_addr, static_cast<std::uint8_t>(active.size()), active);
            if (frame.i2c) {
                diagnostic_disable(frame, stop);
            } else {
                enable_events::am2_i2c_service_missing_during_dspic_enable_diagnostic_stop();
            }
            texts = {enable_events::pic_heartbeat_thread_joined_dspic_enable_diagnostic_stop,
                     enable_events::psu_watchdog_disable_failed_during_dspic_enable_diagnostic_stop,
                     enable_events::psu_set_voltage_min_failed_during_dspic_enable_diagnostic,
                     enable_events::psu_heartbeat_thread_joined_dspic_enable_diagnostic_stop};
            reason = "diag-stop-after-dspic-enable";
            message =
                "BROVA_AM2_DIAG_STOP_AFTER_DSPIC_ENABLE=1: diagnostic stop after dsPIC SetVoltage/ENABLE classification "
                "(no chain UART probe, no BM1362 init, no Stratum, no work dispatch)";
            break;
        case DiagStop::AfterBm1362Enum:
            run_events::am2_diagnostic_stop_after_bm1362_getaddress_enumeration_no_stratum(
                frame.t_ms(), frame.selected_pic_addr, frame.selected_serial_device, frame.chain_uart_device,
                static_cast<std::uint8_t>(active.size()), active, frame.unique_chips, frame.expected_chips,
                frame.serial ? frame.serial->baud() : 0);
            if (frame.i2c) {
                diagnostic_disable(frame, stop);
            } else {
                run_events::am2_i2c_service_missing_during_bm1362_enum_diagnostic_stop();
            }
            texts = {run_events::pic_heartbeat_thread_joined_bm1362_enum_diagnostic_stop,
                     run_events::psu_watchdog_disable_failed_during_bm1362_enum_diagnostic_stop,
                     run_events::psu_set_voltage_min_failed_during_bm1362_enum_diagnostic,
                     run_events::psu_heartbeat_thread_joined_bm1362_enum_diagnostic_stop};
            reason = "diag-stop-after-bm1362-enum";
            message =
                "BROVA_AM2_DIAG_STOP_AFTER_BM1362_ENUM=1: diagnostic stop after BM1362 GetAddress enumeration (no "
                "Stratum, no work dispatch, no shares)";
            break;
    }
    rail_and_fans(frame, reason);
    frame.cancel().cancel();
    if (stop != DiagStop::AfterPsu) join_pic_heartbeat(frame, texts);
    // Unlike the failure ladders, the PSU heartbeat is joined first.
    join_psu_heartbeat(frame, texts);
    psu_commands(frame, texts);
    return Error(std::move(message));
}

}  // namespace brovand::s19j_hybrid_mining::detail
