#pragma once
// The dashboard's configuration update (POST /api/config and the extended
// cgminer-compatible configuration command) around the patch service, and
// the audit trace of the dashboard's curtailment actions.

#include <brovand_api/http/types.hpp>
#include <brovand_api/router/error.hpp>
#include <brovand_api/state.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace brovand_api::rest {

using ConfigPatchFn = std::function<std::expected<nlohmann::json, RestError>(
    const brovand_common::fs::Root&, std::string_view, const nlohmann::json&)>;

// Capability test for `config-rw`, then the update below with the patch
// service. Where the identity awaits its bring-up, an update of only
// `[mining] enabled` passes without it. Blocks on file I/O: run it on the
// blocking pool.
[[nodiscard]] http::Response apply_config_json_update(const AppState& state, const nlohmann::json& body);

// The update after the capability test: logs the request's keys, applies the
// patch to "/data/brovand.toml", records a `mode_change` when the patch sets
// `mode.active` to another text than the mode in force, and answers 200 with
// the merged configuration, or the save's error answer.
[[nodiscard]] http::Response update_config_with(const AppState& state, const nlohmann::json& body,
                                                const ConfigPatchFn& patch);

// Records the `free` audit event {category "curtailment", message}.
void audit_dashboard_action(const AppState& state, std::string message);

}  // namespace brovand_api::rest
