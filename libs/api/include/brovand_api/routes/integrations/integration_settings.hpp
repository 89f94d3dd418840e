#pragma once
// The webhook and MQTT settings routes: [webhook] and [mqtt] of the
// configuration file read, saved and tried with their secrets masked.

#include <brovand_api/http/types.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace brovand_api::rest {

// An error text of the HTTP client with the parts of `target` that may hold
// a secret (its path and query) and `token` taken out.
[[nodiscard]] std::string scrub_target(std::string text, std::string_view target, std::string_view token);

// GET/POST /api/config/webhook, POST /api/config/webhook/test,
// GET/POST /api/config/mqtt, GET /api/mqtt/status.
[[nodiscard]] http::RouteList integration_settings_routes();

}  // namespace brovand_api::rest
