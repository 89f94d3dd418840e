#pragma once
// One live session on "/ws": relays what the daemon publishes on the state's
// four broadcast channels to the client, one text frame per item, answers
// keep-alives, and ends when the client leaves, a frame cannot be written, or
// nothing happened for 60 seconds. At most 10 sessions run at once. A
// session opened with a bearer session (its token, or a ticket issued to it)
// ends with close 1008 once that session would be refused: looked at again
// before each frame after auth.json changed, and every 5 seconds.

#include <brovand_api/websocket/socket.hpp>
#include <brovand_common/runtime.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_api {
struct AppState;
}

namespace brovand_api::websocket {

inline constexpr std::size_t MAX_SESSIONS = 10;
inline constexpr std::chrono::seconds IDLE_TIMEOUT{60};

inline constexpr std::uint16_t CLOSE_TRY_AGAIN_LATER = 1013;
inline constexpr std::string_view CAP_REASON = "brovand: WebSocket connection cap reached";
inline constexpr std::uint16_t CLOSE_GOING_AWAY = 1001;
inline constexpr std::string_view IDLE_REASON = "idle timeout";
inline constexpr std::string_view STOPPING_REASON = "brovand is stopping";
inline constexpr std::uint16_t CLOSE_POLICY_VIOLATION = 1008;
inline constexpr std::string_view SESSION_ENDED_REASON = "session ended";
inline constexpr std::chrono::seconds SESSION_CHECK_PERIOD{5};
// How long a session may still run once the daemon stops (a frame's write
// waiting on a client that stopped reading); then its connection is dropped.
inline constexpr std::chrono::seconds STOP_WRITE_GRACE{1};

// Runs the session to its end. Over the cap the client gets the 1013 close
// frame and nothing is counted; otherwise the state's `active_ws_sessions`
// holds one count until the session ends, however it ends (cancellation
// included). `opened_by` is the token hash of the bearer session the
// connection was let in with (see auth::ws_session_of); nothing when none.
[[nodiscard]] brovand_common::runtime::Task<void> run_session(WebSocket socket, std::shared_ptr<AppState> state,
                                                              std::optional<std::string> opened_by);

}  // namespace brovand_api::websocket
