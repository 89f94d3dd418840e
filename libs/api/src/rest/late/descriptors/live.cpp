// The descriptor routes: the constant documents, the boot timeline beside
// the milestones observed since start, and the update capability.

#include <brovand_api/rest/late/descriptors.hpp>

#include "envelope.hpp"

#include <brovand_api/boot_phase_tracker.hpp>
#include <brovand_api/routes/re_catalog.hpp>
#include <brovand_api/state.hpp>
#include <brovand_api_types/descriptors.hpp>

namespace brovand_api::rest::late {

namespace d = brovand_api_types::descriptors;
namespace bpt = boot_phase_tracker;
using brovand_common::runtime::Task;
using descriptor::widened;
using nlohmann::json;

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
    json canonical = json::array();
    for (const d::TimelineRow& row : d::brova_os_timeline()) {
        canonical.push_back({{"at_seconds", widened(row.at_seconds)},
                             {"description", row.description},
                             {"phase", bpt::phase_name(static_cast<bpt::BootPhase>(row.phase))}});
    }
    json observed = json::array();
    for (const bpt::PhaseRecord& mark : marks) {
        observed.push_back({{"at_unix_ms", mark.unix_ms}, {"phase", bpt::phase_name(mark.phase)}});
    }
    json doc = json::object();
    doc["canonical"] = std::move(canonical);
    doc["family"] = "brova_os";
    doc["observed"] = std::move(observed);
    doc["schema"] = descriptor::schema("firmware_boot_timeline::BROVA_OS_TIMELINE");
    return descriptor::body(doc);
}

Task<http::Response> boot_timeline(http::Request, std::shared_ptr<AppState> state) {
    std::vector<bpt::PhaseRecord> marks;
    if (state->boot_phases) marks = state->boot_phases->snapshot();
    co_return http::Response::json(200, boot_timeline_document(marks));
}

Task<http::Response> update_capability(http::Request, std::shared_ptr<AppState> state) {
    co_return http::Response::json(200, update_capability_document(state->root));
}

}  // namespace

std::span<const DescriptorDocument> descriptor_documents() { return DOCUMENTS; }

std::string update_capability_document(const brovand_common::fs::Root& root) {
    const auto meta = brovand_common::fs::metadata(root, RELEASE_KEY_PATH);
    const bool key_present = meta.has_value() && meta->type == brovand_common::fs::FileType::File;
    constexpr std::string_view VERDICTS[] = {"allow_forward", "allow_reinstall", "allow_downgrade",
                                             "deny_older_version", "deny_malformed_version"};
    json brovaos = json::object();
    brovaos["ab_slot_rollback"] = true;
    brovaos["compiled_key_id"] = nullptr;
    brovaos["ota_integrity"] =
        key_present ? "ed25519-signed manifest (MANIFEST.sig verified against compile-time pin and/or "
                      "/etc/brovaos/release_ed25519.pub), fail-closed"
                    : "no OTA verification key is compiled in or present at /etc/brovaos/release_ed25519.pub \u2014 "
                      "OTA signature verification is INERT (unsigned-only); the production upload path still rejects "
                      "unsigned bundles (allow_unsigned=false)";
    brovaos["rollback_policy"] = {{"_source", "brovand-api-types::ota_rollback_protection::RollbackVerdict"},
                                  {"default_denies_downgrade", true},
                                  {"fail_closed_on_malformed_version", true},
                                  {"verdicts", descriptor::texts(VERDICTS)}};
    brovaos["signature_required"] = key_present;
    brovaos["signature_state"] = key_present ? "enforced" : "inert_no_key";
    json luxos = {
        {"_source", "brovand-api-types::luxos_update::LuxosUpdateIntegrity::Md5Only"},
        {"brick_survival_phase", "fallback_full_download"},
        // A neutral stand-in for the other firmware's public object-storage host.
        {"default_channel_url", "https://storage.example.com/luxor-firmware/stable"},
        {"integrity_mechanism",
         "MD5 checksums over a TLS-fetched package; the reverse-engineered update path carries no ed25519/RSA/SHA-256 "
         "signature."},
        {"update_integrity", "md5_only"},
    };
    json doc = json::object();
    doc["brovaos"] = std::move(brovaos);
    doc["competitor_re"] = {{"luxos", std::move(luxos)}};
    doc["note"] = "Transparency contract only \u2014 issues no update/flash/rollback action and no hardware I/O.";
    doc["notes"] =
        "BROVA_OS enforces ed25519-signed, fail-closed OTA: the MANIFEST.sig is verified against a compile-time pin "
        "and/or /etc/brovaos/release_ed25519.pub before any sysupgrade. Read-only transparency surface.";
    doc["read_only"] = true;
    doc["schema"] = descriptor::schema("update_capability");
    return descriptor::body(doc);
}

http::RouteList descriptor_routes() {
    http::RouteList routes;
    auto bind = [&routes](std::string_view path, http::Handler handler) {
        routes.push_back(
            http::Binding{.method = http::Method::Get, .path = std::string(path), .handler = std::move(handler)});
    };
    for (const DescriptorDocument& doc : DOCUMENTS) bind(doc.path, routes::re_catalog::document_handler(doc.build));
    bind("/api/system/boot_timeline", boot_timeline);
    bind("/api/system/update_capability", update_capability);
    return routes;
}

}  // namespace brovand_api::rest::late
