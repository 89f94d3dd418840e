#pragma once
// A bridge accessory on loopback for tests and the simulated unit. It holds
// the unit key and checks what a real accessory checks: the pairing HMAC over
// device_id:miner_mac:ts with rising timestamps, and the heartbeat signature
// over the label, the timestamp header and the body's SHA-256. A bad
// signature is answered 401; otherwise a scripted reply goes first, then the
// accessory's normal answer.

#include <brovand_bridge/crypto.hpp>
#include <brovand_common/sim/loopback_http.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace brovand_bridge::sim {

using brovand_common::sim::LoopbackReply;
using brovand_common::sim::LoopbackRequest;

class BridgeAccessorySim {
public:
    explicit BridgeAccessorySim(crypto::UnitSecret key);
    BridgeAccessorySim(const BridgeAccessorySim&) = delete;
    BridgeAccessorySim& operator=(const BridgeAccessorySim&) = delete;

    // "127.0.0.1:PORT": what the route query names as the gateway.
    [[nodiscard]] std::string gateway() const;
    [[nodiscard]] std::uint16_t port() const { return m_server.port(); }

    // Replies used once each, in order, before the normal answer.
    void push_pair(LoopbackReply reply);
    void push_heartbeat(LoopbackReply reply);
    void push_telemetry(LoopbackReply reply);
    void push_health(LoopbackReply reply);

    // The normal telemetry: the sensor reading with an age that moves.
    void set_temperature(float celsius);
    // The body of the normal pairing answer.
    void set_pair_body(std::string body);

    [[nodiscard]] std::vector<LoopbackRequest> requests() const { return m_server.requests(); }
    [[nodiscard]] std::vector<LoopbackRequest> requests_to(std::string_view path) const;
    // Pairings and heartbeats whose signature checked out; refused ones.
    [[nodiscard]] std::size_t verified_pairs() const;
    [[nodiscard]] std::size_t verified_heartbeats() const;
    [[nodiscard]] std::size_t bad_signatures() const;
    // Pairing timestamps that did not rise, answered 409.
    [[nodiscard]] std::size_t replays() const;
    // Blocks until `n` heartbeats have checked out; false after `limit`.
    // For a unit running in real time (another process).
    [[nodiscard]] bool wait_for_heartbeats(std::size_t n, std::chrono::milliseconds limit) const;

private:
    LoopbackReply on_pair(const LoopbackRequest& request);
    LoopbackReply on_heartbeat(const LoopbackRequest& request);
    LoopbackReply on_telemetry(const LoopbackRequest& request);
    LoopbackReply on_health(const LoopbackRequest& request);
    static bool take(std::deque<LoopbackReply>& queue, LoopbackReply& out);

    crypto::UnitSecret m_key;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::deque<LoopbackReply> m_pair_script;
    std::deque<LoopbackReply> m_heartbeat_script;
    std::deque<LoopbackReply> m_telemetry_script;
    std::deque<LoopbackReply> m_health_script;
    std::string m_pair_body = R"({"ok":true,"bridge_name":"brova-pack-sim","proxy_url":"/proxy"})";
    float m_temperature_c = 21.5F;
    std::uint64_t m_sample_age_ms = 0;
    std::uint64_t m_last_ts = 0;
    std::size_t m_verified_pairs = 0;
    std::size_t m_verified_heartbeats = 0;
    std::size_t m_bad_signatures = 0;
    std::size_t m_replays = 0;
    // Last: its thread calls back into the members above.
    brovand_common::sim::LoopbackHttpServer m_server;
};

}  // namespace brovand_bridge::sim
