// Phase 1 of a native run: the selected dsPIC woken (Phase 0d) and
// identified by its firmware byte, which every later voltage step uses.
#include "frame.hpp"

#include <brovand/modes/s19j_hybrid/bringup_events.hpp>
#include <brovand/modes/s19j_hybrid/dspic.hpp>
#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand_asic/dspic/bosminer_warmup.hpp>
#include <brovand_asic/dspic/dspic.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/log.hpp>

#include <fmt/format.h>

namespace brovand::s19j_hybrid_mining::detail {

namespace {

namespace dspic = brovand_asic::dspic;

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

}  // namespace

Status phase1_pic_init(RunFrame& frame) {
    bringup_events::phase_1_pic_init_i2c_0x_active_chain_gated(frame.active_mask, frame.selected_pic_addr);
    if (!frame.i2c) return brovand_common::fail("AM2 I2C service missing for PIC init");
    phase0d_warmup(frame);
    if (frame.cancelled()) return Status{};

    frame.trust_rail = env_flag("BROVA_AM2_TRUST_RAIL_FALLBACK");
    auto version = pic_get_version(*frame.i2c, *frame.hw_clock(), frame.selected_pic_addr);
    std::uint8_t fw = 0x89;
    if (version) {
        fw = *version;
        bringup_events::dspic_fw_byte_0x_validated_against_known_dspic_firmware(frame.t_ms(), fw);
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
