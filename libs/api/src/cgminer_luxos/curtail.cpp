#include <brovand_api/cgminer_luxos/commands.hpp>

#include "cgminer_luxos/reuse.hpp"

#include <brovand_api/routes/actions/device_actions.hpp>
#include "ascii_case.hpp"

namespace brovand_api::cgminer_luxos {

Task<nlohmann::json> handle_curtail(Args arguments, std::shared_ptr<AppState> state) {
    const std::string mode = arguments.empty() ? std::string() : ascii_case::to_lower(arguments.front());
    bool sleep = false;
    if (mode.empty() || mode == "sleep" || mode == "curtail" || mode == "safe") {
        sleep = true;
    } else if (!(mode == "wakeup" || mode == "wake" || mode == "active" || mode == "unsafe")) {
        co_return status_error_owned(*state, 28, "curtail: unknown mode '" + mode + "' (use sleep|wakeup)");
    }
    Task<http::Response> transition = sleep ? rest::request_sleep(state) : rest::request_wake(state);
    http::Response response = co_await std::move(transition);
    co_return reuse::wrap(*state, "CURTAIL", response);
}

}  // namespace brovand_api::cgminer_luxos
