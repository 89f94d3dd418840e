#include <brovand_api/routes/home/home.hpp>

#include "routes/setup/answers.hpp"
#include "handlers.hpp"

#include <brovand_api/mode_middleware.hpp>
#include <brovand_api/routes/history/stats.hpp>
#include <brovand_api/state.hpp>

#include "routes/posture/observation.hpp"

namespace brovand_api::rest::late {

Task<http::Response> get_stats_route(http::Request request, std::shared_ptr<AppState> state) {
    (void)request;
    if (auto refused = mode_middleware::check_mode_allowed("/api/stats", observation::current_mode(*state))) {
        co_return std::move(*refused);
    }
    co_return http::Response::json(200, get_stats(*state));
}

Task<http::Response> get_system_stats(http::Request request, std::shared_ptr<AppState> state) {
    (void)request;
    auto read = [root = state->root] { return system_stats_json(read_system_stats(root, host_statvfs(root))); };
    auto answer = co_await brovand_common::runtime::run_blocking(std::move(read));
    if (!answer) co_return answers::join_failure(answer.error());
    co_return http::Response::json(200, std::move(*answer));
}

Task<http::Response> system_update_status(http::Request request, std::shared_ptr<AppState> state) {
    (void)request;
    auto read = [root = state->root, runner = state->runner] { return upgrade_status_answer(root, runner.get()); };
    auto answer = co_await brovand_common::runtime::run_blocking(std::move(read));
    if (!answer) co_return answers::join_failure(answer.error());
    co_return http::Response::json(200, std::move(*answer));
}

http::RouteList debug_home_history_routes() {
    using http::Method;
    auto bind = [](Method m, std::string path, RouteHandler* handler) {
        return http::Binding{.method = m, .path = std::move(path), .handler = handler};
    };
    return {
        bind(Method::Get, "/api/stats", get_stats_route),
        bind(Method::Get, "/api/system/stats", get_system_stats),
        bind(Method::Get, "/api/history", get_history),
        bind(Method::Get, "/api/history/shares", get_share_history),
        bind(Method::Get, "/api/system/update/status", system_update_status),
        bind(Method::Get, "/api/system/upgrade/status", system_update_status),
        bind(Method::Get, "/api/v1/firmware/update/status", system_update_status),
        bind(Method::Get, "/api/v1/system/upgrade/status", system_update_status),
        bind(Method::Get, "/api/home/status", home_status),
        bind(Method::Get, "/api/home/presets", home_presets),
        bind(Method::Post, "/api/home/target", home_set_target),
        bind(Method::Get, "/api/home/night-mode", home_get_night_mode),
        bind(Method::Post, "/api/home/night-mode", home_set_night_mode),
        bind(Method::Post, "/api/setup/quiet-hours", home_set_night_mode),
        bind(Method::Post, "/api/home/room-temp", home_set_room_temp),
        bind(Method::Get, "/api/home/history", home_history),
        bind(Method::Get, "/api/tou/schedule", get_tou_schedule),
        bind(Method::Post, "/api/tou/schedule", post_tou_schedule),
        bind(Method::Get, "/api/profiles", get_profiles),
        bind(Method::Post, "/api/profiles", post_profiles),
        bind(Method::Get, "/api/profiles/silicon-table", get_silicon_table),
        bind(Method::Post, "/api/debug/chip/voltage", debug_chip_voltage),
        bind(Method::Post, "/api/debug/chip/frequency", debug_chip_frequency),
        bind(Method::Post, "/api/debug/asic-command", debug_asic_command),
        bind(Method::Post, "/api/debug/i2c", debug_i2c_write),
        bind(Method::Get, "/api/debug/i2c", debug_i2c_read),
        bind(Method::Post, "/api/debug/registers", debug_registers_write),
        bind(Method::Get, "/api/debug/registers", debug_registers_read),
        bind(Method::Get, "/api/debug/log", debug_log),
        bind(Method::Post, "/api/debug/pid-params", debug_pid_params),
        bind(Method::Get, "/api/debug/pid-state", debug_pid_state),
        bind(Method::Post, "/api/debug/psu/control", debug_psu_control),
    };
}

}  // namespace brovand_api::rest::late
