#pragma once
// The solar policy's short MQTT session: the shared provider session with
// the solar login and client name.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace brovand::solar::mqtt {

struct Message {
    std::string topic;
    std::string payload;
};

// Where a session failed: handing the subscription to the client, or the
// event loop (connecting, the broker's refusal, a lost connection, an
// oversized packet).
enum class FailureStage { Subscribe, Polling };
struct Failure {
    FailureStage stage = FailureStage::Polling;
    std::string text;
};

struct SessionParams {
    std::string host;
    std::uint16_t port = 1883;
    // Trimmed; empty means an anonymous session.
    std::string api_key;
    std::string topic_filter;
    std::chrono::milliseconds window{2000};
};

// The receive window starts once the subscription is handed over; the loop
// is polled in slices of at most 500 ms until it has passed, or until
// `on_message` returns true.
[[nodiscard]] std::expected<void, Failure> collect(const SessionParams& params,
                                                   const std::function<bool(const Message&)>& on_message);

}  // namespace brovand::solar::mqtt
