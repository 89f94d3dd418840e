// Phase 1 of a native run: the selected dsPIC woken (Phase 0d) and
// identified by its firmware byte, which every later voltage step uses.
#include "frame.hpp"

#include <brovand/modes/s19j_hybrid/bringup_events.hpp>
#include <brovand/modes/s19j_hybrid/dspic.hpp>
#include <brovand/modes/s19j_hybrid/enable_events.hpp>
#include <brovand/modes/s19j_hybrid/hard_stop.hpp>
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

using brovand_hal::i2c::I2cStep;

// Plain 32-byte reads from the hash-board EEPROMs: bus traffic that may wake
// the dsPICs' state machines without touching their command parsers.
void eeprom_bus_warmup(RunFrame& frame) {
    for (const std::uint8_t addr : {std::uint8_t{0x50}, std::uint8_t{0x52}}) {
        auto read = frame.i2c->transaction(addr, {I2cStep::SetTimeout{10}, I2cStep::Read{32}});
        if (!read || read->empty()) {
            BROVAND_WARN(TARGET, "EEPROM bus warm-up read failed (non-fatal: the bus activity may still wake the dsPIC)",
                         blog::text("eeprom_addr", fmt::format("0x{:02X}", addr)),
                         blog::text("error", read ? std::string("no bytes") : read.error().to_string()));
            continue;
        }
        const std::vector<std::uint8_t>& bytes = read->back();
        std::vector<std::string> first;
        for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) first.push_back(fmt::format("{:02X}", bytes[i]));
        BROVAND_INFO(TARGET, "[T+{}] EEPROM bus warm-up OK (bus activity may have woken the dsPIC state machine)",
                     frame.t_ms(), blog::field("t_ms", frame.t_ms()),
                     blog::text("eeprom_addr", fmt::format("0x{:02X}", addr)), blog::field("bytes_read", bytes.size()),
                     blog::text("first_8", fmt::format("{}", fmt::join(first, " "))));
    }
}

enum class Variant : std::uint8_t { Framed, BareNoJump, BareWithJump };

dspic::bosminer_warmup::AsicResult<void> warm(const RunFrame& frame, Variant variant, std::uint8_t addr) {
    switch (variant) {
        case Variant::Framed: return run_dspic_warmup(frame.env().root, *frame.i2c, addr);
        case Variant::BareNoJump: return dspic::bosminer_warmup::run_bosminer_warmup_no_jump(*frame.i2c, addr);
        case Variant::BareWithJump: break;
    }
    return dspic::bosminer_warmup::run_bosminer_warmup(*frame.i2c, addr);
}

// A controller is there when it answers a bare GET_VERSION after a flush
// with a byte other than 0xFF.
bool dspic_presence_probe(const RunFrame& frame, std::uint8_t addr) {
    auto probe = frame.i2c->transaction(
        addr, {I2cStep::SetTimeout{10}, I2cStep::WriteByteByByte{{0, 0, 0, 0, 0, 0, 0, 0}}, I2cStep::DelayMs{10},
               I2cStep::Write{{0x55, 0xAA, 0x17}}, I2cStep::DelayMs{10}, I2cStep::Read{1}});
    if (!probe || probe->empty() || probe->back().empty()) return false;
    return probe->back().front() != 0xFF;
}

void bus_prime_warmup(RunFrame& frame, Variant variant) {
    std::vector<std::uint8_t> others = active_chain_pic_addresses(frame.active_mask);
    std::erase(others, frame.selected_pic_addr);
    for (const std::uint8_t addr : others) {
        if (!dspic_presence_probe(frame, addr)) {
            // A warm-up into an absent controller can wedge the bus's AXI IIC
            // controller for everyone.
            BROVAND_WARN(TARGET,
                         "[T+{}] Phase 0d bus-prime: skipping ABSENT dsPIC 0x{:02X} (presence probe I/O error or 0xFF)",
                         frame.t_ms(), addr, blog::field("t_ms", frame.t_ms()),
                         blog::text("addr", fmt::format("0x{:02X}", addr)));
            continue;
        }
        bringup_events::phase_0d_wave_55l_bus_prime_warmup_0x_before(frame.t_ms(), addr, frame.selected_pic_addr);
        auto warmed = warm(frame, variant, addr);
        if (warmed) {
            bringup_events::phase_0d_wave_55l_bus_prime_warmup_0x_ok(addr);
        } else {
            bringup_events::phase_0d_wave_55l_bus_prime_warmup_0x_failed(addr, warmed.error().to_string());
            frame.hw_clock()->sleep(std::chrono::milliseconds(300));
        }
    }
}

// Five framed heartbeats a second apart after the prelude: the warm-up only
// counts when every one of them landed.
bool idle_heartbeats(RunFrame& frame) {
    bringup_events::phase_0d_warmup_prelude_emitted_ok_running_5x1hz_idle(frame.t_ms());
    dspic::DspicHandle handle = dspic::DspicHandle::create(*frame.i2c, frame.hw_clock(), frame.selected_pic_addr, 0x89);
    constexpr std::uint8_t HEARTBEAT[] = {0x55, 0xAA, 0x04, 0x16, 0x00, 0x1A};
    std::uint32_t ok = 0;
    for (std::uint32_t tick = 1; tick <= 5; ++tick) {
        if (!frame.pause(std::chrono::seconds(1))) return false;
        auto beat = dspic::write_frame_guarded(handle, HEARTBEAT);
        if (beat) {
            ++ok;
            bringup_events::phase_0d_idle_heartbeat_ok(tick, ok);
        } else {
            bringup_events::phase_0d_idle_heartbeat_failed_non_fatal_continuing(tick, beat.error().to_string());
        }
    }
    bringup_events::phase_0d_warmup_complete_5_stable_heartbeats_proceeding_get(frame.t_ms(), ok);
    return ok == 5;
}

void phase0d_warmup(RunFrame& frame, bool standalone) {
    frame.bare_warmup_did_run = false;
    if (!frame.config().mining.am2_dspic_warmup_before_get_version) {
        bringup_events::phase_0d_warmup_disabled_config_am2_dspic_warmup_before();
        return;
    }
    const bool strace = env_flag("BROVA_AM2_PIC_RESET_STRACE_DERIVED");
    if (!strace && !standalone && !env_flag("BROVA_AM2_PIC_RESET_AND_START_APP")) {
        bringup_events::phase_0d_warmup_config_enabled_but_env_gate_brova();
        return;
    }
    const bool framed = standalone || strace;
    const bool no_jump = !framed && env_flag("BROVA_AM2_PIC_RESET_NO_JUMP");
    Variant variant = Variant::BareWithJump;
    std::string_view label = "s9-era-bare-with-jump";
    if (standalone && !strace) {
        variant = Variant::Framed;
        label = "wave56-standalone-re-fix-framed";
    } else if (strace) {
        variant = Variant::Framed;
        label = "wave28-strace-derived";
    } else if (no_jump) {
        variant = Variant::BareNoJump;
        label = "s9-era-bare-no-jump";
    }
    bringup_events::phase_0d_pic_reset_start_app_warmup_variant(frame.t_ms(), frame.selected_pic_addr, label);
    if (env_flag("BROVA_AM2_VOLTAGE_ENABLE_ALL_ACTIVE_PICS")) bus_prime_warmup(frame, variant);
    auto warmed = warm(frame, variant, frame.selected_pic_addr);
    if (!warmed) {
        bringup_events::phase_0d_warmup_prelude_failed_falling_through_legacy_get(warmed.error().to_string(),
                                                                                frame.selected_pic_addr);
        return;
    }
    if (env_flag("BROVA_AM2_DSPIC_BOSMINER_FAITHFUL")) {
        bringup_events::phase_0d_wave_42_warmup_prelude_emitted_ok_bosminer(frame.t_ms());
        frame.hw_clock()->sleep(std::chrono::milliseconds(500));
        bringup_events::phase_0d_wave_42_500_ms_settle_complete_proceeding(frame.t_ms());
        frame.bare_warmup_did_run = true;
        return;
    }
    frame.bare_warmup_did_run = idle_heartbeats(frame);
}

// The LM75A pass-through warm-up of the selected controller, and of the
// chain's own controller when only the sensors should wake it.
void sensor_warmups(RunFrame& frame, bool standalone) {
    const bool lm75 = (exactly_one("BROVA_AM2_DSPIC_BOSMINER_LM75_PASSTHROUGH") || standalone) &&
                      !env_flag("BROVA_AM2_SKIP_LM75_PASSTHROUGH");
    if (lm75) {
        bringup_events::phase_0d_post_wave_55f_lm75a_passthrough_warmup_engaged(frame.t_ms(), frame.selected_pic_addr, 17,
                                                                               frame.bare_warmup_did_run);
        auto warmed = dspic::bosminer_warmup::warmup_with_sensor_prelude(*frame.i2c, frame.selected_pic_addr);
        if (warmed) {
            bringup_events::phase_0d_post_wave_55f_lm75a_passthrough_warmup_ok(frame.t_ms(), frame.selected_pic_addr);
        } else {
            bringup_events::phase_0d_post_wave_55f_lm75a_passthrough_warmup_failed(frame.selected_pic_addr,
                                                                                  warmed.error().to_string());
        }
    }
    if (!exactly_one("BROVA_AM2_DSPIC_SENSOR_ONLY")) return;
    if (!frame.effective_chain_dspic_addr) {
        bringup_events::ghidra_re_part_b_sensor_only_set_but_no(frame.t_ms());
        return;
    }
    const std::uint8_t chain = *frame.effective_chain_dspic_addr;
    if (chain == frame.selected_pic_addr) {
        bringup_events::ghidra_re_part_b_sensor_only_set_but_effective(frame.t_ms(), frame.selected_pic_addr);
        return;
    }
    bringup_events::ghidra_re_part_b_sensor_only_also_warming_effective(frame.t_ms(), frame.selected_pic_addr, chain, 17);
    auto warmed = dspic::bosminer_warmup::warmup_with_sensor_prelude(*frame.i2c, chain);
    if (warmed) {
        bringup_events::ghidra_re_part_b_chain_dspic_0x_lm75a_passthrough(frame.t_ms(), chain);
    } else {
        bringup_events::ghidra_re_part_b_chain_dspic_lm75a_passthrough_warmup(chain, warmed.error().to_string());
    }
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
    std::vector<std::string> samples;
    for (std::uint32_t attempt = 1; attempt <= 3; ++attempt) {
        auto first = i2c.transaction(addr, {I2cStep::SetTimeout{10}, I2cStep::Read{1}});
        auto second = i2c.transaction(addr, {I2cStep::DelayMs{20}, I2cStep::Read{1}});
        // A failed transaction leaves the attempt unrecorded.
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
    for (; cycle <= max && !frame.cancelled(); ++cycle) {
        auto sent = dspic::bosminer_warmup::reset_jump_reverify(*frame.i2c, addr);
        if (sent) {
            bringup_events::rung_2_reset_jump_attempt_flush_reset_jump_re(frame.t_ms(), addr, cycle, max);
        } else {
            bringup_events::rung_2_reset_jump_attempt_re_verify_emit_failed(addr, cycle, sent.error().to_string(), max);
        }
        auto reread = pic_get_version(*frame.i2c, *frame.hw_clock(), addr, frame.stop_check());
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
    for (; attempt <= max && !frame.cancelled(); ++attempt) {
        auto sent = dspic::bosminer_warmup::jump_only_reverify(*frame.i2c, addr);
        if (sent) {
            bringup_events::rung_2_attempt_flush_framed_jump_re_issued_no(frame.t_ms(), addr, attempt, max);
        } else {
            enable_events::rung_2_attempt_jump_only_re_verify_emit_failed(addr, attempt, sent.error().to_string(), max);
        }
        auto reread = pic_get_version(*frame.i2c, *frame.hw_clock(), addr, frame.stop_check());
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
    if (env_flag("BROVA_AM2_EEPROM_BUS_WARMUP")) eeprom_bus_warmup(frame);
    // The standalone flag: the cold-start recipe of the .25 board.
    const bool standalone = env_flag("BROVA_AM2_STANDALONE_RE_FIX") && matches_xil25_kovu_fingerprint(frame.env().root);
    phase0d_warmup(frame, standalone);
    if (frame.cancelled()) return Status{};
    sensor_warmups(frame, standalone);
    if (frame.cancelled()) return Status{};

    frame.trust_rail = env_flag("BROVA_AM2_TRUST_RAIL_FALLBACK");
    const bool xil25 = matches_xil25_kovu_fingerprint(frame.env().root);
    auto version = pic_get_version(*frame.i2c, *frame.hw_clock(), frame.selected_pic_addr, frame.stop_check());
    // Retries a stop cut short are the stop, not a controller that failed.
    if (frame.cancelled()) return Status{};
    std::uint8_t fw = 0x89;
    if (version) {
        fw = *version;
        bringup_events::dspic_fw_byte_0x_validated_against_known_dspic_firmware(frame.t_ms(), fw);
        // Application firmware at the first read means another miner engaged
        // the controller before us: this run is warm, not a cold start.
        if (!frame.trust_rail && xil25 && (fw == 0x89 || fw == 0x8A)) {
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

    if (xil25 && fw == 0x82) {
        const std::uint32_t reset_jump_max = reverify_max("BROVA_AM2_DSPIC_RESET_JUMP_REVERIFY_MAX");
        const std::uint32_t jump_max = reverify_max("BROVA_AM2_DSPIC_JUMP_REVERIFY_MAX");
        if (reset_jump_max > 0) {
            fw = reset_jump_rung(frame, reset_jump_max);
        } else if (jump_max > 0) {
            fw = jump_only_rung(frame, jump_max);
        }
        if (frame.cancelled()) return Status{};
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
