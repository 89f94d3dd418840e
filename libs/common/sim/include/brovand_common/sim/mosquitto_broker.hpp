#pragma once
// A real mosquitto broker on a loopback port for tests: started from the
// Debian package's binary, optionally with a password file and an ACL,
// stoppable and restartable on the same port, and a small blocking client
// that publishes (retained) messages and records what a subscription gets.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brovand_common::sim {

struct BrokerUser {
    std::string name;
    std::string password;
};

struct ReceivedMessage {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
};

class MosquittoBroker {
public:
    // The broker binary, when installed.
    [[nodiscard]] static std::optional<std::string> binary();

    MosquittoBroker();
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // With users, anonymous clients are refused. `acl` is the text of an ACL
    // file (empty: none).
    void set_users(std::vector<BrokerUser> users);
    void set_acl(std::string acl);

    // Starts (or restarts) the broker on the same port; true once it reports
    // it is running.
    [[nodiscard]] bool start();
    // Stops it by its pid and waits for it.
    void stop();
    [[nodiscard]] bool running() const { return m_pid > 0; }
    [[nodiscard]] std::uint16_t port() const { return m_port; }

    // Publishes at QoS 1 and waits for every PUBACK (as `user` when given).
    [[nodiscard]] bool publish(const std::vector<std::pair<std::string, std::string>>& messages, bool retain,
                               const std::optional<BrokerUser>& user = std::nullopt) const;

private:
    std::filesystem::path m_dir;
    std::uint16_t m_port = 0;
    int m_pid = -1;
    std::vector<BrokerUser> m_users;
    std::string m_acl;
};

// A subscriber on its own thread that records every message in arrival order.
class MqttRecorder {
public:
    // Subscribes `filter` at QoS 1 (MQTT 3.1.1); true once subscribed.
    MqttRecorder(std::uint16_t port, std::string filter, std::optional<BrokerUser> user = std::nullopt);
    ~MqttRecorder();
    MqttRecorder(const MqttRecorder&) = delete;
    MqttRecorder& operator=(const MqttRecorder&) = delete;

    [[nodiscard]] bool subscribed() const;
    [[nodiscard]] std::vector<ReceivedMessage> messages() const;
    // Waits (real time, bounded) until `pred` holds over the messages.
    template <class Pred>
    [[nodiscard]] bool wait_for(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (pred(messages())) return true;
            wait_change(std::chrono::milliseconds(20));
        }
        return pred(messages());
    }

private:
    void wait_change(std::chrono::milliseconds limit) const;
    struct Impl;
    Impl* m_impl;
};

}  // namespace brovand_common::sim
