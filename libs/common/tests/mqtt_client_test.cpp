// The MQTT client against a broker that takes the session and then stops
// reading: a wedged broker, or a proxy whose sending side still works.

#include <brovand_common/mqtt.hpp>
#include <brovand_common/sim/run_until.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace mqtt = brovand_common::mqtt;
using brovand_common::runtime::Task;
using namespace std::chrono_literals;

// A listening socket on a free loopback port for a test broker, and the
// client options that reach it; a receive buffer of `receive_buffer` bytes
// unless 0. `wake` ends an accept blocked on it; the socket closes with it.
class LoopbackListener {
public:
    LoopbackListener(int backlog, int receive_buffer) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (receive_buffer > 0) (void)::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(m_fd, backlog), 0);
        socklen_t len = sizeof addr;
        (void)::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    ~LoopbackListener() { ::close(m_fd); }

    [[nodiscard]] int fd() const { return m_fd; }
    void wake() const { ::shutdown(m_fd, SHUT_RDWR); }
    [[nodiscard]] mqtt::Options client_options(std::string client_id) const {
        mqtt::Options options;
        options.client_id = std::move(client_id);
        options.host = "127.0.0.1";
        options.port = m_port;
        return options;
    }

private:
    int m_fd;
    std::uint16_t m_port = 0;
};

// Accepts one connection, reads its CONNECT, answers CONNACK, sends
// `publishes` (topic, payload; QoS 0) and then reads nothing more until it
// is destroyed; its socket takes `receive_buffer` bytes (0: the default).
class ScriptedBroker {
public:
    explicit ScriptedBroker(std::vector<std::pair<std::string, std::string>> publishes = {}, int receive_buffer = 4096)
        : m_publishes(std::move(publishes)),
          m_listener(1, receive_buffer),
          m_thread([this](std::stop_token stop) { serve(stop); }) {}
    ScriptedBroker(const ScriptedBroker&) = delete;
    ScriptedBroker& operator=(const ScriptedBroker&) = delete;
    ~ScriptedBroker() {
        m_thread.request_stop();
        m_listener.wake();
        m_thread.join();
    }

    [[nodiscard]] mqtt::Options client_options(std::string client_id) const {
        return m_listener.client_options(std::move(client_id));
    }

private:
    static std::string publish_packet(const std::string& topic, const std::string& payload) {
        std::string body;
        body += static_cast<char>(topic.size() >> 8);
        body += static_cast<char>(topic.size() & 0xFF);
        body += topic;
        body += payload;
        std::string packet(1, static_cast<char>(0x30));
        std::size_t length = body.size();
        do {
            unsigned char b = length & 0x7F;
            length >>= 7;
            if (length > 0) b |= 0x80;
            packet += static_cast<char>(b);
        } while (length > 0);
        return packet + body;
    }
    void serve(const std::stop_token& stop) {
        const int fd = ::accept(m_listener.fd(), nullptr, nullptr);
        if (fd < 0) return;
        std::array<char, 256> connect{};
        (void)::recv(fd, connect.data(), connect.size(), 0);
        std::string out{'\x20', '\x02', '\x00', '\x00'};
        for (const auto& [topic, payload] : m_publishes) out += publish_packet(topic, payload);
        (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        (void)never.wait(lock, stop, [] { return false; });
        ::close(fd);
    }

    std::vector<std::pair<std::string, std::string>> m_publishes;
    LoopbackListener m_listener;
    std::jthread m_thread;
};

struct Outcome {
    bool connected = false;
    int taken = 0;
};

// Polls until the session is up; then, pass after pass, fills the client's
// queue and lets one poll hand what it will to the connection, until twenty
// passes in a row took nothing. The publishes the queue took.
Task<Outcome> publish_until_refused(mqtt::Client client, mqtt::EventLoop* loop, int attempts) {
    Outcome out;
    for (int i = 0; i < 200 && !out.connected; ++i) {
        out.connected = (co_await loop->poll(50ms)).kind == mqtt::Event::Kind::ConnAck;
    }
    const std::string payload(32 * 1024, 'x');
    int idle_passes = 0;
    while (out.connected && out.taken < attempts && idle_passes < 20) {
        int this_pass = 0;
        while (out.taken < attempts && client.try_publish("rig/state", mqtt::QoS::AtMostOnce, false, payload)) {
            ++out.taken;
            ++this_pass;
        }
        idle_passes = this_pass == 0 ? idle_passes + 1 : 0;
        (void)co_await loop->poll(20ms);
    }
    co_return out;
}

// libmosquitto's own queue has no bound: behind a broker that no longer
// reads, every state document went into it, one a second for as long as the
// session lasted. Once the socket is full the requests stay in the client's
// bounded queue, and a publish is refused when that is full too.
TEST(MqttClient, ABrokerThatStopsReadingFillsTheBoundedQueueNotTheProcess) {
    ScriptedBroker broker;
    mqtt::Options options = broker.client_options("deaf-test");
    options.queue_capacity = 8;
    auto [client, loop] = mqtt::create(std::move(options));
    constexpr int ATTEMPTS = 2000;
    boost::asio::io_context io;
    auto done = brovand_common::sim::run_until(io, publish_until_refused(client, &loop, ATTEMPTS));
    ASSERT_TRUE(done.has_value() && done->has_value());
    const Outcome outcome = **done;
    ASSERT_TRUE(outcome.connected);
    // What the kernel's buffers took (some 90 documents of 32 KiB here, under
    // 4 MiB of send buffer), then the queue.
    EXPECT_LT(outcome.taken, ATTEMPTS / 2) << outcome.taken;
}

// A broker that never answers a PINGREQ ends the session at the keep-alive,
// which libmosquitto reports as "Unknown error.": the operator is told what
// happened instead.
TEST(MqttClient, ABrokerThatStopsAnsweringIsNamedAsSuch) {
    ScriptedBroker broker;
    mqtt::Options options = broker.client_options("mute-test");
    options.keep_alive = 5s;  // libmosquitto's least
    auto [client, loop] = mqtt::create(std::move(options));
    (void)client;
    auto first_error = [](mqtt::EventLoop* l) -> Task<std::string> {
        for (int i = 0; i < 1000; ++i) {
            const mqtt::Event event = co_await l->poll(50ms);
            if (event.kind == mqtt::Event::Kind::Error) co_return event.error;
        }
        co_return std::string("no error");
    };
    boost::asio::io_context io;
    auto done = brovand_common::sim::run_until(io, first_error(&loop));
    ASSERT_TRUE(done.has_value() && done->has_value());
    EXPECT_EQ(**done, "the broker did not answer within the keep-alive (no CONNACK or PINGRESP): it accepts "
                      "connections but does not respond");
}

// Takes a first session and ends it when told; then takes a second one and
// records every PUBLISH of it (topic and payload), acknowledging QoS 1.
class RecordingBroker {
public:
    RecordingBroker() : m_thread([this](std::stop_token stop) { serve(stop); }) {}
    RecordingBroker(const RecordingBroker&) = delete;
    RecordingBroker& operator=(const RecordingBroker&) = delete;
    ~RecordingBroker() {
        m_thread.request_stop();
        end_first_session();
        m_listener.wake();
        m_thread.join();
    }

    [[nodiscard]] mqtt::Options client_options() const { return m_listener.client_options("replay-test"); }
    void end_first_session() {
        const std::lock_guard lock(m_mutex);
        m_end_first = true;
        m_changed.notify_all();
    }
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> received() {
        const std::lock_guard lock(m_mutex);
        return m_received;
    }

private:
    static bool read_exact(int fd, unsigned char* out, std::size_t n) {
        while (n > 0) {
            const ssize_t got = ::recv(fd, out, n, 0);
            if (got <= 0) return false;
            out += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    // One packet: its first byte and its body.
    static std::optional<std::pair<unsigned char, std::string>> read_packet(int fd) {
        unsigned char first = 0;
        if (!read_exact(fd, &first, 1)) return std::nullopt;
        std::size_t length = 0;
        for (int shift = 0; shift < 28; shift += 7) {
            unsigned char b = 0;
            if (!read_exact(fd, &b, 1)) return std::nullopt;
            length |= static_cast<std::size_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) break;
        }
        std::string body(length, '\0');
        if (!read_exact(fd, reinterpret_cast<unsigned char*>(body.data()), length)) return std::nullopt;
        return std::pair{first, std::move(body)};
    }
    int take_session() const {
        const int fd = ::accept(m_listener.fd(), nullptr, nullptr);
        if (fd < 0) return fd;
        (void)read_packet(fd);  // CONNECT
        const std::array<unsigned char, 4> connack{0x20, 0x02, 0x00, 0x00};
        (void)::send(fd, connack.data(), connack.size(), MSG_NOSIGNAL);
        return fd;
    }
    void serve(const std::stop_token& stop) {
        const int first = take_session();
        if (first < 0) return;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return m_end_first; });
        }
        ::close(first);
        if (stop.stop_requested()) return;
        const int fd = take_session();
        if (fd < 0) return;
        timeval tick{0, 100'000};
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        while (!stop.stop_requested()) {
            const auto packet = read_packet(fd);
            if (!packet) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
                break;
            }
            const auto& [kind, body] = *packet;
            if ((kind & 0xF0) != 0x30 || body.size() < 2) continue;
            const auto byte = [&body](std::size_t i) {
                return static_cast<std::size_t>(static_cast<unsigned char>(body[i]));
            };
            const std::size_t topic_len = (byte(0) << 8) | byte(1);
            std::size_t at = 2 + topic_len;
            const int qos = (kind >> 1) & 0x3;
            if (qos > 0) {
                const std::array<unsigned char, 4> puback{0x40, 0x02, static_cast<unsigned char>(byte(at)),
                                                          static_cast<unsigned char>(byte(at + 1))};
                (void)::send(fd, puback.data(), puback.size(), MSG_NOSIGNAL);
                at += 2;
            }
            const std::lock_guard lock(m_mutex);
            m_received.emplace_back(body.substr(2, topic_len), body.substr(at));
        }
        ::close(fd);
    }

    LoopbackListener m_listener{2, 0};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_end_first = false;
    std::vector<std::pair<std::string, std::string>> m_received;
    std::jthread m_thread;
};

// A state document queued while the broker was away is out of date once the
// next session is up: sent after the fresh one it would take a dashboard
// back in time (counters going down). What must arrive (QoS 1, retained)
// still does.
TEST(MqttClient, StateQueuedAcrossAReconnectIsDroppedAndTheRestArrives) {
    RecordingBroker broker;
    auto [client, loop] = mqtt::create(broker.client_options());
    auto scenario = [](mqtt::Client c, mqtt::EventLoop* l, RecordingBroker* b) -> Task<bool> {
        auto until = [l](mqtt::Event::Kind kind) -> Task<bool> {
            for (int i = 0; i < 400; ++i) {
                if ((co_await l->poll(25ms)).kind == kind) co_return true;
            }
            co_return false;
        };
        if (!co_await until(mqtt::Event::Kind::ConnAck)) co_return false;
        b->end_first_session();
        if (!co_await until(mqtt::Event::Kind::Error)) co_return false;
        for (int i = 0; i < 3; ++i) (void)c.try_publish("rig/state", mqtt::QoS::AtMostOnce, false, "stale");
        (void)c.try_publish("rig/availability", mqtt::QoS::AtLeastOnce, true, "online");
        if (!co_await until(mqtt::Event::Kind::ConnAck)) co_return false;
        (void)c.try_publish("rig/state", mqtt::QoS::AtMostOnce, false, "fresh");
        for (int i = 0; i < 40; ++i) (void)co_await l->poll(25ms);
        co_return true;
    };
    boost::asio::io_context io;
    auto done = brovand_common::sim::run_until(io, scenario(client, &loop, &broker));
    ASSERT_TRUE(done.has_value() && done->has_value() && **done);
    using Message = std::pair<std::string, std::string>;
    const std::vector<Message> got = broker.received();
    EXPECT_NE(std::find(got.begin(), got.end(), Message{"rig/availability", "online"}), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), Message{"rig/state", "fresh"}), got.end());
    EXPECT_EQ(std::find(got.begin(), got.end(), Message{"rig/state", "stale"}), got.end());
}

// A message larger than any this client takes is dropped, not copied and
// handed on; the next one still arrives.
TEST(MqttClient, AnIncomingMessageOverTenKibibytesIsDropped) {
    ScriptedBroker broker({{"rig/fan/set", std::string(10 * 1024, '7')}, {"rig/fan/set", "25"}}, 0);
    auto [client, loop] = mqtt::create(broker.client_options("publish-test"));
    auto scenario = [](mqtt::EventLoop* l) -> Task<std::vector<std::string>> {
        std::vector<std::string> payloads;
        for (int i = 0; i < 400 && payloads.empty(); ++i) {
            const mqtt::Event e = co_await l->poll(25ms);
            if (e.kind == mqtt::Event::Kind::Publish) payloads.push_back(e.payload);
        }
        for (int i = 0; i < 8; ++i) {
            const mqtt::Event e = co_await l->poll(25ms);
            if (e.kind == mqtt::Event::Kind::Publish) payloads.push_back(e.payload);
        }
        co_return payloads;
    };
    boost::asio::io_context io;
    auto done = brovand_common::sim::run_until(io, scenario(&loop));
    ASSERT_TRUE(done.has_value() && done->has_value());
    EXPECT_EQ(**done, std::vector<std::string>{"25"});
}

// Topics are refused before they reach the library, which takes C strings.
TEST(MqttClient, PublishTopicsTheLibraryCannotCarryAreRefused) {
    using namespace std::string_literals;
    EXPECT_EQ(mqtt::publish_topic_problem("brovand/state"), std::nullopt);
    EXPECT_EQ(mqtt::publish_topic_problem(""), "invalid publish topic: empty");
    EXPECT_EQ(mqtt::publish_topic_problem("a/+/b"), "invalid publish topic 'a/+/b': it must not contain '+' or '#'");
    EXPECT_EQ(mqtt::publish_topic_problem("a\0b/state"s), "invalid publish topic: it contains a NUL");
}

}  // namespace
