#include <brovand_api/routes/catalogs/readiness.hpp>

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace brovand_api::rest {

namespace {

using nlohmann::json;

constexpr std::string_view REPO = PROJECT_REPOSITORY_URL;

struct FeatureRow {
    ReadinessRowTexts texts;
    std::vector<std::string_view> blockers;
};

// The nine rows, in document order.
std::vector<FeatureRow> feature_rows() {
    return {
        {{"decentralization_gate", "Decentralization Gate", "partial", "P0 invariant",
          "BraiinsOS/VNish/LuxOS commercial or proprietary surfaces",
          "Keeps BROVA_OS local-first, fee-transparent, repairable, and clean-room.",
          "Policy is documented and donation is visible; this read-only contract now makes the gate "
          "machine-readable.",
          "Parity pressure can introduce hidden dependencies, copied behavior, or misleading live claims.",
          "Require gate fields before promoting any competitive feature.",
          "Every promoted feature reports license, fee route, offline behavior, source basis, repair default, home "
          "safety, and docs link.",
          "clean_room_policy_and_firmware_manifest", "static_firmware_contract", "proven_policy_partial_runtime_audit",
          REPO},
         {"full network dependency audit not completed"}},
        {{"s19jpro_139_native_mining", "S19j Pro .139 Native Mining", "blocked", "P0",
          "Stock Bitmain and BraiinsOS reliably bring up PIC/APW/UART before mining.",
          "Prevents home miners from being pushed onto an unreliable native path.",
          "13.7V rail is proven; chain UART RX remains 0 across ttyS1-4.",
          "Blind FPGA, PIC, APW, or UART writes can strand hardware or hide a stock-regression.",
          "Read-only FPGA/UIO state capture, then one gated relay experiment only with rollback proof.",
          "Cold boot records voltage, fans, relay regs, UART counters, accepted shares or rollback result.",
          "live_probe_and_brovan_re_notes", REPO, "proven_blocker", REPO},
         {"FPGA relay write authority unknown", "UART RX zero", "accepted shares not proven"}},
        {{"donation_transparency", "Transparent Donation Route", "partial", "P0 invariant",
          "Competitors commonly use license fees, mandatory fees, or commercial activation.",
          "Makes revenue routing visible and disableable for sovereign home miners.",
          "Donation config and active pool.donating surfaces exist; default-policy wording and donation-off route "
          "tests still need closure.",
          "Any hidden or ambiguous route breaks trust and decentralization.",
          "Keep donation explicit, bounded, disableable, and labelled as donation rather than a fee.",
          "Donation-off soak proves zero donation pool connects/submits; donation-on exposes percent, worker, cycle, "
          "and active state.",
          "firmware_config_and_stratum_code", "config/API/UI contract plus future soak",
          "proven_surfaces_missing_soak", REPO},
         {"donation-off route test not run", "default wording mismatch in older docs"}},
        {{"watt_target_mining", "Watt Target Mining", "partial", "P1", "BraiinsOS and LuxOS expose watt-target operation.",
          "Lets home miners stay inside circuit and heat budgets.",
          "Power estimate, circuit cap, and watt-cap state exist; measured closed-loop watt PID is not proven across "
          "targets.",
          "Estimated power must not authorize upward tuning or residential circuit overrun.",
          "Expose readiness and allow only downward clamps until measured telemetry is trusted.",
          "Invalid or estimated-only telemetry blocks upward tuning; measured cap tests stay within derated circuit "
          "budget.",
          "clean_room_power_model_and_live_power_estimate", "status/power watch state plus future PDU/PMBus evidence",
          "partial", REPO},
         {"measured power authority incomplete", "cross-family soak missing"}},
        {{"autotuning", "Autotuning", "blocked", "P0/P1", "BraiinsOS, VNish, and LuxOS ship production tuning loops.",
          "Improves efficiency without making home users hand-tune voltage/frequency.",
          "Autotuner architecture, visibility, saved profiles, and family capability gates exist; broad live "
          "activation is not proven.",
          "Bad frequency or voltage can lower hashrate, raise HW errors, or damage hardware.",
          "Promote one guarded S9/BM1387 canary before any wider family enablement.",
          "Canary tune holds thermal/circuit caps, raises no HW-error regression, and rolls back to last-known-good "
          "profile.",
          "clean_room_autotuner_code_and_hw_soak_plan", "autotuner visibility API plus future live canary",
          "partial_architecture_blocked_runtime", "docs/AUTOTUNER_DEEP_RESEARCH.md"},
         {"live tuning soak missing", "rollback not proven across families"}},
        {{"pool_failover", "Pool Failover", "partial", "P1",
          "Stock, BraiinsOS, VNish, and LuxOS support failover behavior.",
          "Improves uptime without touching mining hardware.",
          "Pool failover code/config surfaces exist, but dashboard/runtime proof needs exact switch reason and "
          "pending-share accounting.",
          "Wrong failover can lose shares, flap pools, or hide rejected/unresolved work.",
          "Expose active pool index, switch reason, failure counters, and stale-job flushing proof.",
          "Mock primary fails; miner switches to failover, flushes stale jobs, preserves accounting, and returns only "
          "after stable primary.",
          "stratum_v1_clean_room_code", "stratum client tests plus future mock-pool integration", "partial", REPO},
         {"mock failover integration pending", "dashboard switch reason incomplete"}},
        {{"home_safe_profiles", "Home Safe Profiles", "saved_only", "P1",
          "VNish/LuxOS expose profile-style UX; stock is simple and familiar.",
          "Gives beginners quiet, circuit-safe choices with expert override.",
          "Home mode, presets, night concepts, and safety caps exist; some profile/night writes are saved-only or "
          "not runtime-proven.",
          "UI must not claim live fan, watt, voltage, or frequency changes unless the daemon applies them.",
          "Return saved/applied/requires_restart/effective_source for home target, night, and profiles.",
          "Dashboard never claims active profile application unless API reports runtime adoption.",
          "home_mode_config_and_dashboard_contract", "config/API response contract",
          "proven_gap_no_hardware_change_needed", REPO},
         {"atomic profile apply contract missing", "night-mode runtime source mismatch"}},
        {{"stock_liveness_supervisor", "Stock-Style Liveness Supervisor", "not_implemented", "P0/P1",
          "Stock Bitmain monitor loops restart miner processes when liveness fails.",
          "Prevents process-alive but non-mining states from persisting unattended.",
          "Crash wrapper and health APIs exist, but a dry-run miner-liveness supervisor and persistent event ring "
          "are not implemented.",
          "Active restarts must prove voltage-off, bounded restart loops, and fan-safe behavior before promotion.",
          "Start with dry-run read-only liveness events for :8080, :4028, share/nonce age, and upgrade state.",
          "Dry-run detects killed daemon, hung API, and stale mining without hardware writes or restart actions.",
          "stock_baseline_re_memory_and_local_scripts", "future local API/CGMiner poller", "known_gap", REPO},
         {"dry-run supervisor absent", "persistent event ring absent", "active restart proof absent"}},
        {{"fleet_management", "Fleet Management", "not_implemented", "P2",
          "LuxOS Commander-style fleet inventory and batch operations are mature.",
          "Supports home miners with several units without forcing cloud control.",
          "/api/fleet/discover is currently not implemented; autotuner fleet-profile export exists.",
          "Batch mutation can misconfigure or brick many miners if promoted early.",
          "Build local-first read-only inventory before any batch apply path.",
          "Fleet view lists local miners with model/version/status from validated live data; batch apply remains "
          "disabled.",
          "local_first_clean_room_api_plan", "future LAN inventory only", "known_gap",
          "docs/COMPETITIVE_FEATURE_MATRIX.md"},
         {"read-only discovery missing", "no batch rollback matrix"}},
    };
}

json string_list(std::initializer_list<std::string_view> texts) {
    json out = json::array();
    for (const auto t : texts) out.push_back(t);
    return out;
}

json donation_object() {
    json d = json::object();
    d["current_cycle_duration_s"] = nullptr;
    d["current_enabled"] = nullptr;
    d["current_percent"] = nullptr;
    d["current_state_source"] = "not_read_by_static_contract";
    d["cycle_duration_s_default"] = 3600;
    d["default_enabled"] = true;
    d["default_percent"] = 2.0;
    d["disable_supported"] = true;
    d["donation_off_test_status"] = "not_run";
    d["pool_visible"] = true;
    return d;
}

json dependency(std::string_view id, std::string_view purpose, std::string_view default_state,
                std::string_view required, std::string_view disable_impact) {
    json d = json::object();
    d["default_state"] = default_state;
    d["disable_impact"] = disable_impact;
    d["id"] = id;
    d["purpose"] = purpose;
    d["required"] = required;
    return d;
}

json write_surface(std::string_view surface, std::string_view default_value, std::string_view write_gate,
                   std::string_view audit_status) {
    json w = json::object();
    w["audit_status"] = audit_status;
    w["default"] = default_value;
    w["surface"] = surface;
    w["write_gate"] = write_gate;
    return w;
}

json gate_object() {
    json g = json::object();
    g["activation_required"] = false;
    g["docs_link"] = REPO;
    g["docs_link_status"] = "repo_path_not_served_by_dashboard";
    g["donation"] = donation_object();
    g["external_dependencies"] = json::array({
        dependency("user_pool", "share_submission", "user_configured", "required_for_mining_only",
                   "setup, dashboard, diagnostics, and local APIs still work"),
        dependency("optional_integrations", "mqtt_webhook_solar_offgrid_integrations", "disabled_or_user_configured",
                   "optional", "core mining and safety unaffected"),
    });
    g["fee_route"] = "transparent_donation";
    g["home_miner_safe"] = false;
    g["home_miner_safe_status"] = "partial";
    g["license_check_performed"] = false;
    g["license_required"] = false;
    g["license_server_required"] = false;
    g["mandatory_fee"] = false;
    g["offline_behavior"] = "local_first";
    g["recovery_link"] = REPO;
    g["recovery_link_status"] = "repo_path_not_served_by_dashboard";
    g["repair_diagnostic"] = "read_only_default";
    g["source_basis"] = string_list({"public", "live_probe", "clean_room"});
    g["write_surfaces"] = json::array({
        write_surface("REST debug endpoints", "mode_gated", "Hacker mode plus explicit confirmation where implemented",
                      "present"),
        write_surface("MCP raw hardware tools", "expert_only",
                      "requires follow-up raw-write gate audit before promotion", "partial"),
    });
    return g;
}

// A developer-fee percent widened to a JSON number; not finite is null.
json percent(float pct) {
    const double wide = static_cast<double>(pct);
    if (!std::isfinite(wide)) return nullptr;
    return wide;
}

json matrix_row(const FirmwareStratumEntry& e) {
    json r = json::object();
    r["default_password"] = e.default_password;
    r["default_pool_url"] = e.default_pool_url;
    r["default_worker"] = e.default_worker;
    r["dev_fee_in_factory"] = e.dev_fee_in_factory;
    r["dev_fee_runtime"] = e.dev_fee_runtime;
    r["dev_fee_runtime_pct_high"] = percent(e.dev_fee_runtime_pct_high);
    r["dev_fee_runtime_pct_low"] = percent(e.dev_fee_runtime_pct_low);
    r["flavor"] = firmware_family_slug(e.flavor);
    r["stratum_binary"] = e.stratum_binary;
    r["stratum_v1"] = stratum_support_slug(e.stratum_v1);
    r["stratum_v2"] = stratum_support_slug(e.stratum_v2);
    r["suggest_difficulty"] = stratum_support_slug(e.suggest_difficulty);
    r["version_rolling"] = stratum_support_slug(e.version_rolling);
    r["version_rolling_mask"] = fmt::format("0x{:08x}", e.version_rolling_mask);
    return r;
}

json firmware_matrix() {
    json rows = json::array();
    for (const auto& e : FIRMWARE_STRATUM_MATRIX) rows.push_back(matrix_row(e));
    json m = json::object();
    m["row_count"] = rows.size();
    m["rows"] = std::move(rows);
    m["schema"] = "brovand-api-types::firmware_stratum_matrix v1";
    return m;
}

}  // namespace

json firmware_family_slug(FirmwareFamily family) {
    switch (family) {
        case FirmwareFamily::BitmainStockS9: return "bitmain_stock_s9";
        case FirmwareFamily::VnishS9_39: return "vnish_s9_39";
        case FirmwareFamily::VnishS17_204: return "vnish_s17_204";
        case FirmwareFamily::Vnish127All: return "vnish127_all";
        case FirmwareFamily::BitmainStockS19j: return "bitmain_stock_s19j";
        case FirmwareFamily::Luxos138: return "luxos138";
        case FirmwareFamily::BraiinsOsZynq: return "braiins_os_zynq";
        case FirmwareFamily::BrovaOs: return "brova_os";
    }
    return "brova_os";
}

json stratum_support_slug(StratumSupport support) {
    switch (support) {
        case StratumSupport::No: return "no";
        case StratumSupport::OptIn: return "opt_in";
        case StratumSupport::Default: return "default";
    }
    return "no";
}

json readiness_gate_rows(const ReadinessRowTexts& t, std::span<const std::string_view> blockers) {
    json gate = json::object();
    gate["fee_route"] = "transparent_donation_or_none";
    gate["home_miner_safe_status"] = "blocked_or_partial";
    gate["license_required"] = false;
    gate["mandatory_fee"] = false;
    gate["offline_behavior"] = "local_first";
    gate["repair_diagnostic"] = "read_only_default";
    gate["source_basis"] = string_list({t.source_basis});

    json blocker_list = json::array();
    for (const auto b : blockers) blocker_list.push_back(b);

    json row = json::object();
    row["acceptance_test"] = t.acceptance_test;
    row["blockers"] = std::move(blocker_list);
    row["clean_room_path"] = t.clean_room_path;
    row["competitor_reference"] = t.competitor_reference;
    row["confidence"] = t.confidence;
    row["current_behavior"] = t.current_behavior;
    row["decentralization"] = std::move(gate);
    row["docs_link"] = t.docs_link;
    row["home_miner_value"] = t.home_miner_value;
    row["id"] = t.id;
    row["label"] = t.label;
    row["license_required"] = false;
    row["mandatory_fee"] = false;
    row["priority"] = t.priority;
    row["promotion_allowed"] = false;
    row["recovery_link"] = t.docs_link;
    row["risk"] = t.risk;
    row["source_basis"] = t.source_basis;
    row["status"] = t.status;
    row["telemetry_source"] = t.telemetry_source;
    return row;
}

std::string_view setup_ssh_state(const brovand_common::fs::Root& root) {
    if (!brovand_common::fs::exists(root, "/data/brova/.ssh-enabled")) return "disabled";
    if (const auto keys = brovand_common::fs::metadata(root, "/data/brova/authorized_keys"); keys && keys->size > 0) {
        return "enabled-by-keys";
    }
    if (brovand_common::fs::exists(root, "/data/brova/auth.json")) return "enabled-by-wizard";
    return "disabled";
}

json competitive_readiness_document(const brovand_common::fs::Root& root, std::uint64_t fetched_at_ms) {
    json features = json::array();
    for (const auto& row : feature_rows()) features.push_back(readiness_gate_rows(row.texts, row.blockers));

    json doc = json::object();
    doc["content_collected"] = false;
    doc["control_actions"] = false;
    doc["decentralization_gate"] = gate_object();
    doc["feature_count"] = features.size();
    doc["features"] = std::move(features);
    doc["fetched_at_ms"] = fetched_at_ms;
    doc["filesystem_mutation"] = false;
    doc["firmware_matrix"] = firmware_matrix();
    doc["generated_at_s"] = fetched_at_ms / 1000;
    doc["handlers_executed"] = false;
    doc["hardware_writes"] = false;
    doc["limitations"] = string_list({
        "This endpoint is a read-only readiness contract, not live telemetry.",
        "It does not probe pools, CGMiner, hardware, filesystem state, logs, cloud services, or network "
        "dependencies.",
        "Blocked and partial rows must not be rendered as enabled controls.",
        ".139 native mining remains blocked until live UART/share proof exists.",
    });
    doc["probe_performed"] = false;
    doc["promotion_allowed_only_when"] = string_list({
        "feature has Decentralization Gate fields",
        "status is proven for claimed live behavior",
        "hardware-affecting behavior has model-specific rollback proof",
        "dashboard copy matches API status and provenance",
    });
    doc["read_only"] = true;
    doc["schema"] = "brovaos.competitive.readiness.v1";
    doc["setup_ssh_state"] = setup_ssh_state(root);
    doc["source"] = "competitive_firmware_virodevuz_vurle_wave2";
    doc["status"] = "partial";
    doc["telemetry_source"] = "static_firmware_contract";
    return doc;
}

}  // namespace brovand_api::rest
