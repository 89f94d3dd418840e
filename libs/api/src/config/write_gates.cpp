#include "write_gates.hpp"

#include <brovand_api/audit_file.hpp>
#include <brovand_api/rest/remote.hpp>
#include <brovand_common/json.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace brovand_api::config_gates {

std::optional<http::Response> require_config_rw(const AppState& state, std::string_view operation) {
    const HardwareIdentity identity = rest::resolve_hardware_identity(state);
    // No identity grants `config-rw` yet: the granted list knows only the
    // hardware-driving capabilities, so every configuration write is refused
    // until the identity carries the full capability list.
    const std::string message = fmt::format(
        "{} requires runtime capability `config-rw`; current support tier {} with identity confidence {} does not "
        "grant it.",
        operation, display(identity.support_tier), display(identity.identity_confidence));
    nlohmann::ordered_json body;
    body["schemaVersion"] = 2;
    std::uint16_t status = 409;
    if (identity.identity_confidence == IdentityConfidence::Unknown) {
        body["kind"] = "unknown-hardware";
        body["capability"] = nullptr;
    } else if (identity.support_tier == SupportTier::Unsupported) {
        body["kind"] = "unsupported";
        body["capability"] = "config-rw";
        status = 501;
    } else {
        body["kind"] = "conflict";
        body["capability"] = "config-rw";
    }
    body["httpStatus"] = status;
    body["message"] = message;
    return http::Response::json(status, brovand_common::json::to_string(body));
}

std::optional<http::Response> require_standard_mode(const AppState& state, std::string_view pattern) {
    const auto mode = state.operating_mode ? state.operating_mode->get() : brovand_api_types::OperatingMode::Standard;
    if (mode != brovand_api_types::OperatingMode::Home) return std::nullopt;
    nlohmann::ordered_json body;
    body["error"] = fmt::format("Endpoint {} is not available in {} mode", pattern, to_string(mode));
    body["current_mode"] = to_string(mode);
    body["required_mode"] = "standard";
    body["suggestion"] = "Switch to standard mode via POST /api/config { \"mode\": { \"active\": \"standard\" } }";
    return http::Response::json(403, brovand_common::json::to_string(body));
}

void record_dashboard_event(const AppState& state, brovand_api_types::audit_log::AuditEvent event) {
    brovand_api_types::audit_log::AuditHandle handle;
    handle.ring = state.audit_ring;
    handle.appender = std::make_shared<RootAuditFileAppender>(state.root);
    handle.clock = state.clock;
    brovand_api_types::audit_log::record_event(handle, "rest_dashboard", std::move(event));
}

}  // namespace brovand_api::config_gates
