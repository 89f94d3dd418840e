#pragma once
// The process-wide daemon restart: the restart routes and the remote restart
// commands of every control surface go through it, so a restart behaves the
// same whoever asked for it.

#include <string_view>

namespace brovand_api {
struct AppState;
}

namespace brovand_api::rest {

// The marker left for the next start, its content, the init script and the
// log its restart writes (logical paths under the state's root).
inline constexpr std::string_view RESTART_MARKER_PATH = "/tmp/brovand_restart";
inline constexpr std::string_view RESTART_MARKER_CONTENT = "restart_requested";
inline constexpr std::string_view INIT_SCRIPT_PATH = "/etc/init.d/S82brovand";
inline constexpr std::string_view RESTART_LOG_PATH = "/tmp/brovand_restart_cmd.log";

// Writes the restart marker and schedules the init script's restart two
// seconds later (on the state's clock) in the state's background tasks.
// Returns at once and never fails towards its caller: a marker that cannot
// be written is skipped silently. The task runs "/bin/sh -c '<script>
// restart ><log> 2>&1 || kill -TERM <pid>'" through the state's command
// runner; when the shell cannot start it runs "kill -TERM <pid>" itself.
void spawn_daemon_restart(const AppState& state);

}  // namespace brovand_api::rest
