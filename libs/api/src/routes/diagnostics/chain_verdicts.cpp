// The verdict on one chain from the live runtime state, the catalogue of the
// failure modes the firmware knows, and the nonces rejected before they
// became shares.

#include <brovand_api/routes/diagnostics/reports.hpp>

#include <brovand_api/cgminer_luxos.hpp>
#include <brovand_asic/drivers/chip_spec.hpp>

#include <brovand_api/http/readers.hpp>
#include <brovand_api/identity.hpp>
#include <brovand_api/state.hpp>
#include <brovand_api_types/share_validation.hpp>

#include "off_reactor.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include <nlohmann/json.hpp>

namespace brovand_api::rest {

namespace {

using json = nlohmann::json;
namespace sv = brovand_api_types::share_validation;

constexpr std::array<FailureModeRow, 47> FAILURE_MODES{{
    {"fsbl_corruption", "critical", "operator_intervention"},
    {"uboot_env_corrupt", "high", "boot_recovery_slot"},
    {"uimage_corrupt", "high", "boot_recovery_slot"},
    {"rootfs_ubi_corrupt", "high", "boot_recovery_slot"},
    {"am2_missing_fw_setenv", "critical", "operator_intervention"},
    {"service_script_fail", "medium", "daemon_reinit"},
    {"brovand_crash", "high", "daemon_reinit"},
    {"brovand_http_port_collision", "medium", "operator_intervention"},
    {"hybrid_skips_api_server", "medium", "operator_intervention"},
    {"psu_watchdog_miss", "high", "psu_reinit"},
    {"pic_heartbeat_miss", "high", "chain_reinit"},
    {"get_address_zero_chips", "high", "operator_intervention"},
    {"get_address_partial_chips", "medium", "chain_reinit"},
    {"chain_inactive_single_write_miss", "medium", "triple_write_register"},
    {"set_chip_address_broadcast_error", "high", "chain_reinit"},
    {"misc_ctrl_single_write_race", "high", "triple_write_register"},
    {"bm1387_missing_open_core", "high", "chain_reinit"},
    {"bm1362_uart_relay_unwritten", "high", "chain_reinit"},
    {"set_voltage_before_stable_tick_gate", "high", "chain_reinit"},
    {"seventy_five_sec_cliff", "high", "triple_write_register"},
    {"ubi_volume_mismatch", "critical", "operator_intervention"},
    {"switch_firmware_python_crash", "high", "operator_intervention"},
    {"stale_overlay_binary", "critical", "operator_intervention"},
    {"sysupgrade_tarball_name_wrong", "critical", "operator_intervention"},
    {"hot_swap_sigkill_killed_pic", "high", "graceful_restart"},
    {"pool_mining_configure_no_reply", "low", "disable_feature_continue"},
    {"pool_reject_stale", "low", "count_and_continue"},
    {"pool_reject_duplicate", "medium", "operator_intervention"},
    {"pool_reject_low_difficulty", "high", "operator_intervention"},
    {"pool_reject_invalid_version_mask", "medium", "backoff_retry"},
    {"stratum_stall", "medium", "backoff_retry"},
    {"all_pools_exhausted", "high", "backoff_retry"},
    {"pool_unauthorized", "high", "operator_intervention"},
    {"sv2_standard_channel_nonce_exhaustion", "high", "operator_intervention"},
    {"temp_sensor_error", "high", "cut_voltage_and_cap_fans"},
    {"fan_failure", "critical", "cut_voltage_and_cap_fans"},
    {"amlogic_spurious_rpm_zero", "low", "count_and_continue"},
    {"emergency_overtemp", "critical", "cut_voltage_and_cap_fans"},
    {"ina226_failure", "medium", "disable_feature_continue"},
    {"dashboard_failed_to_bind", "critical", "operator_intervention"},
    {"firmware_slot_mismatch", "critical", "operator_intervention"},
    {"psu_rail_undervoltage", "high", "psu_reinit"},
    {"s21_no_pic_gpio_reset", "critical", "operator_intervention"},
    {"am2_raw_sysfs_hb_reset", "high", "backoff_retry"},
    {"s19_pro_i2c_unbind_breaks_psu", "high", "operator_intervention"},
    {"axi_iic_clock_drift_after_softr", "high", "restore_clock_timing"},
    {"am2_degraded_dspic_firmware", "critical", "operator_intervention"},
}};

json bytes_json(const std::array<std::uint8_t, 8>& bytes) {
    json out = json::array();
    for (const std::uint8_t b : bytes) out.push_back(b);
    return out;
}

}  // namespace

void write_local_reject_reason(nlohmann::json& entry, std::uint8_t reason) {
    entry["reason"] = reason <= static_cast<std::uint8_t>(sv::LocalRejectReason::HashAboveTicketTarget)
                          ? sv::reason_name(static_cast<sv::LocalRejectReason>(reason))
                          : std::string_view("hash_above_target");
}

std::span<const FailureModeRow> failure_mode_catalog() { return FAILURE_MODES; }

std::uint8_t expected_chips_for_model(std::string_view model) {
    if (model.find("s19") != std::string_view::npos || model.find("S19") != std::string_view::npos) return 114;
    if (model.find("s21") != std::string_view::npos || model.find("S21") != std::string_view::npos) return 108;
    return 63;
}

brovand_common::runtime::Task<http::Response> diagnostics_chain(http::Request request,
                                                                std::shared_ptr<AppState> state) {
    const http::Query query = http::Query::parse(request.query);
    auto id = http::Query::require(query.unsigned_integer("id", 255), "id");
    if (!id) return diag::ready(std::move(id.error()));
    const auto wanted = static_cast<std::uint8_t>(*id);
    const MinerState runtime = *state->runtime_rx.borrow();
    const auto chain = std::find_if(runtime.chains.begin(), runtime.chains.end(),
                                    [wanted](const ChainState& c) { return c.id == wanted; });
    if (chain == runtime.chains.end()) {
        json known = json::array();
        for (const ChainState& c : runtime.chains) known.push_back(c.id);
        json body = json::object();
        body["error"] = "chain_not_found";
        body["id"] = wanted;
        body["known_chain_ids"] = std::move(known);
        return diag::ready(diag::json_answer(404, body));
    }
    const std::uint8_t chips = chain->chips;
    // The unit's chip profile, as the presence route counts them (an S19 and
    // an S19j Pro differ); without one, the family the identity's model name
    // gives ("Antminer S19j Pro"), never the firmware version text.
    std::uint8_t expected = 0;
    if (const brovand_asic::drivers::ChipSpec* profile = cgminer_luxos::chip_profile_for(current_hardware_info(*state).chip_type)) {
        expected = profile->chips_per_chain;
    } else {
        expected = expected_chips_for_model(resolve_hardware_identity(*state).identity.device_model.value_or(""));
    }
    const bool nonces = chain->hashrate_ghs > 0.0;
    json body = json::object();
    body["schema"] = "brovand-api-types::hashboard_diagnostics v1";
    body["id"] = wanted;
    body["observation"] = {{"chips_detected", chips}, {"chips_expected", expected}, {"nonces_returning", nonces}};
    if (chips == 0) {
        body["verdict"] = "no_chips_detected";
        body["repair_action"] = "inspect_control_board_cable";
        body["break_point_chip_idx"] = nullptr;
    } else if (chips < expected) {
        body["verdict"] = "partial_chain_break";
        body["repair_action"] = "replace_chip_at_break_point";
        body["break_point_chip_idx"] = static_cast<unsigned>(chips) + 1;
    } else if (nonces) {
        body["verdict"] = "healthy";
        body["repair_action"] = "no_action_required";
        body["break_point_chip_idx"] = nullptr;
    } else {
        body["verdict"] = "nonces_not_returning";
        body["repair_action"] = "reflow_response_chain_path";
        body["break_point_chip_idx"] = nullptr;
    }
    return diag::ready(diag::json_answer(200, body));
}

brovand_common::runtime::Task<http::Response> diagnostics_failure_modes(http::Request /*request*/,
                                                                        std::shared_ptr<AppState> /*state*/) {
    json modes = json::array();
    for (const FailureModeRow& row : FAILURE_MODES) {
        modes.push_back({{"mode", row.mode}, {"severity", row.severity}, {"recovery", row.recovery}});
    }
    json body = json::object();
    body["schema"] = "brovand-api-types::failure_mode v1";
    body["count"] = FAILURE_MODES.size();
    body["modes"] = std::move(modes);
    return diag::ready(diag::json_answer(200, body));
}

brovand_common::runtime::Task<http::Response> diagnostics_local_rejects(http::Request request,
                                                                        std::shared_ptr<AppState> state) {
    const http::Query query = http::Query::parse(request.query);
    auto limit = query.unsigned_integer("limit", std::numeric_limits<std::uint64_t>::max());
    if (!limit) return diag::ready(std::move(limit.error()));
    std::vector<sv::LocalRejectEntry> entries;
    std::uint64_t capacity = 0;
    std::uint64_t total = 0;
    if (state->local_rejects) {
        const std::lock_guard lock(state->local_rejects->mutex);
        const sv::LocalRejectRing& ring = state->local_rejects->ring;
        capacity = ring.max_entries();
        total = ring.total_seen();
        const std::uint64_t effective = limit->has_value() ? std::min<std::uint64_t>(**limit, capacity) : capacity;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(ring.size(), effective));
        entries = ring.newest(n);
    }
    json rejects = json::array();
    for (const sv::LocalRejectEntry& e : entries) {
        json entry = json::object();
        entry["seq"] = e.seq;
        entry["timestamp_ms"] = e.timestamp_ms;
        entry["chain_id"] = e.chain_id;
        entry["chip_index"] = e.chip_index;
        entry["nonce"] = e.nonce;
        entry["work_id"] = e.work_id;
        entry["midstate_idx"] = e.midstate_idx;
        entry["fpga_work_id_raw"] = e.fpga_work_id_raw;
        entry["generation_age"] = e.generation_age;
        entry["computed_hash_be_first8"] = bytes_json(e.computed_hash_be_first8);
        entry["share_target_be_first8"] = bytes_json(e.share_target_be_first8);
        write_local_reject_reason(entry, e.reason);
        rejects.push_back(std::move(entry));
    }
    json body = json::object();
    body["schema"] = sv::LOCAL_REJECT_RING_SCHEMA;
    body["ring_capacity"] = capacity;
    body["total_seen"] = total;
    body["returned"] = rejects.size();
    body["rejects"] = std::move(rejects);
    return diag::ready(diag::json_answer(200, body));
}

}  // namespace brovand_api::rest
