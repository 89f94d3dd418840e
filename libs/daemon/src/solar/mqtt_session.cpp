#include "mqtt_session.hpp"

#include <brovand_api/rest/late_solar.hpp>

#include <fmt/format.h>
#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

namespace brovand::solar::mqtt {

namespace {

constexpr int KEEP_ALIVE_S = 5;
constexpr std::size_t MAX_PACKET_BYTES = 10240;
constexpr std::chrono::milliseconds MAX_SLICE{500};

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
    const std::function<bool(const Message&)>* on_message = nullptr;
    bool done = false;
    std::optional<std::string> failure;
};

void on_connect(mosquitto*, void* obj, int rc) {
    auto* st = static_cast<SessionState*>(obj);
    if (rc != 0 && !st->failure) st->failure = mosquitto_connack_string(rc);
}

void on_message(mosquitto*, void* obj, const mosquitto_message* msg) {
    auto* st = static_cast<SessionState*>(obj);
    if (st->done || st->failure) return;
    const std::size_t topic_len = msg->topic != nullptr ? std::strlen(msg->topic) : 0;
    const std::size_t payload_len = msg->payloadlen > 0 ? static_cast<std::size_t>(msg->payloadlen) : 0;
    const std::size_t size = publish_packet_size(topic_len, payload_len);
    if (size > MAX_PACKET_BYTES) {
        st->failure = fmt::format("Payload size limit exceeded: {}", size);
        return;
    }
    Message m{std::string(msg->topic != nullptr ? msg->topic : ""),
              std::string(static_cast<const char*>(msg->payload), payload_len)};
    if ((*st->on_message)(m)) st->done = true;
}

struct Destroy {
    void operator()(mosquitto* m) const {
        mosquitto_disconnect(m);
        mosquitto_destroy(m);
    }
};

std::unexpected<Failure> polling(std::string text) { return std::unexpected(Failure{FailureStage::Polling, std::move(text)}); }

}  // namespace

std::expected<void, Failure> collect(const SessionParams& params, const std::function<bool(const Message&)>& on_msg) {
    init_library();
    using namespace std::chrono;
    const auto unix_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const std::string client_id = fmt::format("brovaos-solar-{}", unix_ms);

    SessionState st;
    st.on_message = &on_msg;
    std::unique_ptr<mosquitto, Destroy> client(mosquitto_new(client_id.c_str(), true, &st));
    if (!client) return polling(std::strerror(errno));
    (void)mosquitto_int_option(client.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (!params.api_key.empty()) {
        brovand_api::rest::late::SolarMqttCredentials creds;
        brovand_api::rest::late::solar_mqtt_client_id(creds, params.api_key);
        const int rc = mosquitto_username_pw_set(client.get(), creds.username.c_str(), creds.password.c_str());
        if (rc != MOSQ_ERR_SUCCESS) return polling(error_text(rc));
    }
    mosquitto_connect_callback_set(client.get(), on_connect);
    mosquitto_message_callback_set(client.get(), on_message);

    // The connection is made by the event loop, inside the window; CONNECT
    // goes out before the queued SUBSCRIBE.
    int rc = mosquitto_connect_async(client.get(), params.host.c_str(), params.port, KEEP_ALIVE_S);
    if (rc != MOSQ_ERR_SUCCESS) return polling(error_text(rc));
    rc = mosquitto_subscribe(client.get(), nullptr, params.topic_filter.c_str(), 0);
    if (rc != MOSQ_ERR_SUCCESS) return std::unexpected(Failure{FailureStage::Subscribe, error_text(rc)});

    const auto deadline = steady_clock::now() + params.window;
    while (!st.done) {
        const auto now = steady_clock::now();
        if (now >= deadline) break;
        const auto slice = std::min(duration_cast<milliseconds>(deadline - now) + milliseconds(1), MAX_SLICE);
        rc = mosquitto_loop(client.get(), static_cast<int>(slice.count()), 1);
        if (st.failure) return polling(*st.failure);
        if (rc != MOSQ_ERR_SUCCESS) return polling(error_text(rc));
    }
    return {};
}

}  // namespace brovand::solar::mqtt
