/*
 * Passes the configuration writers' checks and audit events on to the shared capability, mode and
 * audit code, filling in the capability, the mode and the author. An empty optional means the
 * caller may go on; otherwise it holds the answer to send.
 */
#include "write_gates.hpp"

#include <brovand_api/audit_file.hpp>
#include <brovand_api/capability_gate.hpp>
#include <brovand_api/mode_middleware.hpp>

namespace brovand_api::config_gates {

std::optional<http::Response> require_config_rw(const AppState& state, std::string_view operation) {
    return rest::require_capability(state, Capability::ConfigRw, operation);
}

std::optional<http::Response> require_standard_mode(const AppState& state, std::string_view pattern) {
    // A state without an operating-mode source counts as Standard.
    const auto mode = state.operating_mode ? state.operating_mode->get() : brovand_api_types::OperatingMode::Standard;
    return mode_middleware::check_mode_allowed(pattern, mode);
}

void record_dashboard_event(const AppState& state, brovand_api_types::audit_log::AuditEvent event) {
    brovand_api_types::audit_log::record_event(audit_handle(state), "rest_dashboard", std::move(event));
}

}  // namespace brovand_api::config_gates
