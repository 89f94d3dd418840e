// Phases 2b and 3 of a native run: the hash-board resets pulsed (and held,
// or held while the rail comes up) before the chip rail, the rail set to
// 13.7 V and enabled through the selected dsPIC (and the other active ones
// when asked), and the diagnostic evidence after the enable.
#include "frame.hpp"

#include <brovand/modes/energise_gate.hpp>
#include <brovand/modes/s19j_hybrid/control.hpp>
#include <brovand/modes/s19j_hybrid/dspic.hpp>
#include <brovand/modes/s19j_hybrid/enable_events.hpp>
#include <brovand/modes/s19j_hybrid/run_events.hpp>
#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand/modes/s19j_hybrid/thermal.hpp>
#include <brovand/modes/s19j_hybrid/voltage_topology.hpp>
#include <brovand_asic/dspic/bosminer_warmup.hpp>
#include <brovand_asic/dspic/dspic.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/board_control.hpp>
#include <brovand_hal/uio.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>

namespace brovand::s19j_hybrid_mining::detail {

namespace {

namespace blog = brovand_common::log;
namespace dspic = brovand_asic::dspic;
using namespace std::chrono_literals;

constexpr std::uint8_t RESET_SLOTS[4] = {0, 1, 2, 3};
constexpr std::uint32_t RESET_GPIO_BASE = 897;

std::optional<std::uint32_t> read_reset_line(const RunFrame& frame, std::uint32_t gpio) {
    auto v = brovand_hal::board_control::read_sysfs_u32(frame.env().root, fmt::format("/sys/class/gpio/gpio{}/value", gpio));
    if (!v) return std::nullopt;
    return *v;
}

// Every reset line must read high before the rail: a line left low keeps
// its board's chips silent.
void post_pulse_readback(RunFrame& frame) {
    for (const std::uint8_t slot : RESET_SLOTS) {
        const std::uint32_t gpio = RESET_GPIO_BASE + slot;
        const auto value = read_reset_line(frame, gpio);
        BROVAND_INFO(TARGET, "[T+{}] HB{}_RESET post-pulse readback (gpio{})", frame.t_ms(), slot, gpio,
                     blog::field("t_ms", frame.t_ms()), blog::field("slot", slot), blog::field("gpio", gpio),
                     blog::debug("post_pulse_value", value));
        if (value != 0u) continue;
        BROVAND_WARN(TARGET, "[T+{}] HB{}_RESET still LOW post-pulse — forcing HIGH via sysfs", frame.t_ms(), slot,
                     blog::field("slot", slot), blog::field("gpio", gpio));
        auto wrote = brovand_common::fs::write_existing(frame.env().root, fmt::format("/sys/class/gpio/gpio{}/value", gpio), "1");
        if (wrote) {
            BROVAND_INFO(TARGET, "[T+{}] HB{}_RESET forced HIGH via sysfs (recheck={})", frame.t_ms(), slot,
                         brovand_common::text::debug(read_reset_line(frame, gpio)),
                         blog::debug("after_force", read_reset_line(frame, gpio)));
        } else {
            BROVAND_WARN(TARGET, "[T+{}] HB{}_RESET sysfs force-HIGH FAILED", frame.t_ms(), slot,
                         blog::text("error", wrote.error().display_chain()));
        }
    }
    frame.hw_clock()->sleep(50ms);
}

}  // namespace

namespace {

constexpr std::uint8_t XIL25_RESET_SLOTS[2] = {0, 2};

std::uint64_t clamped_ms(std::string_view name, std::uint64_t fallback, std::uint64_t lo, std::uint64_t hi) {
    return std::clamp<std::uint64_t>(env_u64_or_default(name, fallback), lo, hi);
}

// A fail-closed stop of the reset phase: PWR_CONTROL cut, the rest left to
// the drop path.
Status reset_stop(RunFrame& frame, std::string_view reason, std::string error) {
    return std::unexpected(fail_with_ladder(frame, Ladder::RailOnly, reason, Error(std::move(error))));
}

// Energize before release: the resets held low while the rail comes up, so
// the chips see their supply settle before they leave reset.
Status ebr_order(RunFrame& frame, std::span<const std::uint8_t> slots, std::uint64_t hold, bool ebr_minimal) {
    enable_events::phase_2b_ext_ebr_bosminer_faithful_order_assert_hb(frame.t_ms(), hold);
    auto low = brovand_hal::board_control::assert_resets_low(frame.env(), slots);
    if (!low) {
        return reset_stop(frame, "ebr-assert-low-failed",
                          "Phase 2b-ext(EBR): HB_RESET assert-LOW failed before rail enable: " + low.error().to_string());
    }
    frame.hw_clock()->sleep(
        std::chrono::milliseconds(clamped_ms("BROVA_AM2_RESET_LOW_PRE_ENABLE_MS", 1200, 200, 4000)));
    dspic::DspicHandle handle =
        dspic::DspicHandle::create(*frame.i2c, frame.hw_clock(), frame.selected_pic_addr, frame.pic_fw);
    if (ebr_minimal) handle.bosminer_minimal_enable = true;
    handle.stop_requested = [&frame] { return frame.cancelled(); };
    enable_events::phase_2b_ext_ebr_energizing_chip_rail_cold_boot(frame.t_ms(), ebr_minimal);
    auto booted = dspic::cold_boot_init(handle, CHIP_RAIL_MV, true);
    // Stopped inside the init: the rail stays off, the resets held; the
    // caller's teardown follows.
    if (!booted && frame.cancelled()) return Status{};
    if (!booted) {
        (void)brovand_hal::board_control::release_resets_high(frame.env(), slots);
        return reset_stop(frame, "ebr-rail-enable-failed",
                          "Phase 2b-ext(EBR): rail enable under HB_RESET failed: " + booted.error().to_string());
    }
    frame.hw_clock()->sleep(
        std::chrono::milliseconds(clamped_ms("BROVA_AM2_ENABLE_TO_RESET_RELEASE_MS", 350, 100, 1500)));
    auto high = brovand_hal::board_control::release_resets_high(frame.env(), slots);
    if (!high) {
        return reset_stop(frame, "ebr-release-high-failed",
                          "Phase 2b-ext(EBR): HB_RESET release-HIGH failed after rail enable: " +
                              high.error().to_string());
    }
    frame.hw_clock()->sleep(50ms);
    enable_events::phase_2b_ext_ebr_hb_reset_released_high_after(frame.t_ms());
    return Status{};
}

}  // namespace

Status reset_sequencing(RunFrame& frame) {
    enable_events::phase_2b_pulsing_hb0_3_reset_20_ms_low(frame.t_ms());
    const bool faithful = env_flag("BROVA_AM2_HB_RESET_REPOINT") || env_flag("BROVA_AM2_HB_RESET_BOSMINER_FAITHFUL");
    auto board = brovand_hal::uio::UioDevice::open(frame.env(), board_control_uio(frame.env().root));
    if (!board) {
        if (faithful) {
            return reset_stop(frame, "hb-reset-board-control-open-failed",
                              "BoardControl::open(uio17) failed before faithful HB_RESET hold: " +
                                  board.error().to_string());
        }
        enable_events::boardcontrol_open_uio17_failed_skipping_hb_resets_chain_may(board.error().to_string());
        post_pulse_readback(frame);
        return Status{};
    }
    for (const std::uint8_t slot : RESET_SLOTS) {
        auto pulsed = brovand_hal::board_control::pulse_hashboard_reset(frame.env(), slot);
        if (pulsed) {
            BROVAND_INFO(TARGET, "[T+{}] HBx_RESET pulse 20ms LOW chain={} (slot {})", frame.t_ms(),
                         frame.fpga_chain_id, slot, blog::field("slot", slot), blog::field("duration_ms", 20),
                         blog::field("chain_id", frame.fpga_chain_id));
        } else {
            BROVAND_WARN(TARGET, "HB{}_RESET pulse FAILED (slot may be unpopulated/unwired)", slot,
                         blog::text("error", pulsed.error().to_string()), blog::field("slot", slot));
        }
        frame.hw_clock()->sleep(50ms);
    }
    frame.hw_clock()->sleep(500ms);

    const std::uint64_t hold = frame.config().mining.am2_reset_hold_ms;
    const bool standalone = matches_xil25_kovu_fingerprint(frame.env().root);
    const std::span<const std::uint8_t> slots =
        faithful && standalone ? std::span<const std::uint8_t>(XIL25_RESET_SLOTS) : std::span<const std::uint8_t>(RESET_SLOTS);
    if (faithful && hold < 1800) {
        return reset_stop(frame, "hb-reset-hold-too-short",
                          fmt::format("Phase 2b-extended: faithful HB_RESET hold requires am2_reset_hold_ms >= 1800, "
                                      "got {}",
                                      hold));
    }
    const bool re018 = re018_cold_sequence_enabled(frame.env().root);
    const bool ebr_minimal = re018 && env_flag("BROVA_AM2_EBR_MINIMAL_ENABLE") &&
                             dspic::bosminer_warmup::minimal_enable_enabled() && standalone;
    const bool ebr = ebr_minimal || (re018 && env_flag("BROVA_AM2_ENABLE_BEFORE_RESET_RELEASE"));
    if (hold <= 20) {
        enable_events::phase_2b_extended_skipped_am2_reset_hold_ms_below(frame.t_ms(), hold);
    } else if (env_flag("BROVA_AM2_TRUST_RAIL_FALLBACK") && !faithful) {
        enable_events::phase_2b_extended_skipped_long_reset_hold_bosminer_handoff(frame.t_ms(), hold);
    } else if (ebr) {
        Status ordered = ebr_order(frame, slots, hold, ebr_minimal);
        if (!ordered) return ordered;
    } else {
        const bool repoint = env_flag("BROVA_AM2_HB_RESET_REPOINT");
        enable_events::phase_2b_extended_s9_pattern_long_reset_hold_ms(frame.t_ms(), hold, repoint);
        // The supply is on: a stop cuts the hold short for the teardown.
        auto held = brovand_hal::board_control::hold_am2_reset_sysfs(frame.env(), slots, hold,
                                                                     [&frame] { return frame.cancelled(); });
        if (held) {
            enable_events::phase_2b_extended_hb0_3_reset_held_low_ms(frame.t_ms(), hold);
        } else if (faithful) {
            return reset_stop(frame, "hb-reset-hold-failed",
                              "Phase 2b-extended: faithful HB_RESET hold failed before enum: " +
                                  held.error().to_string());
        } else {
            enable_events::phase_2b_extended_devmem_multi_slot_reset_hold_failed(frame.t_ms(), held.error().to_string());
        }
        frame.hw_clock()->sleep(50ms);
    }
    // Unmapped before the read-back, as every branch of the sequence does.
    { brovand_hal::uio::UioDevice closing = std::move(*board); }
    post_pulse_readback(frame);
    return Status{};
}

namespace {

// For the four cold_boot_init options only "1" counts, white space around it
// allowed.
bool trimmed_one(std::string_view name) {
    const auto v = brovand_common::env::var(name);
    return v && brovand_common::text::trim(*v) == "1";
}

// A plain decimal u64 with one optional "+"; none for anything else.
std::optional<std::uint64_t> plain_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

std::uint64_t keepalive_interval_ms() {
    const auto v = brovand_common::env::var("BROVA_AM2_DSPIC_KEEPALIVE_INTERVAL_MS");
    const std::optional<std::uint64_t> n = v ? plain_u64(*v) : std::nullopt;
    if (!n || *n == 0) return 300;
    return std::clamp<std::uint64_t>(*n, 50, 1000);
}

}  // namespace

void resolve_cold_boot_options(const brovand_common::fs::Root& root, dspic::DspicHandle& handle) {
    const bool standalone = matches_xil25_kovu_fingerprint(root);
    handle.postjump_keepalive = trimmed_one("BROVA_AM2_DSPIC_POSTJUMP_HEARTBEAT_KEEPALIVE") && standalone;
    if (handle.postjump_keepalive) handle.keepalive_interval_ms = keepalive_interval_ms();
    handle.rejump_before_enable = trimmed_one("BROVA_AM2_DSPIC_REJUMP_BEFORE_ENABLE") && standalone;
    handle.skip_setvoltage_keep_enable = trimmed_one("BROVA_AM2_DSPIC_SKIP_SETVOLTAGE_KEEP_ENABLE") && standalone;
    handle.bosminer_minimal_enable = trimmed_one("BROVA_AM2_DSPIC_BOSMINER_MINIMAL_ENABLE") && standalone;
}

namespace {

// One dsPIC's failure under BROVA_AM2_REQUIRE_REAL_ENABLE_ACK when it is the
// chain's own controller: the run refuses to enumerate on an unproven rail.
struct TargetRefusal {
    std::string_view reason;
    std::string error;
};

std::optional<TargetRefusal> warm_enable_other_dspic(RunFrame& frame, std::uint8_t addr, bool require_real_ack) {
    const bool target = frame.effective_chain_dspic_addr && *frame.effective_chain_dspic_addr == addr;
    const bool refuse = target && require_real_ack;
    const std::string& uart = frame.chain_uart_device;

    dspic::bosminer_warmup::AsicResult<void> warmed;
    if (env_flag("BROVA_AM2_PIC_RESET_STRACE_DERIVED")) {
        warmed = run_dspic_warmup(frame.env().root, *frame.i2c, addr);
    } else {
        warmed = dspic::bosminer_warmup::run_bosminer_warmup(*frame.i2c, addr);
    }
    if (!warmed) {
        enable_events::wave_25_9_warmup_chain_0x_failed_best_effort(addr, target, warmed.error().to_string());
        if (refuse) {
            return TargetRefusal{"target-dspic-warmup-failed",
                                 fmt::format("Target chain dsPIC 0x{:02X} warmup failed under "
                                             "BROVA_AM2_REQUIRE_REAL_ENABLE_ACK=1; refusing BM1362 enum on {} without "
                                             "target-rail proof",
                                             addr, uart)};
        }
        return std::nullopt;
    }
    enable_events::wave_25_9_warmup_chain_emitted_ok_0x(addr);

    const bool observed = env_flag("BROVA_AM2_DSPIC_FW_FROM_OBSERVED") && target &&
                          matches_xil25_kovu_fingerprint(frame.env().root);
    dspic::DspicHandle handle =
        dspic::DspicHandle::create(*frame.i2c, frame.hw_clock(), addr, static_cast<std::uint8_t>(observed ? 0x8A : 0x89));

    constexpr std::uint8_t HEARTBEAT[] = {0x55, 0xAA, 0x04, 0x16, 0x00, 0x1A};
    std::uint32_t beats_ok = 0;
    for (std::uint32_t round = 1; round <= 5; ++round) {
        if (!frame.pause(1s)) return std::nullopt;
        auto beat = dspic::write_frame_guarded(handle, HEARTBEAT);
        if (beat) {
            ++beats_ok;
            BROVAND_INFO(TARGET, "Wave-25.9: 0x{:02X} stable heartbeat {}/5", addr, round, blog::field("addr", addr),
                         blog::field("round", round));
        } else {
            BROVAND_WARN(TARGET, "Wave-25.9: 0x{:02X} heartbeat {}/5 failed (non-fatal)", addr, round,
                         blog::field("addr", addr), blog::text("error", beat.error().to_string()));
        }
    }
    if (beats_ok < 5) {
        enable_events::wave_25_9_0x_fewer_than_5_stable_beats(addr, beats_ok, target);
        if (refuse) {
            return TargetRefusal{"target-dspic-heartbeat-failed",
                                 fmt::format("Target chain dsPIC 0x{:02X} had only {} stable heartbeat(s) under "
                                             "BROVA_AM2_REQUIRE_REAL_ENABLE_ACK=1; refusing BM1362 enum on {} without "
                                             "target-rail proof",
                                             addr, beats_ok, uart)};
        }
        return std::nullopt;
    }

    // A stop asked for meanwhile: this rail stays off.
    if (frame.cancelled()) return std::nullopt;
    enable_events::wave_25_10_direct_setvoltage_dspic_0x_bypass_cold(addr, frame.target_mv);
    auto set = dspic::set_voltage(handle, frame.target_mv);
    if (set) {
        enable_events::wave_25_10_0x_setvoltage_ok(addr);
    } else {
        enable_events::wave_25_10_0x_setvoltage_failed_best_effort_continuing(addr, set.error().to_string(), target);
        if (refuse) {
            return TargetRefusal{"target-dspic-setvoltage-failed",
                                 fmt::format("Target chain dsPIC 0x{:02X} SetVoltage failed under "
                                             "BROVA_AM2_REQUIRE_REAL_ENABLE_ACK=1; refusing BM1362 enum on {} without "
                                             "target-rail proof",
                                             addr, uart)};
        }
    }

    if (frame.cancelled()) return std::nullopt;
    auto enabled = dspic::enable_voltage(handle);
    if (!enabled) {
        enable_events::wave_25_10_0x_enable_voltage_failed(addr, enabled.error().to_string(), target,
                                                           require_real_ack);
        if (refuse) {
            return TargetRefusal{"target-dspic-enable-failed",
                                 fmt::format("Target chain dsPIC 0x{:02X} ENABLE_VOLTAGE failed under "
                                             "BROVA_AM2_REQUIRE_REAL_ENABLE_ACK=1; refusing BM1362 enum on {} without "
                                             "real target-rail ACK",
                                             addr, uart)};
        }
        return std::nullopt;
    }
    enable_events::wave_25_10_0x_enable_voltage_accepted_rail_unverified(addr);
    frame.other_powered_dspic_addrs.push_back(addr);

    // Diagnostic only: nothing is decided on these values.
    if (auto mv = dspic::read_voltage(handle)) {
        enable_events::wave_57_0x_framed_get_voltage_0x3b_post_enable_rail(addr, *mv);
    } else {
        enable_events::wave_57_0x_framed_get_voltage_0x3b_post_enable_readback(addr, mv.error().to_string());
    }
    if (auto mv = dspic::measure_voltage(handle)) {
        enable_events::wave_57_0x_measure_voltage_0x3a_analog_adc_rail(addr, *mv);
    } else {
        enable_events::wave_57_0x_measure_voltage_0x3a_readback_failed_diagnostic(addr, mv.error().to_string());
    }
    return std::nullopt;
}

}  // namespace

Status chip_rail_energize(RunFrame& frame) {
    // Nothing is switched on once a stop was asked for; the step's caller
    // runs the teardown.
    if (frame.cancelled()) return Status{};
    dspic::DspicHandle handle =
        dspic::DspicHandle::create(*frame.i2c, frame.hw_clock(), frame.selected_pic_addr, frame.pic_fw);
    if (frame.trust_rail && !frame.pic_identified) {
        enable_events::phase_3_trust_rail_setvoltage_skipped_calling_enable_directly(frame.t_ms(),
                                                                                   frame.selected_pic_addr);
        auto enabled = dspic::enable_voltage(handle);
        if (!enabled) {
            enable_events::enable_voltage_failed_trust_rail_mode_hard_stopping_instead(enabled.error().to_string(),
                                                                                     frame.selected_pic_addr);
            return std::unexpected(fail_with_ladder(frame, Ladder::TrustRail, "trust-rail-enable-voltage-failed",
                                                    Error(enabled.error().to_string()).context(
                                                        "trust-rail ENABLE_VOLTAGE failed")));
        }
        enable_events::enable_trust_rail_ack_received_dspic_0x(frame.t_ms(), frame.selected_pic_addr);
        return Status{};
    }

    frame.open_core_armed = open_core_ramp_armed(frame.env().root);
    frame.target_mv = CHIP_RAIL_MV;
    if (frame.open_core_armed) {
        frame.target_mv = resolve_open_core_mv(frame.env().root);
        enable_events::am2_25_open_core_experiment_armed_enumerating_bm1362_chip(frame.t_ms(), CHIP_RAIL_MV,
                                                                                 frame.target_mv, CHIP_RAIL_MV);
    }
    resolve_cold_boot_options(frame.env().root, handle);
    enable_events::phase_3_pic_cold_boot_init_starting_get_version(frame.t_ms(), frame.target_mv,
                                                                  frame.bare_warmup_did_run,
                                                                  handle.postjump_keepalive,
                                                                  handle.rejump_before_enable,
                                                                  handle.skip_setvoltage_keep_enable,
                                                                  handle.bosminer_minimal_enable);
    handle.stop_requested = [&frame] { return frame.cancelled(); };
    // A board already at the dangerous temperature is not switched on: the
    // thermal supervisor proves the boards' temperature only once the rail
    // is up.
    const auto dangerous_c = frame.config().thermal.dangerous_temp_c;
    handle.dangerous_temp_c = dangerous_c;
    auto booted = dspic::cold_boot_init(handle, frame.target_mv, frame.bare_warmup_did_run);
    // Stopped inside the init: nothing more is switched on; the caller's
    // teardown follows.
    if (!booted && frame.cancelled()) return Status{};
    if (!booted && handle.refused_temp_c) {
        return brovand_common::fail(fmt::format(
            "{} — dsPIC 0x{:02X} read {:.1f} °C before its rail went on, at or above dangerous_temp_c {} °C; hash "
            "board left off",
            brovand::modes::TOO_HOT_TO_ENERGISE, frame.selected_pic_addr, *handle.refused_temp_c, unsigned{dangerous_c}));
    }
    if (!booted) {
        return brovand_common::fail(
            "PIC cold_boot_init FAILED — without 13.7 V on the chain, ASICs are dead. Aborting init. error: " +
            booted.error().to_string());
    }
    enable_events::dspic_cold_boot_init_returned_ok_setvoltage_applied_enable(frame.t_ms(), frame.target_mv);

    if (!env_flag("BROVA_AM2_VOLTAGE_ENABLE_ALL_ACTIVE_PICS")) return Status{};
    std::vector<std::uint8_t> others = active_chain_pic_addresses(frame.active_mask);
    std::erase(others, frame.selected_pic_addr);
    if (others.empty()) return Status{};
    enable_events::wave_25_9_best_effort_warmup_voltage_enable_other(frame.t_ms(), others);
    const bool require_real_ack = env_flag(dspic::ENV_REQUIRE_REAL_ENABLE_ACK);
    for (const std::uint8_t addr : others) {
        std::optional<TargetRefusal> refused = warm_enable_other_dspic(frame, addr, require_real_ack);
        if (refused) {
            return std::unexpected(
                fail_with_ladder(frame, Ladder::TargetDspic, refused->reason, Error(refused->error), {addr}));
        }
        if (frame.cancelled()) return Status{};
    }
    return Status{};
}

void open_core_ramp_down(RunFrame& frame) {
    if (!frame.open_core_armed || frame.unique_chips == 0 || !frame.i2c || frame.cancelled()) return;
    run_events::am2_25_open_core_ramp_down_enum_succeeded_chips(frame.t_ms(), frame.target_mv, CHIP_RAIL_MV,
                                                               frame.unique_chips);
    dspic::DspicHandle handle =
        dspic::DspicHandle::create(*frame.i2c, frame.hw_clock(), frame.selected_pic_addr, frame.pic_fw);
    auto set = dspic::set_voltage(handle, CHIP_RAIL_MV);
    if (set) {
        run_events::am2_25_open_core_ramp_down_complete_chip_rail(frame.t_ms(), CHIP_RAIL_MV, frame.selected_pic_addr);
        frame.target_mv = CHIP_RAIL_MV;
    } else {
        run_events::am2_25_open_core_ramp_down_set_voltage_mv(frame.t_ms(), CHIP_RAIL_MV, frame.selected_pic_addr,
                                                              set.error().to_string());
    }
}

namespace {

// A framed controller refuses 0x3B at once and names 0x3A: only that clean
// refusal may fall through to the measure; any other 0x3B error is a
// parser-health problem.
bool clean_3b_refusal(std::string_view error) { return error.find("measure_voltage(0x3A)") != std::string_view::npos; }

void selected_readback(RunFrame& frame, const dspic::DspicHandle& handle, bool standalone) {
    const std::uint8_t addr = handle.addr;
    frame.hw_clock()->sleep(150ms);
    auto mv = dspic::read_voltage(handle);
    if (mv) {
        enable_events::dspic_voltage_feedback_selected_pic_0x_mv_target_mv(frame.t_ms(), addr, *mv, frame.target_mv);
        if (auto measured = dspic::measure_voltage(handle)) {
            enable_events::dspic_analog_adc_rail_measure_selected_pic_0x_mv(frame.t_ms(), addr, *measured,
                                                                            frame.target_mv);
        } else {
            enable_events::dspic_analog_adc_rail_measure_failed_selected_pic_0x(addr, measured.error().to_string());
        }
        return;
    }
    const std::string error = mv.error().to_string();
    const bool clean = clean_3b_refusal(error);
    enable_events::dspic_0x3b_read_failed_selected_pic_0x_clean_fw(addr, error, clean);
    if (!clean || !standalone) return;
    if (auto measured = dspic::measure_voltage(handle)) {
        enable_events::dspic_analog_adc_rail_measure_via_blk_5_fall_through_selected(frame.t_ms(), addr, *measured,
                                                                                    frame.target_mv);
    } else {
        enable_events::dspic_0x3a_measure_also_failed_selected_pic_0x_blk(addr, measured.error().to_string());
    }
}

void effective_readback(RunFrame& frame, const dspic::DspicHandle& handle, bool standalone) {
    const std::uint8_t addr = handle.addr;
    frame.hw_clock()->sleep(150ms);
    auto mv = dspic::read_voltage(handle);
    if (mv) {
        enable_events::dspic_voltage_feedback_effective_chain_pic_0x_mv_target(frame.t_ms(), addr, *mv,
                                                                              frame.target_mv);
        if (auto measured = dspic::measure_voltage(handle)) {
            enable_events::dspic_analog_adc_rail_measure_effective_chain_pic_0x(frame.t_ms(), addr, *measured,
                                                                                frame.target_mv);
        } else {
            enable_events::dspic_analog_adc_rail_measure_failed_effective_chain_pic(addr, measured.error().to_string());
        }
        return;
    }
    const std::string error = mv.error().to_string();
    const bool clean = clean_3b_refusal(error);
    enable_events::dspic_0x3b_read_failed_effective_chain_pic_0x_clean(addr, error, clean);
    if (!clean || !standalone) return;
    if (auto measured = dspic::measure_voltage(handle)) {
        enable_events::dspic_analog_adc_rail_measure_via_blk_5_fall_through_effective(frame.t_ms(), addr, *measured,
                                                                                     frame.target_mv);
    } else {
        enable_events::dspic_0x3a_measure_also_failed_effective_chain_pic_0x(addr, measured.error().to_string());
    }
}

}  // namespace

RailProxy rail_proxy_verdict(double read1, double read2) {
    RailProxy p;
    const bool f1 = std::isfinite(read1);
    const bool f2 = std::isfinite(read2);
    p.lm75_c = f1 && f2 ? std::max(read1, read2) : f1 ? read1 : f2 ? read2 : std::nan("");
    p.delta_c = f1 && f2 ? read2 - read1 : std::nan("");
    p.delta_up = std::isfinite(p.delta_c) && p.delta_c >= 1.5;
    p.above_ambient = std::isfinite(p.lm75_c) && p.lm75_c > 28.0;
    p.verdict = !std::isfinite(p.lm75_c) ? "UNAVAILABLE" : (p.delta_up || p.above_ambient) ? "RAIL_UP" : "RAIL_COLD";
    return p;
}

namespace {

// The LM75 readings as a rail proxy: a board that warms, or sits above
// ambient, has chips drawing power.
void lm75_rail_proxy(RunFrame& frame, const dspic::DspicHandle& handle) {
    const auto [read1, ok1] = read_board_temps_max(handle);
    const std::uint64_t delta_ms =
        std::min<std::uint64_t>(env_u64_or_default("BROVA_AM2_LM75_RAIL_PROXY_DELTA_MS", 25000), 60000);
    double read2 = std::nan("");
    std::uint8_t ok2 = 0;
    if (std::isfinite(read1) && delta_ms > 0) {
        // The rail is on during this wait: a stop must not sit it out.
        if (!frame.pause(std::chrono::milliseconds(delta_ms))) return;
        std::tie(read2, ok2) = read_board_temps_max(handle);
    }
    const RailProxy p = rail_proxy_verdict(read1, read2);
    enable_events::am2_25_rail_proxy_verdict_lm75_c_delta_c(frame.t_ms(), handle.addr, p.lm75_c, p.delta_c, ok1, ok2,
                                                            delta_ms, p.above_ambient, p.delta_up, p.verdict);
}

void die_temp_pass(RunFrame& frame, const dspic::DspicHandle& handle) {
    double max = std::nan("");
    std::uint8_t count = 0;
    for (const std::uint8_t sensor : {0x48, 0x49, 0x4A, 0x4B}) {
        auto t = dspic::read_lm75_passthrough(handle, sensor);
        if (!t || !std::isfinite(*t)) continue;
        ++count;
        max = std::isnan(max) ? *t : std::max(max, *t);
    }
    if (count == 0) {
        enable_events::die_temp_rail_proxy_effective_chain_pic_0x_lm75(frame.t_ms(), handle.addr);
    } else {
        enable_events::die_temp_rail_proxy_effective_chain_pic_0x_max(frame.t_ms(), handle.addr, max, count);
    }
}

void raw_telemetry_dump(RunFrame& frame, const dspic::DspicHandle& handle) {
    enable_events::raw_framed_telemetry_dump_0x_dumping_byte_wise_get(frame.t_ms(), handle.addr);
    constexpr std::uint8_t GET_VOLTAGE[] = {0x55, 0xAA, 0x3B};
    constexpr std::uint8_t MEASURE[] = {0x55, 0xAA, 0x3A, 0x00};
    const auto v9 = dspic::dump_framed_telemetry(handle, GET_VOLTAGE, 9);
    const auto v6 = dspic::dump_framed_telemetry(handle, GET_VOLTAGE, 6);
    const auto m9 = dspic::dump_framed_telemetry(handle, MEASURE, 9);
    const auto m6 = dspic::dump_framed_telemetry(handle, MEASURE, 6);
    enable_events::raw_framed_telemetry_dump_0x_summary_empty_vec_means(frame.t_ms(), handle.addr, v9, v6, m9, m6);
}

}  // namespace

void verify_chip_rail(RunFrame& frame) {
    // The trust-rail energize skips every read-back.
    if (!frame.i2c || !frame.pic_identified) return;
    // Diagnostic only: the chain enumeration is the rail's real proof.
    const bool standalone = matches_xil25_kovu_fingerprint(frame.env().root);
    dspic::DspicHandle handle =
        dspic::DspicHandle::create(*frame.i2c, frame.hw_clock(), frame.selected_pic_addr, frame.pic_fw);
    selected_readback(frame, handle, standalone);

    if (!frame.effective_chain_dspic_addr) return;
    if (*frame.effective_chain_dspic_addr == frame.selected_pic_addr && !standalone) return;
    dspic::DspicHandle chain =
        dspic::DspicHandle::create(*frame.i2c, frame.hw_clock(), *frame.effective_chain_dspic_addr, frame.pic_fw);
    effective_readback(frame, chain, standalone);
    if (env_flag("BROVA_AM2_LM75_RAIL_PROXY") && standalone) {
        lm75_rail_proxy(frame, chain);
    } else {
        die_temp_pass(frame, chain);
    }
    if (frame.cancelled()) return;
    raw_telemetry_dump(frame, chain);
}

}  // namespace brovand::s19j_hybrid_mining::detail
