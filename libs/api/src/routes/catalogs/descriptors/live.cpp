// The descriptor routes: the constant documents, the boot timeline beside
// the milestones observed since start, and the update capability.

#include <brovand_api/routes/catalogs/descriptors.hpp>

#include "envelopes.hpp"
#include "handlers.hpp"

#include <brovand_api/boot_phase_tracker.hpp>
#include <brovand_api/routes/catalogs/re_catalog.hpp>
#include <brovand_api/state.hpp>
#include <brovand_api_types/descriptors.hpp>

namespace brovand_api::rest {

namespace d = brovand_api_types::descriptors;
namespace bpt = boot_phase_tracker;
using namespace descriptor;

namespace {

constexpr DescriptorDocument DOCUMENTS[] = {
    {"/api/firmware/vnish_overlay", vnish_overlay_document},
    {"/api/firmware/vnish_schema", vnish_schema_document},
    {"/api/firmware/luxos_status_codes", luxos_status_codes_document},
    {"/api/firmware/luxos_responses", luxos_responses_document},
    {"/api/firmware/luxos_web_map", luxos_web_map_document},
    {"/api/firmware/luxos_architecture", luxos_architecture_document},
    {"/api/firmware/proto_wire_types", proto_wire_types_document},
    {"/api/network/config_schema", network_config_schema_document},
    {"/api/power/dps", dps_document},
    {"/api/thermal/cooling_modes", cooling_modes_document},
    {"/api/tuning/constraints", tuning_constraints_document},
    {"/api/diagnostics/sensor_outlier", sensor_outlier_document},
    {"/api/pools/failover_policy", failover_policy_document},
    {"/api/diagnostics/error_vocab", error_vocab_document},
    {"/api/diagnostics/state_machine", state_machine_document},
    {"/api/diagnostics/recovery_actions", recovery_actions_document},
    {"/api/hardware/psu_bypass_matrix", psu_bypass_matrix_document},
    {"/api/hardware/psu_catalog", psu_catalog_document},
    {"/api/hardware/thermal/sensors", thermal_sensors_document},
    {"/api/thermal/cold_environment", cold_environment_document},
    {"/api/stratum/protocol", stratum_protocol_document},
    {"/api/mining/ramp", mining_ramp_document},
    {"/api/profiles/presets", power_presets_document},
    {"/api/cgminer/catalog", cgminer_catalog_document},
};

std::string boot_timeline_document(const std::vector<bpt::PhaseRecord>& marks) {
    return document([&marks](Writer& w) {
        objects(w, "canonical", d::brova_os_timeline(), [](Writer& o, const d::TimelineRow& row) {
            o.member("at_seconds", widened(row.at_seconds))
                .member("description", row.description)
                .member("phase", bpt::phase_name(static_cast<bpt::BootPhase>(row.phase)));
        });
        w.member("family", "brova_os");
        objects(w, "observed", marks, [](Writer& o, const bpt::PhaseRecord& mark) {
            o.member("at_unix_ms", mark.unix_ms).member("phase", bpt::phase_name(mark.phase));
        });
        w.member("schema", "brovand-api-types::firmware_boot_timeline::BROVA_OS_TIMELINE v1");
    });
}

http::Response boot_timeline(http::Request, std::shared_ptr<AppState> state) {
    std::vector<bpt::PhaseRecord> marks;
    if (state->boot_phases) marks = state->boot_phases->snapshot();
    return http::Response::json(200, boot_timeline_document(marks));
}

http::Response update_capability(http::Request, std::shared_ptr<AppState> state) {
    return http::Response::json(200, update_capability_document(state->root));
}

}  // namespace

std::span<const DescriptorDocument> descriptor_documents() { return DOCUMENTS; }

std::string update_capability_document(const brovand_common::fs::Root& root) {
    const auto meta = brovand_common::fs::metadata(root, RELEASE_KEY_PATH);
    const bool key_present = meta.has_value() && meta->type == brovand_common::fs::FileType::File;
    return document(UPDATE_CAPABILITY, [key_present](Body& body) {
        constexpr std::string_view VERDICTS[] = {"allow_forward", "allow_reinstall", "allow_downgrade",
                                                 "deny_older_version", "deny_malformed_version"};
        object(body, "brovaos", [key_present, &VERDICTS](Writer& w) {
            w.member("ab_slot_rollback", true);
            w.key("compiled_key_id").null();
            w.member("ota_integrity",
                     key_present ? "ed25519-signed manifest (MANIFEST.sig verified against compile-time pin and/or "
                                   "/etc/brovaos/release_ed25519.pub), fail-closed"
                                 : "no OTA verification key is compiled in or present at /etc/brovaos/release_ed25519.pub "
                                   "\u2014 OTA signature verification is INERT (unsigned-only); the production upload "
                                   "path still rejects unsigned bundles (allow_unsigned=false)");
            object(w, "rollback_policy", [&VERDICTS](Writer& o) {
                o.member("_source", "brovand-api-types::ota_rollback_protection::RollbackVerdict")
                    .member("default_denies_downgrade", true)
                    .member("fail_closed_on_malformed_version", true);
                texts(o, "verdicts", VERDICTS);
            });
            w.member("signature_required", key_present);
            w.member("signature_state", key_present ? "enforced" : "inert_no_key");
        });
        object(body, "competitor_re", [](Writer& w) {
            object(w, "luxos", [](Writer& o) {
                o.member("_source", "brovand-api-types::luxos_update::LuxosUpdateIntegrity::Md5Only")
                    .member("brick_survival_phase", "fallback_full_download")
                    // A neutral stand-in for the other firmware's public object-storage host.
                    .member("default_channel_url", "https://storage.example.com/luxor-firmware/stable")
                    .member("integrity_mechanism",
                            "MD5 checksums over a TLS-fetched package; the reverse-engineered update path carries no "
                            "ed25519/RSA/SHA-256 signature.")
                    .member("update_integrity", "md5_only");
            });
        });
    });
}

http::RouteList descriptor_routes() {
    http::RouteList routes;
    auto bind = [&routes](std::string_view path, http::Handler handler) {
        routes.push_back(
            http::Binding{.method = http::Method::Get, .path = std::string(path), .handler = std::move(handler)});
    };
    for (const DescriptorDocument& doc : DOCUMENTS) bind(doc.path, routes::re_catalog::document_handler(doc.build));
    bind("/api/history/audit", http::at_once(audit_history));
    bind("/api/system/boot_timeline", http::at_once(boot_timeline));
    bind("/api/system/update_capability", http::at_once(update_capability));
    return routes;
}

}  // namespace brovand_api::rest
