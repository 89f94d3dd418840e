#pragma once
// The handlers of the statistics, history, home, schedule, profile and
// debug routes, one unit per concern, bound by their families' route lists.

#include <brovand_api/http/types.hpp>
#include <brovand_api/live_power.hpp>
#include <brovand_api/share_history.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/runtime.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brovand_api {
struct AppState;
}

namespace brovand_api::rest {

using brovand_common::runtime::Task;
using RouteHandler = Task<http::Response>(http::Request, std::shared_ptr<AppState>);
// Handlers that await nothing; bound through http::at_once.
using PlainRouteHandler = http::Response(http::Request, std::shared_ptr<AppState>);

// {"events": [...]}, each entry's keys in byte order.
[[nodiscard]] std::string share_history_answer(const std::vector<share_history::ShareHistoryEntry>& entries);

// Whether the wall-power cap can bring the unit to a home target: the
// dispatcher's estimate with the chains at their frequency floor, against the
// target and its comparison band (3 %, at least 25 W). None while no floor
// estimate is published.
struct HomeTargetReach {
    bool reachable = true;
    double floor_wall_watts = 0.0;
    std::uint16_t floor_frequency_mhz = 0;
};
[[nodiscard]] std::optional<HomeTargetReach> home_target_reach(std::uint32_t target_watts, const LivePowerState& live);

// The whole GET /api/home/status answer; blocks on the configuration read.
[[nodiscard]] std::string home_status_answer(const AppState& state);
// GET /api/tou/schedule at `now_unix_s` of wall time; blocks on the file.
[[nodiscard]] std::string tou_schedule_answer(const brovand_common::fs::Root& root, std::uint64_t now_unix_s);
[[nodiscard]] std::string silicon_table_answer();

PlainRouteHandler get_history;
RouteHandler home_status;
PlainRouteHandler home_presets;
RouteHandler home_set_target;
RouteHandler home_get_night_mode;
RouteHandler home_set_night_mode;
RouteHandler home_set_room_temp;
PlainRouteHandler home_history;
RouteHandler get_tou_schedule;
RouteHandler post_tou_schedule;
PlainRouteHandler get_profiles;
RouteHandler post_profiles;
PlainRouteHandler get_silicon_table;
RouteHandler debug_chip_voltage;
PlainRouteHandler debug_chip_frequency;
PlainRouteHandler debug_asic_command;
PlainRouteHandler debug_i2c_write;
PlainRouteHandler debug_registers_write;
RouteHandler debug_log;
RouteHandler debug_i2c_read;
RouteHandler debug_registers_read;
PlainRouteHandler debug_pid_params;
PlainRouteHandler debug_pid_state;
RouteHandler debug_psu_control;
PlainRouteHandler get_share_history;
PlainRouteHandler get_stats_route;
RouteHandler get_system_stats;
RouteHandler system_update_status;

}  // namespace brovand_api::rest
