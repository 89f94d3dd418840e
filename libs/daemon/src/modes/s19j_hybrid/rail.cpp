// Phases 2b and 3 of a native run: the hash-board resets pulsed (and held)
// before the chip rail, the rail set to 13.7 V and enabled through the
// selected dsPIC, and the diagnostic read-backs after the enable.
#include "frame.hpp"

#include <brovand/modes/s19j_hybrid/control.hpp>
#include <brovand/modes/s19j_hybrid/enable_events.hpp>
#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand_asic/dspic/dspic.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/board_control.hpp>
#include <brovand_hal/uio.hpp>

#include <fmt/format.h>

#include <chrono>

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

Status reset_sequencing(RunFrame& frame) {
    enable_events::phase_2b_pulsing_hb0_3_reset_20_ms_low(frame.t_ms());
    auto board = brovand_hal::uio::UioDevice::open(frame.env(), board_control_uio(frame.env().root));
    if (!board) {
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
    if (hold <= 20) {
        enable_events::phase_2b_extended_skipped_am2_reset_hold_ms_below(frame.t_ms(), hold);
    } else if (frame.trust_rail) {
        enable_events::phase_2b_extended_skipped_long_reset_hold_bosminer_handoff(frame.t_ms(), hold);
    } else {
        const bool repoint = env_flag("BROVA_AM2_HB_RESET_REPOINT");
        enable_events::phase_2b_extended_s9_pattern_long_reset_hold_ms(frame.t_ms(), hold, repoint);
        auto held = brovand_hal::board_control::hold_am2_reset_sysfs(frame.env(), RESET_SLOTS, hold);
        if (held) {
            enable_events::phase_2b_extended_hb0_3_reset_held_low_ms(frame.t_ms(), hold);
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

Status chip_rail_energize(RunFrame& frame) {
    dspic::DspicHandle handle =
        dspic::DspicHandle::create(*frame.i2c, frame.hw_clock(), frame.selected_pic_addr,
                                   frame.pic_identified ? std::optional<std::uint8_t>(frame.pic_fw) : std::nullopt);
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
    enable_events::phase_3_pic_cold_boot_init_starting_get_version(frame.t_ms(), CHIP_RAIL_MV, frame.bare_warmup_did_run,
                                                                  handle.postjump_keepalive,
                                                                  handle.rejump_before_enable,
                                                                  handle.skip_setvoltage_keep_enable,
                                                                  handle.bosminer_minimal_enable);
    auto booted = dspic::cold_boot_init(handle, CHIP_RAIL_MV, frame.bare_warmup_did_run);
    if (!booted) {
        return brovand_common::fail(
            "PIC cold_boot_init FAILED — without 13.7 V on the chain, ASICs are dead. Aborting init. error: " +
            booted.error().to_string());
    }
    enable_events::dspic_cold_boot_init_returned_ok_setvoltage_applied_enable(frame.t_ms(), CHIP_RAIL_MV);
    return Status{};
}

void verify_chip_rail(RunFrame& frame) {
    if (!frame.i2c || !frame.pic_identified) return;
    // Diagnostic only: the chain enumeration is the rail's real proof.
    dspic::DspicHandle handle =
        dspic::DspicHandle::create(*frame.i2c, frame.hw_clock(), frame.selected_pic_addr, frame.pic_fw);
    auto mv = dspic::read_voltage(handle);
    if (mv) {
        BROVAND_INFO(TARGET, "[T+{}] dsPIC voltage feedback (selected PIC 0x{:02X}, mv={}, target_mv={}) — diagnostic only",
                     frame.t_ms(), frame.selected_pic_addr, *mv, CHIP_RAIL_MV, blog::field("t_ms", frame.t_ms()));
    } else {
        BROVAND_WARN(TARGET, "dsPIC voltage feedback read failed (selected PIC 0x{:02X}) — diagnostic only",
                     frame.selected_pic_addr, blog::text("error", mv.error().to_string()));
    }
}

}  // namespace brovand::s19j_hybrid_mining::detail
