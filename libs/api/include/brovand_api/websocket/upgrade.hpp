#pragma once
// GET "/ws": the RFC 6455 opening handshake. The request guard has already
// admitted the request; this handler only checks the handshake, answers 101
// itself and hands the connection to a live session.

#include <brovand_api/http/types.hpp>
#include <brovand_common/runtime.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_api::websocket {

inline constexpr std::string_view HANDSHAKE_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Base64 of SHA-1 over the key exactly as received (any length, not decoded)
// followed by the handshake GUID: always 28 characters.
[[nodiscard]] std::string accept_key(std::string_view key);

// The first handshake check the request fails, as the plain-text answer to
// send; nothing when the request may be upgraded.
[[nodiscard]] std::optional<http::Response> check_handshake(const http::Request& request);

// The handler of GET and HEAD "/ws": a refusal from check_handshake, or 101
// with exactly "upgrade", "sec-websocket-accept" (and the server's
// "connection: upgrade"), never a subprotocol. After the 101 is written the
// connection runs one live session (run_session); the handler itself does not
// wait for it and does not look at the session cap.
[[nodiscard]] brovand_common::runtime::Task<http::Response> ws_upgrade(http::Request request,
                                                                      std::shared_ptr<AppState> state);

}  // namespace brovand_api::websocket
