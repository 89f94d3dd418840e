/*
 * Answers a websocket upgrade request and passes the connection on to a session. ws_upgrade first
 * asks check_handshake for a refusal and returns it if there is one. Otherwise it builds the 101,
 * with the accept value from accept_key, and attaches a callback for the connection. That callback
 * starts serve_upgraded, which opens a WebSocket on the connection and runs the session. The check
 * has to come first, because the 101 is built from a key header that only a passed check
 * guarantees.
 */
#include <brovand_api/websocket/upgrade.hpp>

#include "ascii_case.hpp"
#include <brovand_api/auth/middleware.hpp>
#include <brovand_api/http/upgrade.hpp>
#include <brovand_api/state.hpp>
#include <brovand_api/websocket/session.hpp>
#include <brovand_api/websocket/socket.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <openssl/evp.h>

#include <array>
#include <utility>

namespace brovand_api::websocket {

namespace {

namespace blog = brovand_common::log;
using brovand_common::runtime::Task;

constexpr std::string_view TARGET = "brovand_api::websocket";

// The refusals of check_handshake are built here, so each is traced with the same status and text
// that the client gets.
http::Response reject(std::uint16_t status, std::string_view text) {
    // Status and text only: the request target may carry a ticket or token.
    BROVAND_TRACE(TARGET, "rejecting request", blog::field("status", status), blog::text("body", text));
    return http::Response::text(status, std::string(text));
}

// The task the 101 hands the connection to.
Task<void> serve_upgraded(http::UpgradedConnection connection, std::shared_ptr<AppState> state,
                          std::optional<std::string> opened_by) {
    // A state without a clock gets the real one: the socket sleeps on it to limit sends and the
    // close handshake, so it can't be null.
    std::shared_ptr<brovand_common::clock::Clock> clock = state->clock;
    if (!clock) clock = std::make_shared<brovand_common::clock::RealClock>();
    std::optional<WebSocket> socket = co_await WebSocket::take_over(std::move(connection), std::move(clock));
    // Empty means the websocket stream didn't open. take_over has closed the connection by then,
    // so nothing is left to do.
    if (!socket) co_return;
    co_await run_session(std::move(*socket), std::move(state), std::move(opened_by));
}

}  // namespace

// Appends the fixed GUID to the key exactly as the client sent it, hashes both with SHA-1 and
// returns the digest in base64. The 20 digest bytes become 28 characters, the last of them a "="
// pad.
std::string accept_key(std::string_view key) {
    std::string input;
    input.reserve(key.size() + HANDSHAKE_GUID.size());
    input.append(key);
    input.append(HANDSHAKE_GUID);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_len = 0;
    // SHA-1 of a buffer in memory cannot fail short of memory exhaustion.
    const int hashed = EVP_Digest(input.data(), input.size(), digest.data(), &digest_len, EVP_sha1(), nullptr);
    BROVAND_ASSERT(hashed == 1);
    std::array<unsigned char, 29> encoded{};  // 4 * ceil(20 / 3) characters and a NUL
    // The returned length leaves out the NUL that is written after the text, so n is 28 while 29
    // bytes of the array are used.
    const int n = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest_len));
    return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(n));
}

// Returns the refusal to send, or nullopt if the upgrade may go ahead. The first check that fails
// decides the answer, so a POST without any of the headers gets 405 and not 400.
std::optional<http::Response> check_handshake(const http::Request& request) {
    if (request.method != http::Method::Get) return reject(405, "Request method must be `GET`");
    // Any value that mentions upgrade, "keep-alive, Upgrade" included.
    const std::optional<std::string_view> connection = request.headers.get("connection");
    // A value that isn't valid UTF-8 is refused like a missing header, before the search looks at
    // it.
    if (!connection || !brovand_common::text::is_valid_utf8(*connection) ||
        ascii_case::to_lower(*connection).find("upgrade") == std::string::npos) {
        return reject(400, "Connection header did not include 'upgrade'");
    }
    const std::optional<std::string_view> upgrade = request.headers.get("upgrade");
    if (!upgrade || !ascii_case::equals_ignoring_case(*upgrade, "websocket")) {
        return reject(400, "`Upgrade` header did not include 'websocket'");
    }
    const std::optional<std::string_view> version = request.headers.get("sec-websocket-version");
    if (!version || *version != "13") {
        // The one version served, so a client can retry with it.
        http::Response refused = reject(400, "`Sec-WebSocket-Version` header did not include '13'");
        refused.headers.set("sec-websocket-version", "13");
        return refused;
    }
    // Only presence is tested. ws_upgrade relies on it when it dereferences the key without a test
    // of its own.
    if (!request.headers.contains("sec-websocket-key")) return reject(400, "`Sec-WebSocket-Key` header missing");
    if (request.version != 11) {
        return reject(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
    }
    return std::nullopt;
}

Task<http::Response> ws_upgrade(http::Request request, std::shared_ptr<AppState> state) {
    if (std::optional<http::Response> refusal = check_handshake(request)) co_return std::move(*refusal);
    http::Response response = http::Response::empty(101);
    response.headers.add("upgrade", "websocket");
    response.headers.add("sec-websocket-accept", accept_key(*request.headers.get("sec-websocket-key")));
    // Taken now, while the request is at hand: the session follows it.
    std::optional<std::string> opened_by;
    if (state->auth) opened_by = auth::ws_session_of(*state->auth, request);
    // The server writes "connection: upgrade" with every 101.
    auto session = [state, opened_by = std::move(opened_by)](http::UpgradedConnection connection) {
        // The lambda is a plain function and serve_upgraded takes its arguments by value, so the
        // task owns copies of state and opened_by and doesn't depend on the callback staying alive
        // while the session runs.
        return serve_upgraded(std::move(connection), state, opened_by);
    };
    response.upgrade = std::make_shared<http::Upgrade>(std::move(session));
    co_return response;
}

}  // namespace brovand_api::websocket
