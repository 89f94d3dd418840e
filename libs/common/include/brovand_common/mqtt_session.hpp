#pragma once
// One short MQTT 3.1.1 session for reading a provider: connect, one QoS 0
// subscription, collect PUBLISH messages for a bounded window, then drop the
// connection; nothing is ever published. Blocking:
// callers run it on the blocking pool. libmosquitto stays behind this header.

#include <brovand_common/mqtt.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace brovand_common::mqtt {

struct SessionMessage {
    std::string topic;
    std::string payload;
};

// Where a session failed: handing the subscription to the client, or the
// connection (connecting, the broker's refusal, a lost link, an oversized
// packet).
enum class SessionFailureStage { Subscribe, Polling };
struct SessionFailure {
    SessionFailureStage stage = SessionFailureStage::Polling;
    std::string text;
};

struct SessionOptions {
    std::string client_id{};
    std::string host{};
    std::uint16_t port = 1883;
    // Absent: an anonymous login.
    std::optional<Credentials> credentials{};
    std::string topic_filter{};
    // From the subscription being queued to the end of collection.
    std::chrono::milliseconds window{2000};
    // The longest single wait for the next event of the connection.
    std::chrono::milliseconds max_wait{500};
    // When set, a wait that sees no event at all (no packet in or out) ends
    // the session: a broker that has sent its retained values goes quiet.
    bool stop_on_silence = false;
    std::chrono::seconds keep_alive{5};
    // Incoming and outgoing packet limit, in bytes.
    std::size_t max_packet_bytes = 10240;
    // Whether DISCONNECT is sent before the connection is dropped.
    bool send_disconnect = false;
};

// Collects until the window has passed, `on_message` returns true, or (with
// `stop_on_silence`) a wait passes without an event.
[[nodiscard]] std::expected<void, SessionFailure> collect_session(
    const SessionOptions& options, const std::function<bool(const SessionMessage&)>& on_message);

}  // namespace brovand_common::mqtt
