#pragma once
// The server side of one WebSocket connection: Beast's websocket stream over
// the byte stream the 101 answer handed over. Beast stays behind this handle.
//
// One receive and one send (or close) may be outstanding at the same time,
// from tasks on the executor that took the connection over. Beast answers
// ping frames with a pong carrying the same payload, and a client's close
// frame with a close frame, by itself while a receive is outstanding.

#include <brovand_api/http/upgrade.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace brovand_api::websocket {

// The largest message a client may send. A session only reads keep-alives
// and short texts, and ten sessions must fit a small board's memory, so a
// larger message is a protocol error that ends the session.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 1024 * 1024;

// How long a close frame we send waits for the client's close frame before
// the connection is dropped anyway.
inline constexpr std::chrono::seconds CLOSE_WAIT{5};

// How long one frame may take to leave for the client before the connection
// is dropped. A client that stops reading fills the socket's buffers, and its
// next write would then wait for good, holding one of the few sessions the
// unit admits. The session's own idle limit is the same span.
inline constexpr std::chrono::seconds SEND_LIMIT{60};
// The session socket's send buffer. Left to the kernel it grows towards
// megabytes behind a client that stopped reading (tens of minutes of stats
// frames), and the send limit only starts once it is full.
inline constexpr std::size_t SEND_BUFFER_BYTES = 32 * 1024;

struct ClientMessage {
    enum class Kind : std::uint8_t {
        Text,    // `text` holds the message
        Binary,  // content dropped
        Close,   // the client's close frame
        Error,   // the connection failed: protocol violation, oversized message, end of stream
    };
    Kind kind = Kind::Error;
    std::string text;
};

class WebSocket {
public:
    // Takes over an upgraded connection whose 101 answer has been written.
    // Nothing when the stream cannot be taken over (the connection is then
    // closed).
    [[nodiscard]] static brovand_common::runtime::Task<std::optional<WebSocket>> take_over(
        http::UpgradedConnection connection, std::shared_ptr<brovand_common::clock::Clock> clock);

    WebSocket(WebSocket&&) noexcept = default;
    WebSocket& operator=(WebSocket&&) noexcept = default;
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;
    // Drops the connection.
    ~WebSocket();

    // The next whole message, or how the client's side ended.
    [[nodiscard]] brovand_common::runtime::Task<ClientMessage> receive() const;
    // One text frame, written whole; false when writing failed or did not
    // finish within SEND_LIMIT (the connection is then dropped).
    [[nodiscard]] brovand_common::runtime::Task<bool> send_text(std::string text) const;
    // Sends a close frame and waits up to CLOSE_WAIT for the client's; the
    // outcome is not reported.
    [[nodiscard]] brovand_common::runtime::Task<void> close(std::uint16_t code, std::string reason) const;
    // Closes the connection at once; outstanding operations end with an error.
    void abort() const;

    // Beast's stream and what belongs to it; defined by the implementation.
    struct Impl;

private:
    explicit WebSocket(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}
    std::shared_ptr<Impl> m_impl;
};

}  // namespace brovand_api::websocket
