#pragma once
// The dashboard's fan, LED-locate and sleep/wake actions as in-process
// handlers. The fan and sleep/wake ones are not built yet: each answers 501
// {"message": "<name> is not built yet", "status": "error"}. led_locate is
// the LED routes' own (brovand_api/rest/late/led.hpp).

#include <brovand_api/http/types.hpp>

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>

namespace brovand_api {
struct AppState;
}

namespace brovand_api::rest::late {

// POST /api/fan with its JSON body.
[[nodiscard]] http::Response fan_control(const std::shared_ptr<AppState>& state, const nlohmann::json& body);
// POST /api/led/locate with an optional pattern (defined with the LED routes).
[[nodiscard]] http::Response led_locate(const std::shared_ptr<AppState>& state, std::optional<std::string> pattern);
// POST /api/action/sleep and /api/action/wake.
[[nodiscard]] http::Response request_sleep(const std::shared_ptr<AppState>& state);
[[nodiscard]] http::Response request_wake(const std::shared_ptr<AppState>& state);

}  // namespace brovand_api::rest::late
