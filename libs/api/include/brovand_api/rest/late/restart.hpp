#pragma once
// The process-wide daemon restart: the restart routes and the remote restart
// commands of every control surface go through it, so a restart behaves the
// same whoever asked for it.

namespace brovand_api {
struct AppState;
}

namespace brovand_api::rest::late {

// Writes the restart marker and schedules the init script's restart about
// two seconds later on the runtime. Returns at once and never fails towards
// its caller.
void spawn_daemon_restart(const AppState& state);

}  // namespace brovand_api::rest::late
