#pragma once
// The gates and the audit entry point the configuration writers call, in one
// place: the capability gate for `config-rw`, the operating-mode gate of the
// profile routes, and the dashboard's audit records.

#include <brovand_api/http/types.hpp>
#include <brovand_api/state.hpp>
#include <brovand_api_types/audit_log.hpp>

#include <optional>
#include <string_view>

namespace brovand_api::config_gates {

// Nothing when the identity grants `config-rw` to `operation`, else the
// capability refusal (409, or 501 on an unsupported tier) with its JSON body.
[[nodiscard]] std::optional<http::Response> require_config_rw(const AppState& state, std::string_view operation);

// Nothing when the mode in force may use `pattern` (a route of the standard
// family: "/api/profiles", ...), else the 403 mode refusal.
[[nodiscard]] std::optional<http::Response> require_standard_mode(const AppState& state, std::string_view pattern);

// Records `event` by "rest_dashboard" into the state's ring and audit file.
// Blocks on file I/O.
void record_dashboard_event(const AppState& state, brovand_api_types::audit_log::AuditEvent event);

}  // namespace brovand_api::config_gates
