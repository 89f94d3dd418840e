// The MQTT client against a broker that takes the session and then stops
// reading: a wedged broker, or a proxy whose sending side still works.

#include <brovand_common/mqtt.hpp>
#include <brovand_common/sim/run_until.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace mqtt = brovand_common::mqtt;
using brovand_common::runtime::Task;
using namespace std::chrono_literals;

// Accepts one connection, reads its CONNECT, answers CONNACK and then reads
// nothing more until it is destroyed.
class DeafBroker {
public:
    DeafBroker() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        (void)::setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(m_listener, 1), 0);
        socklen_t len = sizeof addr;
        (void)::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    DeafBroker(const DeafBroker&) = delete;
    DeafBroker& operator=(const DeafBroker&) = delete;
    ~DeafBroker() {
        m_thread.request_stop();
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }

    [[nodiscard]] mqtt::Options client_options(std::string client_id) const {
        mqtt::Options options;
        options.client_id = std::move(client_id);
        options.host = "127.0.0.1";
        options.port = m_port;
        return options;
    }

private:
    void serve(const std::stop_token& stop) {
        const int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd < 0) return;
        std::array<char, 256> connect{};
        (void)::recv(fd, connect.data(), connect.size(), 0);
        const std::array<unsigned char, 4> connack{0x20, 0x02, 0x00, 0x00};
        (void)::send(fd, connack.data(), connack.size(), MSG_NOSIGNAL);
        // Holds the connection, reading nothing, until the broker goes.
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        (void)never.wait(lock, stop, [] { return false; });
        ::close(fd);
    }

    int m_listener = -1;
    std::uint16_t m_port = 0;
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
    DeafBroker broker;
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
    DeafBroker broker;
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

// Topics are refused before they reach the library, which takes C strings.
TEST(MqttClient, PublishTopicsTheLibraryCannotCarryAreRefused) {
    using namespace std::string_literals;
    EXPECT_EQ(mqtt::publish_topic_problem("brovand/state"), std::nullopt);
    EXPECT_EQ(mqtt::publish_topic_problem(""), "invalid publish topic: empty");
    EXPECT_EQ(mqtt::publish_topic_problem("a/+/b"), "invalid publish topic 'a/+/b': it must not contain '+' or '#'");
    EXPECT_EQ(mqtt::publish_topic_problem("a\0b/state"s), "invalid publish topic: it contains a NUL");
}

}  // namespace
