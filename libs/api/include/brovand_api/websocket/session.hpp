#pragma once
// One live session on "/ws": relays what the daemon publishes on the state's
// four broadcast channels to the client, one text frame per item, answers
// keep-alives, and ends when the client leaves, a frame cannot be written, or
// nothing happened for 60 seconds. At most 10 sessions run at once.

#include <brovand_api/websocket/socket.hpp>
#include <brovand_common/runtime.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// Runs the session to its end. Over the cap the client gets the 1013 close
// frame and nothing is counted; otherwise the state's `active_ws_sessions`
// holds one count until the session ends, however it ends (cancellation
// included).
[[nodiscard]] brovand_common::runtime::Task<void> run_session(WebSocket socket, std::shared_ptr<AppState> state);

}  // namespace brovand_api::websocket
