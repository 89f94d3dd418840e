// Phase 1 of a native run: the selected dsPIC woken (Phase 0d) and
// identified by its firmware byte, which every later voltage step uses.
#include "frame.hpp"

#include <brovand/modes/s19j_hybrid/bringup_events.hpp>
#include <brovand/modes/s19j_hybrid/dspic.hpp>
#include <brovand/modes/s19j_hybrid/enable_events.hpp>
#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand_asic/dspic/bosminer_warmup.hpp>
#include <brovand_asic/dspic/dspic.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/log.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>

namespace brovand::s19j_hybrid_mining::detail {

namespace {

namespace dspic = brovand_asic::dspic;
namespace blog = brovand_common::log;

bool exactly_one(std::string_view name) {
    const auto v = brovand_common::env::var(name);
    return v && *v == "1";
}

void phase0d_warmup(RunFrame& frame) {
    frame.bare_warmup_did_run = false;
    if (!frame.config().mining.am2_dspic_warmup_before_get_version) {
        bringup_events::phase_0d_warmup_disabled_config_am2_dspic_warmup_before();
        return;
    }
    const bool strace = env_flag("BROVA_AM2_PIC_RESET_STRACE_DERIVED");
    if (!strace && !env_flag("BROVA_AM2_PIC_RESET_AND_START_APP")) {
        bringup_events::phase_0d_warmup_config_enabled_but_env_gate_brova();
        return;
    }
    const std::string_view variant = strace ? "wave28-strace-derived" : "s9-era-bare-with-jump";
    bringup_events::phase_0d_pic_reset_start_app_warmup_variant(frame.t_ms(), frame.selected_pic_addr, variant);
    auto warmed = run_dspic_warmup(frame.env().root, *frame.i2c, frame.selected_pic_addr);
    if (!warmed) {
        bringup_events::phase_0d_warmup_prelude_failed_falling_through_legacy_get(warmed.error().to_string(),
                                                                                frame.selected_pic_addr);
        return;
    }
    frame.bare_warmup_did_run = true;
}

std::string sample_text(const std::vector<std::uint8_t>& read) {
    return read.empty() ? std::string("None") : fmt::format("Some({})", read.front());
}

bool dumy_known(std::uint8_t b) { return b == 0x82 || b == 0x86 || b == 0x89 || b == 0x8A; }

}  // namespace

// A rung's cycle maximum: a plain decimal u32 with one optional "+",
// anything else 0 (the rung off), at most 16.
std::uint32_t reverify_max(std::string_view name) {
    const auto v = brovand_common::env::var(name);
    if (!v) return 0;
    std::string_view text = *v;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return 0;
    std::uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (n > 0xFFFF'FFFFULL) return 0;
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 16));
}

// The firmware byte a controller echoes without a command: two lone reads,
// stable when both agree on a known byte.
Result<std::uint8_t> dumy_read(const brovand_hal::i2c::I2cServiceHandle& i2c, brovand_hal::HwClock& clock,
                               std::uint8_t addr) {
    using brovand_hal::i2c::I2cStep;
    std::vector<std::string> samples;
    for (std::uint32_t attempt = 1; attempt <= 3; ++attempt) {
        auto first = i2c.transaction(addr, {I2cStep::SetTimeout{10}, I2cStep::Read{1}});
        auto second = first ? i2c.transaction(addr, {I2cStep::DelayMs{20}, I2cStep::Read{1}}) : decltype(first){};
        if (first && second && !first->empty() && !second->empty()) {
            const std::vector<std::uint8_t>& a = first->back();
            const std::vector<std::uint8_t>& b = second->back();
            samples.push_back(fmt::format("dumy#{}:[{},{}]", attempt, sample_text(a), sample_text(b)));
            if (!a.empty() && !b.empty() && a.front() == b.front() && dumy_known(a.front())) {
                BROVAND_INFO(TARGET, "PIC service dumy_read stable FW byte", blog::field("attempt", attempt),
                             blog::text("fw", fmt::format("0x{:02X}", a.front())));
                return a.front();
            }
        }
        clock.sleep(std::chrono::milliseconds(50));
    }
    return brovand_common::fail(fmt::format("dumy_read at 0x{:02X}: no stable known FW byte after 3 attempts; samples: {}",
                                            addr, fmt::join(samples, " | ")));
}

namespace {

std::uint8_t reset_jump_rung(RunFrame& frame, std::uint32_t max) {
    const std::uint8_t addr = frame.selected_pic_addr;
    bringup_events::rung_2_reset_jump_cold_engage_left_dspic_fw(frame.t_ms(), addr, max,
                                                                dspic::bosminer_warmup::reset_dwell_ms());
    std::uint8_t fw = 0x82;
    std::uint32_t cycle = 1;
    for (; cycle <= max; ++cycle) {
        auto sent = dspic::bosminer_warmup::reset_jump_reverify(*frame.i2c, addr);
        if (sent) {
            bringup_events::rung_2_reset_jump_attempt_flush_reset_jump_re(frame.t_ms(), addr, cycle, max);
        } else {
            bringup_events::rung_2_reset_jump_attempt_re_verify_emit_failed(addr, cycle, sent.error().to_string(), max);
        }
        auto reread = pic_get_version(*frame.i2c, *frame.hw_clock(), addr);
        if (!reread) {
            bringup_events::rung_2_reset_jump_attempt_get_version_re_read(addr, cycle, reread.error().message(), max);
            continue;
        }
        fw = *reread;
        bringup_events::rung_2_reset_jump_attempt_get_version_fw_byte(frame.t_ms(), addr, cycle, fw, max);
        if (fw != 0x82) break;
    }
    if (fw == 0x89) {
        bringup_events::rung_2_reset_jump_dspic_reached_fw_0x89_framed(frame.t_ms(), addr, cycle);
        return fw;
    }
    if (fw != 0x82) bringup_events::rung_2_reset_jump_get_version_read_non_0x82(addr, fw);
    bringup_events::rung_2_reset_jump_re_verify_exhausted_cycle_s(frame.t_ms(), addr, max, fw);
    return fw;
}

std::uint8_t jump_only_rung(RunFrame& frame, std::uint32_t max) {
    const std::uint8_t addr = frame.selected_pic_addr;
    bringup_events::rung_2_cold_engage_left_dspic_fw_0x82_bootloader(frame.t_ms(), addr, max);
    std::uint8_t fw = 0x82;
    std::uint32_t attempt = 1;
    for (; attempt <= max; ++attempt) {
        auto sent = dspic::bosminer_warmup::jump_only_reverify(*frame.i2c, addr);
        if (sent) {
            bringup_events::rung_2_attempt_flush_framed_jump_re_issued_no(frame.t_ms(), addr, attempt, max);
        } else {
            enable_events::rung_2_attempt_jump_only_re_verify_emit_failed(addr, attempt, sent.error().to_string(), max);
        }
        auto reread = pic_get_version(*frame.i2c, *frame.hw_clock(), addr);
        if (!reread) {
            enable_events::rung_2_attempt_get_version_re_read_failed_non(addr, attempt, reread.error().message(), max);
            continue;
        }
        fw = *reread;
        enable_events::rung_2_attempt_get_version_fw_byte_0x(frame.t_ms(), addr, attempt, fw, max);
        if (fw != 0x82) break;
    }
    if (fw == 0x89) {
        enable_events::rung_2_dspic_reached_fw_0x89_framed_app_mode(frame.t_ms(), addr, attempt);
        return fw;
    }
    if (fw != 0x82) enable_events::rung_2_get_version_read_non_0x82_non_0x89(addr, fw);
    enable_events::rung_2_jump_only_re_verify_exhausted_attempt_s(frame.t_ms(), addr, max, fw);
    return fw;
}

}  // namespace

Status phase1_pic_init(RunFrame& frame) {
    bringup_events::phase_1_pic_init_i2c_0x_active_chain_gated(frame.active_mask, frame.selected_pic_addr);
    if (!frame.i2c) return brovand_common::fail("AM2 I2C service missing for PIC init");
    phase0d_warmup(frame);
    if (frame.cancelled()) return Status{};

    frame.trust_rail = env_flag("BROVA_AM2_TRUST_RAIL_FALLBACK");
    const bool standalone = matches_xil25_kovu_fingerprint(frame.env().root);
    auto version = pic_get_version(*frame.i2c, *frame.hw_clock(), frame.selected_pic_addr);
    std::uint8_t fw = 0x89;
    if (version) {
        fw = *version;
        bringup_events::dspic_fw_byte_0x_validated_against_known_dspic_firmware(frame.t_ms(), fw);
        // Application firmware at the first read means another miner engaged
        // the controller before us: this run is warm, not a cold start.
        if (!frame.trust_rail && standalone && (fw == 0x89 || fw == 0x8A)) {
            bringup_events::d8_6_cold_precondition_not_met_standalone_run_but(fw);
        }
    } else if (!frame.trust_rail) {
        return std::unexpected(fail_with_ladder(
            frame, Ladder::Preflight, "pic-get-version-failed",
            Error(fmt::format("PIC GET_VERSION failed at 0x{:02X}: dsPIC ACKs but returned no valid framed/short "
                              "response. Refusing trust-rail fallback by default because production voltage control "
                              "requires a validated PIC firmware byte. Set BROVA_AM2_TRUST_RAIL_FALLBACK=1 for a "
                              "lab-only blind chain probe. error: {}",
                              frame.selected_pic_addr, version.error().message()))));
    } else {
        bringup_events::brova_am2_trust_rail_fallback_enabled_continuing_after_dspic(version.error().message());
        bringup_events::lab_only_trust_rail_fallback_pic_get_version_failed(frame.selected_pic_addr);
        auto detected = dumy_read(*frame.i2c, *frame.hw_clock(), frame.selected_pic_addr);
        if (detected) {
            bringup_events::trust_rail_dumy_read_recovered_fw_byte_using_detected(frame.selected_pic_addr, *detected);
            fw = *detected;
        } else {
            bringup_events::trust_rail_dumy_read_also_failed_defaulting_0x89_framing(frame.selected_pic_addr,
                                                                                   detected.error().message());
        }
    }

    if (standalone && fw == 0x82) {
        const std::uint32_t reset_jump_max = reverify_max("BROVA_AM2_DSPIC_RESET_JUMP_REVERIFY_MAX");
        const std::uint32_t jump_max = reverify_max("BROVA_AM2_DSPIC_JUMP_REVERIFY_MAX");
        if (reset_jump_max > 0) {
            fw = reset_jump_rung(frame, reset_jump_max);
        } else if (jump_max > 0) {
            fw = jump_only_rung(frame, jump_max);
        }
    }

    const dspic::DspicFirmware klass = dspic::firmware_for_set_voltage(fw);
    if (klass.kind == dspic::DspicFirmware::Kind::Fw86Bare && !exactly_one("BROVA_AM2_TRUST_DEGRADED_FW")) {
        shut_down_psu_after_pic_preflight_failure(frame.cancel(), frame.psu, frame.psu_heartbeat);
        return brovand_common::fail(fmt::format(
            "PIC 0x{:02X}: {}", frame.selected_pic_addr, dspic::degraded_firmware_refusal("AM2 cold boot voltage enable")));
    }
    frame.pic_identified = version.has_value();
    frame.pic_fw = fw;
    return Status{};
}

}  // namespace brovand::s19j_hybrid_mining::detail
