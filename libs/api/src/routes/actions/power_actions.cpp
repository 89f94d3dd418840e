#include <brovand_api/routes/actions/power_actions.hpp>

#include "routes/integrations/any_json_body.hpp"

#include <brovand_api/routes/actions/device_actions.hpp>
#include <brovand_api/routes/actions/reboot.hpp>

#include <memory>
#include <utility>

namespace brovand_api::rest {

namespace {

using brovand_common::runtime::Task;

Task<http::Response> post_action_sleep(http::Request /*request*/, std::shared_ptr<AppState> state) {
    co_return co_await request_sleep(std::move(state));
}

Task<http::Response> post_action_wake(http::Request /*request*/, std::shared_ptr<AppState> state) {
    co_return co_await request_wake(std::move(state));
}

Task<http::Response> post_fan(http::Request request, std::shared_ptr<AppState> state) {
    std::expected<nlohmann::json, http::Response> body = read_any_json(request);
    if (!body) co_return std::move(body.error());
    co_return co_await fan_control(std::move(state), std::move(*body));
}

}  // namespace

http::RouteList power_action_routes() {
    using http::Method;
    http::RouteList routes{
        {.method = Method::Post, .path = "/api/action/sleep", .handler = post_action_sleep},
        {.method = Method::Post, .path = "/api/action/wake", .handler = post_action_wake},
        {.method = Method::Post, .path = "/api/action/reboot", .handler = post_action_reboot},
        {.method = Method::Post, .path = "/api/fan", .handler = post_fan},
    };
    return routes;
}

}  // namespace brovand_api::rest
