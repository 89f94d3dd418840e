#pragma once
// The hashrate-donation settings ([donation]) as the dashboard reads and
// changes them. Reads fill every setting, with the daemon's defaults for
// what the file lacks; writes go through the configuration patch service.
// Passwords never leave the unit: every answer masks them.

#include <brovand_api/http/types.hpp>
#include <brovand_api/config/config_table.hpp>
#include <brovand_api/config/config_update.hpp>
#include <brovand_api/routes/status/status.hpp>

#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace brovand_api::rest {

// The daemon's built-in [donation] values are the status document's
// DEFAULT_DONATION_* (the end-to-end build checks them against the
// configuration defaults).

// Every donation setting of `document`, each taken from [donation] when it
// has the right kind, else its default; both passwords masked. Keys in byte
// order. Never fails.
[[nodiscard]] nlohmann::json donation_config_view(const TomlValue& document);

// POST after the capability gate: `body` must be an object; it is merged
// into [donation] through `patch` and the answer echoes the saved section
// with its secrets masked, or the save's error answer. Blocks on file I/O.
[[nodiscard]] http::Response update_donation_config_with(const brovand_common::fs::Root& root,
                                                         const nlohmann::json& body, const ConfigPatchFn& patch);

// GET /api/config/donation.
[[nodiscard]] brovand_common::runtime::Task<http::Response> get_donation_config(http::Request request,
                                                                               std::shared_ptr<AppState> state);
// POST /api/config/donation (capability config-rw).
[[nodiscard]] brovand_common::runtime::Task<http::Response> update_donation_config(http::Request request,
                                                                                  std::shared_ptr<AppState> state);

}  // namespace brovand_api::rest
