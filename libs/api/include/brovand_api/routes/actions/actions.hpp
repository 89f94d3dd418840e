#pragma once
// The operator actions on the unit itself: find it in a rack by its LEDs
// and restart the daemon through its init script.

#include <brovand_api/http/types.hpp>

#include <memory>

namespace brovand_api::rest {

// POST "/api/system/identify": starts the LED engine's locate sequence, or
// stops it while one plays. No body, no gate.
[[nodiscard]] brovand_common::runtime::Task<http::Response> system_identify(http::Request request,
                                                                             std::shared_ptr<AppState> state);

// POST "/api/action/restart" and "/api/system/restart": needs `reboot`,
// records the audit event and calls spawn_daemon_restart; answers before the
// restart runs.
[[nodiscard]] brovand_common::runtime::Task<http::Response> daemon_restart(http::Request request,
                                                                            std::shared_ptr<AppState> state);

// The actions' route list.
[[nodiscard]] http::RouteList actions_routes();

}  // namespace brovand_api::rest
