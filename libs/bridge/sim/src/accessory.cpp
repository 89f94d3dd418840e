#include <brovand_bridge/sim/accessory.hpp>

#include <brovand_common/json.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace brovand_bridge::sim {

BridgeAccessorySim::BridgeAccessorySim(crypto::UnitSecret key) : m_key(std::move(key)) {
    m_server.handle_path("/pair", [this](const LoopbackRequest& r) { return on_pair(r); });
    m_server.handle_path("/api/v1/miner/heartbeat", [this](const LoopbackRequest& r) { return on_heartbeat(r); });
    m_server.handle_path("/api/v1/telemetry", [this](const LoopbackRequest& r) { return on_telemetry(r); });
    m_server.handle_path("/api/v1/health", [this](const LoopbackRequest& r) { return on_health(r); });
}

std::string BridgeAccessorySim::gateway() const { return fmt::format("127.0.0.1:{}", m_server.port()); }

void BridgeAccessorySim::push_pair(LoopbackReply reply) {
    std::lock_guard lock(m_mutex);
    m_pair_script.push_back(std::move(reply));
}
void BridgeAccessorySim::push_heartbeat(LoopbackReply reply) {
    std::lock_guard lock(m_mutex);
    m_heartbeat_script.push_back(std::move(reply));
}
void BridgeAccessorySim::push_telemetry(LoopbackReply reply) {
    std::lock_guard lock(m_mutex);
    m_telemetry_script.push_back(std::move(reply));
}
void BridgeAccessorySim::push_health(LoopbackReply reply) {
    std::lock_guard lock(m_mutex);
    m_health_script.push_back(std::move(reply));
}
void BridgeAccessorySim::set_temperature(float celsius) {
    std::lock_guard lock(m_mutex);
    m_temperature_c = celsius;
}
void BridgeAccessorySim::set_pair_body(std::string body) {
    std::lock_guard lock(m_mutex);
    m_pair_body = std::move(body);
}

std::vector<LoopbackRequest> BridgeAccessorySim::requests_to(std::string_view path) const {
    std::vector<LoopbackRequest> out;
    for (auto& r : m_server.requests()) {
        if (r.target == path) out.push_back(std::move(r));
    }
    return out;
}

std::size_t BridgeAccessorySim::verified_pairs() const {
    std::lock_guard lock(m_mutex);
    return m_verified_pairs;
}
std::size_t BridgeAccessorySim::verified_heartbeats() const {
    std::lock_guard lock(m_mutex);
    return m_verified_heartbeats;
}
std::size_t BridgeAccessorySim::bad_signatures() const {
    std::lock_guard lock(m_mutex);
    return m_bad_signatures;
}
std::size_t BridgeAccessorySim::replays() const {
    std::lock_guard lock(m_mutex);
    return m_replays;
}

bool BridgeAccessorySim::wait_for_heartbeats(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_verified_heartbeats >= n; });
}

bool BridgeAccessorySim::take(std::deque<LoopbackReply>& queue, LoopbackReply& out) {
    if (queue.empty()) return false;
    out = std::move(queue.front());
    queue.pop_front();
    return true;
}

LoopbackReply BridgeAccessorySim::on_pair(const LoopbackRequest& request) {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    std::lock_guard lock(m_mutex);
    if (!body.is_object() || !body.contains("device_id") || !body["device_id"].is_string() ||
        !body.contains("miner_mac") || !body["miner_mac"].is_string() || !body.contains("ts") ||
        !body["ts"].is_number_unsigned() || !body.contains("hmac") || !body["hmac"].is_string()) {
        return {400, "missing fields", {}, {}};
    }
    const auto ts = body["ts"].get<std::uint64_t>();
    const std::string expected = crypto::pair_signature(m_key, body["device_id"].get<std::string>(),
                                                        body["miner_mac"].get<std::string>(), ts);
    if (body["hmac"].get<std::string>() != expected) {
        ++m_bad_signatures;
        return {401, "hmac mismatch", {}, {}};
    }
    if (ts <= m_last_ts) {
        ++m_replays;
        return {409, "replay detected", {}, {}};
    }
    m_last_ts = ts;
    ++m_verified_pairs;
    LoopbackReply scripted;
    if (take(m_pair_script, scripted)) return scripted;
    return {200, m_pair_body, {{"Content-Type", "application/json"}}, {}};
}

LoopbackReply BridgeAccessorySim::on_heartbeat(const LoopbackRequest& request) {
    const auto ts = request.header("X-Brova-Heartbeat-Ts");
    const auto sig = request.header("X-Brova-Heartbeat-Sig");
    std::lock_guard lock(m_mutex);
    if (!ts || !sig || *sig != crypto::heartbeat_signature(m_key, *ts, request.body)) {
        ++m_bad_signatures;
        return {401, "bad heartbeat signature", {}, {}};
    }
    ++m_verified_heartbeats;
    m_changed.notify_all();
    LoopbackReply scripted;
    if (take(m_heartbeat_script, scripted)) return scripted;
    return {200, R"({"ok":true,"paired":true})", {{"Content-Type", "application/json"}}, {}};
}

LoopbackReply BridgeAccessorySim::on_telemetry(const LoopbackRequest&) {
    std::lock_guard lock(m_mutex);
    LoopbackReply scripted;
    if (take(m_telemetry_script, scripted)) return scripted;
    // The sensor samples every 250 ms or so: the age moves between polls.
    m_sample_age_ms = (m_sample_age_ms + 137) % 1000;
    std::string out;
    brovand_common::json::Writer w(out);
    w.begin_object();
    w.member("ok", true);
    w.member("bridge_name", "brova-pack-sim");
    w.member("firmware_version", "0.4.2");
    w.key("temperature").begin_object();
    w.member("sensor", "sht40");
    w.member("present", true);
    w.member("status", "ok");
    w.member("external_temperature_c", m_temperature_c);
    w.member("last_sample_age_ms", m_sample_age_ms);
    w.end_object();
    w.key("accessories").begin_object().key("temperature_feedback").begin_object().member("enabled", true);
    w.end_object().end_object();
    w.key("pairing").begin_object().member("paired", true).end_object();
    w.end_object();
    return {200, out, {{"Content-Type", "application/json"}}, {}};
}

LoopbackReply BridgeAccessorySim::on_health(const LoopbackRequest&) {
    std::lock_guard lock(m_mutex);
    LoopbackReply scripted;
    if (take(m_health_script, scripted)) return scripted;
    return {200, R"({"ok":true,"version":"0.4.2","product":"brova-pack","uptime_s":12,"miner":{"paired":false}})",
            {{"Content-Type", "application/json"}},
            {}};
}

}  // namespace brovand_bridge::sim
