#include <brovand_common/mqtt_session.hpp>

#include <fmt/format.h>
#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace brovand_common::mqtt {

namespace {

void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string error_text(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

// Remaining length plus the fixed header of a QoS 0 PUBLISH: what a peer's
// packet-size limit counts.
std::size_t publish_packet_size(std::size_t topic_len, std::size_t payload_len) {
    const std::size_t remaining = 2 + topic_len + payload_len;
    std::size_t length_bytes = 1;
    for (std::size_t r = remaining; r >= 128; r /= 128) ++length_bytes;
    return 1 + length_bytes + remaining;
}

struct SessionState {
    const std::function<bool(const SessionMessage&)>* on_message = nullptr;
    std::size_t max_packet_bytes = 0;
    bool done = false;
    // Set by every callback: a packet arrived.
    bool activity = false;
    std::optional<std::string> failure;
};

SessionState* state_of(void* obj) { return static_cast<SessionState*>(obj); }

void on_connect(mosquitto*, void* obj, int rc) {
    SessionState* st = state_of(obj);
    st->activity = true;
    if (rc != 0 && !st->failure) st->failure = mosquitto_connack_string(rc);
}

void on_subscribe(mosquitto*, void* obj, int, int, const int*) { state_of(obj)->activity = true; }

void on_message(mosquitto*, void* obj, const mosquitto_message* msg) {
    SessionState* st = state_of(obj);
    st->activity = true;
    if (st->done || st->failure) return;
    const std::size_t topic_len = msg->topic != nullptr ? std::strlen(msg->topic) : 0;
    const std::size_t payload_len = msg->payloadlen > 0 ? static_cast<std::size_t>(msg->payloadlen) : 0;
    const std::size_t size = publish_packet_size(topic_len, payload_len);
    if (size > st->max_packet_bytes) {
        st->failure = fmt::format("Payload size limit exceeded: {}", size);
        return;
    }
    SessionMessage m{std::string(msg->topic != nullptr ? msg->topic : ""),
                     std::string(static_cast<const char*>(msg->payload), payload_len)};
    if ((*st->on_message)(m)) st->done = true;
}

struct Destroy {
    bool disconnect = false;
    void operator()(mosquitto* m) const {
        if (disconnect) mosquitto_disconnect(m);
        mosquitto_destroy(m);
    }
};

std::unexpected<SessionFailure> polling(std::string text) {
    return std::unexpected(SessionFailure{SessionFailureStage::Polling, std::move(text)});
}

}  // namespace

std::expected<void, SessionFailure> collect_session(const SessionOptions& options,
                                                    const std::function<bool(const SessionMessage&)>& on_msg) {
    init_library();
    using namespace std::chrono;

    SessionState st;
    st.on_message = &on_msg;
    st.max_packet_bytes = options.max_packet_bytes;
    std::unique_ptr<mosquitto, Destroy> client(mosquitto_new(options.client_id.c_str(), true, &st),
                                               Destroy{options.send_disconnect});
    if (!client) return polling(std::strerror(errno));
    (void)mosquitto_int_option(client.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (options.credentials) {
        const int rc = mosquitto_username_pw_set(client.get(), options.credentials->username.c_str(),
                                                 options.credentials->password.c_str());
        if (rc != MOSQ_ERR_SUCCESS) return polling(error_text(rc));
    }
    mosquitto_connect_callback_set(client.get(), on_connect);
    mosquitto_subscribe_callback_set(client.get(), on_subscribe);
    mosquitto_message_callback_set(client.get(), on_message);

    // The connection is made inside the window; CONNECT goes out before the
    // queued SUBSCRIBE.
    int rc = mosquitto_connect_async(client.get(), options.host.c_str(), options.port,
                                     static_cast<int>(options.keep_alive.count()));
    if (rc != MOSQ_ERR_SUCCESS) return polling(error_text(rc));
    rc = mosquitto_subscribe(client.get(), nullptr, options.topic_filter.c_str(), 0);
    if (rc != MOSQ_ERR_SUCCESS) return std::unexpected(SessionFailure{SessionFailureStage::Subscribe, error_text(rc)});

    const auto deadline = steady_clock::now() + options.window;
    const milliseconds max_wait = std::max(options.max_wait, milliseconds(1));
    while (!st.done) {
        const auto now = steady_clock::now();
        if (now >= deadline) break;
        const auto slice = std::min(duration_cast<milliseconds>(deadline - now) + milliseconds(1), max_wait);
        st.activity = false;
        rc = mosquitto_loop(client.get(), static_cast<int>(slice.count()), 1);
        if (st.failure) return polling(*st.failure);
        if (rc != MOSQ_ERR_SUCCESS) return polling(error_text(rc));
        // The loop returns early only when the socket moved (a packet sent
        // or received); a wait that ran its whole slice saw no event.
        const bool waited_out = steady_clock::now() - now >= slice - milliseconds(1);
        if (options.stop_on_silence && !st.activity && waited_out) break;
    }
    return {};
}

}  // namespace brovand_common::mqtt
