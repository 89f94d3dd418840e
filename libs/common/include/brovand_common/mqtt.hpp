#pragma once
// One MQTT 3.1.1 client over plain TCP. A `Client` handle (copyable) puts
// publish and subscribe requests into a bounded queue; the one `EventLoop`
// owns the connection and the queue's receiving end. Each `poll()` connects
// or reconnects as needed, hands queued requests to the connection while it
// is up, moves the socket for at most one slice and yields one event.
// Requests therefore wait in the queue while the broker is unreachable.
// Dropping the event loop closes the queue: waiting publishers then fail.
// libmosquitto stays inside the implementation.

#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/mpsc.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace brovand_common::mqtt {

enum class QoS : std::uint8_t { AtMostOnce = 0, AtLeastOnce = 1, ExactlyOnce = 2 };

struct LastWill {
    std::string topic;
    std::string payload;
    QoS qos = QoS::AtLeastOnce;
    bool retain = true;
};

struct Credentials {
    std::string username;
    std::string password;
};

struct Options {
    std::string client_id;
    std::string host;
    std::uint16_t port = 1883;
    std::chrono::seconds keep_alive{30};
    bool clean_session = true;
    std::optional<Credentials> credentials;
    std::optional<LastWill> last_will;
    // Requests that may wait between the handles and the event loop.
    std::size_t queue_capacity = 64;
};

struct PublishRequest {
    std::string topic;
    std::string payload;
    QoS qos = QoS::AtMostOnce;
    bool retain = false;
    // The accepted session the request was queued in (0: none was). A QoS 0
    // publish that is not retained goes out only in that session: queued
    // across a reconnect it is out of date, and the newer ones follow it.
    std::uint64_t session = 0;
};

struct SubscribeRequest {
    std::string topic;
    QoS qos = QoS::AtLeastOnce;
};

using Request = std::variant<PublishRequest, SubscribeRequest>;

struct ClientError {
    std::string message;
};

namespace detail {
struct Waker;
struct LoopImpl;
}  // namespace detail

class Client {
public:
    // Waits for room in the queue. Fails when the topic holds "+" or "#" or
    // the event loop is gone.
    [[nodiscard]] runtime::Task<std::expected<void, ClientError>> publish(std::string topic, QoS qos, bool retain,
                                                                        std::string payload) const;
    // As publish, but fails at once when the queue is full.
    [[nodiscard]] std::expected<void, ClientError> try_publish(std::string topic, QoS qos, bool retain,
                                                              std::string payload) const;
    [[nodiscard]] runtime::Task<std::expected<void, ClientError>> subscribe(std::string topic, QoS qos) const;

private:
    friend std::pair<Client, class EventLoop> create(Options options);
    Client(sync::mpsc::Sender<Request> tx, std::shared_ptr<detail::Waker> waker)
        : m_tx(std::move(tx)), m_waker(std::move(waker)) {}
    [[nodiscard]] runtime::Task<std::expected<void, ClientError>> enqueue(Request request) const;

    sync::mpsc::Sender<Request> m_tx;
    std::shared_ptr<detail::Waker> m_waker;
};

struct Event {
    enum class Kind { ConnAck, Publish, Other, Error };
    Kind kind = Kind::Other;
    // Publish
    std::string topic;
    std::string payload;
    bool retain = false;
    // Error: libmosquitto's own text (or the broker's refusal).
    std::string error;
};

class EventLoop {
public:
    EventLoop(EventLoop&&) noexcept;
    EventLoop& operator=(EventLoop&&) noexcept;
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;
    ~EventLoop();

    // Runs on the blocking pool; waits on the socket at most `max_wait`
    // (capped at 500 ms), then yields Other when nothing happened.
    [[nodiscard]] runtime::Task<Event> poll(std::chrono::milliseconds max_wait = std::chrono::milliseconds(500));

    // Hands a request straight to the live connection, past the queue. Only
    // valid between polls; fails when not connected.
    [[nodiscard]] std::expected<void, ClientError> submit(const Request& request);

    [[nodiscard]] bool connected() const;

private:
    friend std::pair<Client, EventLoop> create(Options options);
    explicit EventLoop(std::shared_ptr<detail::LoopImpl> impl);
    std::shared_ptr<detail::LoopImpl> m_impl;
};

// Nothing touches the network until the first poll.
[[nodiscard]] std::pair<Client, EventLoop> create(Options options);

// What a topic (or the prefix topics are built on) may not hold: a wildcard
// (a publish is refused, and a subscription would match other clients'
// topics), or a NUL (the library takes C strings and would cut the topic
// there). An empty text is a fault of a whole topic only.
enum class TopicFault : std::uint8_t { None, Wildcard, Empty, Nul };
[[nodiscard]] TopicFault topic_fault(std::string_view topic);

// The refusal of a topic prefix that holds a wildcard or a NUL, the setting
// named as `setting` ("MQTT topic prefix"); none for any other prefix (an
// empty one is the caller's to judge).
[[nodiscard]] std::optional<std::string> prefix_problem(std::string_view prefix, std::string_view setting);

// The text of a topic a publish refuses, or empty.
[[nodiscard]] std::optional<std::string> publish_topic_problem(std::string_view topic);

}  // namespace brovand_common::mqtt
