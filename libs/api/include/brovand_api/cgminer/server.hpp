#pragma once
// The cgminer-compatible TCP API: one request per connection (a line, a
// half-closed stream, or one complete JSON object), one reply, then close.

#include <brovand_api/router/error.hpp>
#include <brovand_common/runtime.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

namespace brovand_api {
struct AppState;
}

namespace brovand_api::cgminer {

inline constexpr std::size_t MAX_CONCURRENT_CONNECTIONS = 32;
inline constexpr std::size_t MAX_REQUEST_BYTES = 4096;
// The longest one read may wait for bytes.
inline constexpr std::chrono::seconds READ_TIMEOUT{5};
// The longest a whole request may take to arrive, however it trickles in.
inline constexpr std::chrono::seconds REQUEST_DEADLINE{10};
// Open connections from one peer address; the next is closed at once.
inline constexpr std::size_t MAX_CONNECTIONS_PER_PEER = 8;

// The length of the request held at the start of `buffer`: up to and
// including the first line feed, else, when the buffer (after leading ASCII
// white space) holds one complete JSON object, up to its closing brace.
// Nothing while more bytes are needed.
[[nodiscard]] std::optional<std::size_t> request_length(std::string_view buffer);

// Binds 127.0.0.1 (0.0.0.0 with [api] cgminer_bind_lan) and serves until a
// bind or accept error, which it returns.
[[nodiscard]] brovand_common::runtime::Task<std::expected<void, ApiError>> run_server(std::shared_ptr<AppState> state,
                                                                                      std::uint16_t port);

// The listener task: runs the server and logs the error that ended it.
[[nodiscard]] brovand_common::runtime::Task<void> serve(std::shared_ptr<AppState> state, std::uint16_t port);

}  // namespace brovand_api::cgminer
