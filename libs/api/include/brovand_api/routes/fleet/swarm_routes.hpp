#pragma once
// The swarm routes: an outside source reports the room temperature, and the
// dashboard reads this unit's node of the heating swarm.

#include <brovand_api/http/types.hpp>
#include <brovand_api/routes/fleet/swarm.hpp>

#include <memory>
#include <string>

namespace brovand_api::rest {

// The swarm view's JSON, every object in its record's member order.
[[nodiscard]] std::string swarm_view_body(const SwarmStatus& status);

// The swarm view of the running unit from the state's runtime copy, identity,
// live power and room temperature and the host's name and eth0 addresses.
// Runs `ip`: call it on the blocking pool.
[[nodiscard]] SwarmStatus current_swarm_status(const AppState& state);

// POST /api/swarm/room-temp: stores a room temperature from 0.0 to 80.0 °C.
[[nodiscard]] brovand_common::runtime::Task<http::Response> set_swarm_room_temp(http::Request request,
                                                                               std::shared_ptr<AppState> state);
// GET /api/swarm.
[[nodiscard]] brovand_common::runtime::Task<http::Response> swarm_status(http::Request request,
                                                                        std::shared_ptr<AppState> state);

}  // namespace brovand_api::rest
