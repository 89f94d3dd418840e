#include <brovand_common/mqtt.hpp>

#include <brovand_common/log.hpp>
#include <brovand_common/log_budget.hpp>

#include <mosquitto.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

namespace brovand_common::mqtt {

namespace detail {

// Interrupts a socket wait of the event loop when a request was queued, and
// tells the queuing side which session is up.
struct Waker {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // The number of the accepted session, 0 while none is.
    std::atomic<std::uint64_t> session{0};
    Waker() = default;
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    ~Waker() {
        if (fd >= 0) ::close(fd);
    }
    void wake() const {
        if (fd < 0) return;
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    }
    void drain() const {
        if (fd < 0) return;
        std::uint64_t count = 0;
        (void)!::read(fd, &count, sizeof count);
    }
};

namespace {

constexpr std::chrono::milliseconds MAX_SLICE{500};
constexpr std::string_view TARGET = "brovand_common::mqtt";
// An incoming message's topic and payload together; the 10 KiB packet limit
// of the usual MQTT clients.
constexpr std::size_t MAX_INCOMING_MESSAGE_BYTES = 10 * 1024;
constexpr std::size_t TOPIC_SHOWN_BYTES = 128;
namespace blog = brovand_common::log;

void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string error_text(int rc, int saved_errno) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(saved_errno);
    // libmosquitto 2.0 has no text of its own for this one ("Unknown error.").
    if (rc == MOSQ_ERR_KEEPALIVE) {
        return "the broker did not answer within the keep-alive (no CONNACK or PINGRESP): it accepts connections but "
               "does not respond";
    }
    return mosquitto_strerror(rc);
}

}  // namespace

struct LoopImpl {
    Options options;
    sync::mpsc::Receiver<Request> rx;
    std::shared_ptr<Waker> waker;
    mosquitto* client = nullptr;
    bool setup_failed = false;
    std::string setup_error;
    bool started = false;     // a connect was made once
    bool connecting = false;  // a socket is open, CONNACK not yet seen
    bool connected = false;   // CONNACK accepted
    std::uint64_t sessions = 0;  // CONNACKs accepted so far
    std::optional<std::string> refusal;
    std::deque<Event> pending;
    log::LineBudget oversized{std::chrono::minutes(1)};

    LoopImpl(Options opts, sync::mpsc::Receiver<Request> receiver, std::shared_ptr<Waker> w)
        : options(std::move(opts)), rx(std::move(receiver)), waker(std::move(w)) {
        init_library();
        client = mosquitto_new(options.client_id.c_str(), options.clean_session, this);
        if (client == nullptr) {
            setup_failed = true;
            setup_error = std::strerror(errno);
            return;
        }
        (void)mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        int rc = MOSQ_ERR_SUCCESS;
        if (options.credentials) {
            rc = mosquitto_username_pw_set(client, options.credentials->username.c_str(),
                                           options.credentials->password.c_str());
        }
        if (rc == MOSQ_ERR_SUCCESS && options.last_will) {
            const LastWill& will = *options.last_will;
            rc = mosquitto_will_set(client, will.topic.c_str(), static_cast<int>(will.payload.size()),
                                    will.payload.data(), static_cast<int>(will.qos), will.retain);
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            setup_failed = true;
            setup_error = error_text(rc, errno);
        }
        mosquitto_connect_callback_set(client, &LoopImpl::on_connect);
        mosquitto_message_callback_set(client, &LoopImpl::on_message);
    }
    LoopImpl(const LoopImpl&) = delete;
    LoopImpl& operator=(const LoopImpl&) = delete;
    ~LoopImpl() {
        // No DISCONNECT: a dropped connection lets the broker send the will.
        if (client != nullptr) mosquitto_destroy(client);
    }

    static void on_connect(mosquitto*, void* obj, int rc) {
        auto* self = static_cast<LoopImpl*>(obj);
        if (rc != 0) {
            self->refusal = mosquitto_connack_string(rc);
            return;
        }
        self->connecting = false;
        self->connected = true;
        self->waker->session.store(++self->sessions, std::memory_order_release);
        self->pending.push_back(Event{Event::Kind::ConnAck, {}, {}, false, {}});
    }

    static void on_message(mosquitto*, void* obj, const mosquitto_message* msg) {
        auto* self = static_cast<LoopImpl*>(obj);
        // Nothing this client subscribes to is larger: a bigger message is
        // a broker's fault or a hostile publisher's, and is neither copied
        // nor handed on.
        const std::size_t topic_bytes = msg->topic != nullptr ? std::strlen(msg->topic) : 0;
        const std::size_t payload_bytes = msg->payloadlen > 0 ? static_cast<std::size_t>(msg->payloadlen) : 0;
        if (topic_bytes + payload_bytes > MAX_INCOMING_MESSAGE_BYTES) {
            if (const auto unlogged = self->oversized.admit(std::chrono::steady_clock::now())) {
                BROVAND_WARN(TARGET, "MQTT message over the 10 KiB limit dropped",
                             blog::text("topic", std::string_view(msg->topic != nullptr ? msg->topic : "")
                                                     .substr(0, TOPIC_SHOWN_BYTES)),
                             blog::field("payload_bytes", payload_bytes), blog::field("dropped_unlogged", *unlogged));
            }
            return;
        }
        Event ev;
        ev.kind = Event::Kind::Publish;
        ev.topic = msg->topic != nullptr ? msg->topic : "";
        if (msg->payloadlen > 0) ev.payload.assign(static_cast<const char*>(msg->payload), msg->payloadlen);
        ev.retain = msg->retain;
        self->pending.push_back(std::move(ev));
    }

    Event failure(int rc, int saved_errno) {
        connected = false;
        connecting = false;
        waker->session.store(0, std::memory_order_release);
        std::string text = refusal ? *refusal : error_text(rc, saved_errno);
        refusal.reset();
        return Event{Event::Kind::Error, {}, {}, false, std::move(text)};
    }

    // A QoS 0 state-like publish queued in another session than this one
    // (or while none was up): a broker outage would otherwise replay every
    // document it held back after the fresh one, and counters would go back.
    [[nodiscard]] bool stale(const Request& request) const {
        const auto* p = std::get_if<PublishRequest>(&request);
        return p != nullptr && p->qos == QoS::AtMostOnce && !p->retain && p->session != sessions;
    }

    std::expected<void, ClientError> hand(const Request& request) {
        if (!connected) return std::unexpected(ClientError{"the MQTT connection is not established"});
        int rc = MOSQ_ERR_SUCCESS;
        if (const auto* p = std::get_if<PublishRequest>(&request)) {
            rc = mosquitto_publish(client, nullptr, p->topic.c_str(), static_cast<int>(p->payload.size()),
                                   p->payload.data(), static_cast<int>(p->qos), p->retain);
        } else {
            const auto& s = std::get<SubscribeRequest>(request);
            rc = mosquitto_subscribe(client, nullptr, s.topic.c_str(), static_cast<int>(s.qos));
        }
        if (rc != MOSQ_ERR_SUCCESS) return std::unexpected(ClientError{error_text(rc, errno)});
        return {};
    }

    Event step(std::chrono::milliseconds max_wait) {
        if (!pending.empty()) {
            Event ev = std::move(pending.front());
            pending.pop_front();
            return ev;
        }
        if (setup_failed) return Event{Event::Kind::Error, {}, {}, false, setup_error};
        if (!connected && !connecting) {
            refusal.reset();
            const int rc = started ? mosquitto_reconnect_async(client)
                                   : mosquitto_connect_async(client, options.host.c_str(), options.port,
                                                             static_cast<int>(options.keep_alive.count()));
            const int saved = errno;
            started = true;
            if (rc != MOSQ_ERR_SUCCESS) return failure(rc, saved);
            connecting = true;
        }
        // Queued requests reach the connection only once it is accepted, and
        // only while it has nothing left to send: libmosquitto's own queue
        // has no bound, so behind a broker that keeps the session but stops
        // reading the requests wait in this bounded queue instead.
        if (connected) {
            while (!mosquitto_want_write(client)) {
                auto next = rx.try_recv();
                if (!next) break;
                if (stale(*next)) continue;
                // A request the connection refuses (an oversized payload) is
                // dropped; the publisher learns nothing more from MQTT.
                (void)hand(*next);
            }
        }
        const int sock = mosquitto_socket(client);
        if (sock < 0) return failure(MOSQ_ERR_NO_CONN, 0);
        pollfd fds[2]{};
        fds[0].fd = sock;
        fds[0].events = POLLIN;
        if (mosquitto_want_write(client)) fds[0].events |= POLLOUT;
        fds[1].fd = waker->fd;
        fds[1].events = POLLIN;
        const auto wait = std::clamp(max_wait, std::chrono::milliseconds(0), MAX_SLICE);
        const int ready = ::poll(fds, 2, static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR) return failure(MOSQ_ERR_ERRNO, errno);
        if (fds[1].revents & POLLIN) waker->drain();
        if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
            const int rc = mosquitto_loop_read(client, 1);
            if (rc != MOSQ_ERR_SUCCESS || refusal) return failure(rc, errno);
        }
        if (mosquitto_socket(client) >= 0 && ((fds[0].revents & POLLOUT) || mosquitto_want_write(client))) {
            const int rc = mosquitto_loop_write(client, 1);
            if (rc != MOSQ_ERR_SUCCESS) return failure(rc, errno);
        }
        const int misc = mosquitto_loop_misc(client);
        if (misc != MOSQ_ERR_SUCCESS && (connected || connecting)) return failure(misc, errno);
        if (!pending.empty()) {
            Event ev = std::move(pending.front());
            pending.pop_front();
            return ev;
        }
        return Event{};
    }
};

}  // namespace detail

TopicFault topic_fault(std::string_view topic) {
    if (topic.find_first_of("+#") != std::string_view::npos) return TopicFault::Wildcard;
    if (topic.empty()) return TopicFault::Empty;
    if (topic.find('\0') != std::string_view::npos) return TopicFault::Nul;
    return TopicFault::None;
}

std::optional<std::string> prefix_problem(std::string_view prefix, std::string_view setting) {
    switch (topic_fault(prefix)) {
        case TopicFault::Wildcard: return std::string(setting) + " must not contain the wildcards '+' or '#'";
        case TopicFault::Nul: return std::string(setting) + " must not contain a NUL character";
        case TopicFault::None:
        case TopicFault::Empty: break;
    }
    return std::nullopt;
}

std::optional<std::string> publish_topic_problem(std::string_view topic) {
    switch (topic_fault(topic)) {
        case TopicFault::None: return std::nullopt;
        case TopicFault::Wildcard:
            return std::string("invalid publish topic '") + std::string(topic) + "': it must not contain '+' or '#'";
        case TopicFault::Empty: return std::string("invalid publish topic: empty");
        case TopicFault::Nul: return std::string("invalid publish topic: it contains a NUL");
    }
    return std::nullopt;
}

runtime::Task<std::expected<void, ClientError>> Client::enqueue(Request request) const {
    auto sent = co_await m_tx.send(std::move(request));
    if (!sent) co_return std::unexpected(ClientError{"the MQTT event loop is gone (request queue closed)"});
    m_waker->wake();
    co_return std::expected<void, ClientError>{};
}

runtime::Task<std::expected<void, ClientError>> Client::publish(std::string topic, QoS qos, bool retain,
                                                                std::string payload) const {
    if (auto problem = publish_topic_problem(topic)) co_return std::unexpected(ClientError{std::move(*problem)});
    // Named: GCC 12 mishandles temporaries inside a co_await expression.
    Request request = PublishRequest{std::move(topic), std::move(payload), qos, retain,
                                     m_waker->session.load(std::memory_order_acquire)};
    auto sent = co_await enqueue(std::move(request));
    co_return sent;
}

std::expected<void, ClientError> Client::try_publish(std::string topic, QoS qos, bool retain,
                                                     std::string payload) const {
    if (auto problem = publish_topic_problem(topic)) return std::unexpected(ClientError{std::move(*problem)});
    auto sent = m_tx.try_send(PublishRequest{std::move(topic), std::move(payload), qos, retain,
                                             m_waker->session.load(std::memory_order_acquire)});
    if (!sent) {
        if (sent.error().kind == sync::mpsc::TrySendError<Request>::Kind::full) {
            return std::unexpected(ClientError{"the MQTT request queue is full"});
        }
        return std::unexpected(ClientError{"the MQTT event loop is gone (request queue closed)"});
    }
    m_waker->wake();
    return {};
}

runtime::Task<std::expected<void, ClientError>> Client::subscribe(std::string topic, QoS qos) const {
    Request request = SubscribeRequest{std::move(topic), qos};
    auto sent = co_await enqueue(std::move(request));
    co_return sent;
}

EventLoop::EventLoop(std::shared_ptr<detail::LoopImpl> impl) : m_impl(std::move(impl)) {}
EventLoop::EventLoop(EventLoop&&) noexcept = default;
EventLoop& EventLoop::operator=(EventLoop&&) noexcept = default;
EventLoop::~EventLoop() {
    // Close the queue now, even while a slice still holds the connection.
    if (m_impl) m_impl->rx.close();
}

runtime::Task<Event> EventLoop::poll(std::chrono::milliseconds max_wait) {
    // A named job: GCC 12 destroys a lambda temporary of a co_await
    // expression twice.
    auto job = [impl = m_impl, max_wait] { return impl->step(max_wait); };
    auto result = co_await runtime::run_blocking(std::move(job));
    if (!result) co_return Event{Event::Kind::Error, {}, {}, false, result.error().panic_message()};
    co_return std::move(*result);
}

std::expected<void, ClientError> EventLoop::submit(const Request& request) {
    if (const auto* p = std::get_if<PublishRequest>(&request)) {
        if (auto problem = publish_topic_problem(p->topic)) return std::unexpected(ClientError{std::move(*problem)});
    }
    return m_impl->hand(request);
}

bool EventLoop::connected() const { return m_impl->connected; }

std::pair<Client, EventLoop> create(Options options) {
    auto waker = std::make_shared<detail::Waker>();
    auto [tx, rx] = sync::mpsc::channel<Request>(std::max<std::size_t>(options.queue_capacity, 1));
    auto impl = std::make_shared<detail::LoopImpl>(std::move(options), std::move(rx), waker);
    return {Client(std::move(tx), std::move(waker)), EventLoop(std::move(impl))};
}

}  // namespace brovand_common::mqtt
