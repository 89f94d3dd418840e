#pragma once
// The process-wide daemon restart: the restart routes and the remote restart
// commands of every control surface go through it, so a restart behaves the
// same whoever asked for it.

#include <optional>
#include <string>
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

// The answers to a restart or a reboot asked for once the daemon has begun
// to stop. The stop wins: a unit an operator is stopping must not come back
// and power its boards again, and a reboot would be cut off by the exit it
// waits for.
inline constexpr std::string_view RESTART_REFUSED_STOPPING = "Restart refused: the daemon is stopping";
inline constexpr std::string_view REBOOT_REFUSED_STOPPING = "Reboot refused: the daemon is stopping";

// Writes the restart marker and schedules the init script's restart two
// seconds later (on the state's clock) in the state's background tasks.
// Returns at once and never fails towards its caller: a marker that cannot
// be written is skipped silently. The task runs "/bin/sh -c '<script>
// restart ><log> 2>&1 || kill -TERM <pid>'" through the state's command
// runner; when the shell cannot start it runs "kill -TERM <pid>" itself.
// A stop that begins before the two seconds are up drops the restart.
// Refused, with the text to answer, while a firmware flash (or another
// reboot or restart) holds the flash guard: the restart would cut a write of
// the inactive slot short, and the next daemon would not know of it.
[[nodiscard]] std::optional<std::string> spawn_daemon_restart(const AppState& state);

}  // namespace brovand_api::rest
