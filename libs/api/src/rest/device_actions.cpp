#include <brovand_api/rest/device_actions.hpp>

#include <nlohmann/json.hpp>

namespace brovand_api::rest::late {

namespace {

http::Response not_built(std::string_view name) {
    const nlohmann::json body = {{"message", std::string(name) + " is not built yet"}, {"status", "error"}};
    return http::Response::json(501, body.dump());
}

}  // namespace

http::Response fan_control(const std::shared_ptr<AppState>&, const nlohmann::json&) { return not_built("fan_control"); }

http::Response request_sleep(const std::shared_ptr<AppState>&) { return not_built("request_sleep"); }

http::Response request_wake(const std::shared_ptr<AppState>&) { return not_built("request_wake"); }

}  // namespace brovand_api::rest::late
