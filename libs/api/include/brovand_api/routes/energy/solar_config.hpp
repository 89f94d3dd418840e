#pragma once
// The solar integration settings as the routes exchange them: the request
// record (the settings record of the setup readers, in its camelCase JSON
// form), its check, and GET/POST /api/solar/config over [power.solar].

#include <brovand_api/http/types.hpp>
#include <brovand_api/routes/setup/setup_readers.hpp>
#include <brovand_common/decode.hpp>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace brovand_api::rest {

using SolarConfigPayload = SolarConfig;

[[nodiscard]] const brovand_common::decode::RecordSpec<SolarConfig>& decode_spec(std::type_identity<SolarConfig>);

// The first failing check's message, or nothing.
[[nodiscard]] std::optional<std::string> validate_solar_config(const SolarConfigPayload& payload);

// The seven keys that say what the provider layer makes of `brand`
// (shapes, scope, live backend, stage, reason, telemetry, recommendation).
void put_provider_support(nlohmann::json& o, std::string_view brand);

// GET /api/solar/status.
[[nodiscard]] http::Response get_solar_status(http::Request request, std::shared_ptr<AppState> state);

// GET /api/solar/verification-history.
[[nodiscard]] http::Response get_solar_verification_history(http::Request request, std::shared_ptr<AppState> state);

// GET and POST /api/solar/config, GET /api/solar/status, GET
// /api/solar/verification-history, POST /api/solar/test.
[[nodiscard]] http::RouteList solar_config_routes();

}  // namespace brovand_api::rest
