#include <brovand_bridge/client.hpp>

#include <brovand_common/http.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/log.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace blog = brovand_common::log;
namespace http = brovand_common::http;

namespace brovand_bridge::client {

namespace {

using namespace std::chrono_literals;
using brovand_common::runtime::Task;

constexpr const char* TARGET = "brovand_bridge::client";
constexpr auto FIRST_BACKOFF = 5s;
constexpr auto MAX_BACKOFF = 60s;
constexpr auto REPLAY_RETRY = 1s;
constexpr auto CLOCK_SYNC_RETRY = 15s;
constexpr auto CLOCK_SYNC_SLOW_RETRY = 60s;
// Replies of 503 answered with the short wait (five minutes' worth).
constexpr std::uint32_t CLOCK_SYNC_FAST_TRIES = 20;

http::ClientOptions options(std::chrono::milliseconds timeout) {
    http::ClientOptions o;
    o.timeout = timeout;
    return o;
}

std::string seconds_text(std::chrono::seconds s) { return fmt::format("{}s", s.count()); }

template <class T, class Decode>
Task<ProbeResult<T>> probe(std::string url, std::chrono::milliseconds timeout, Decode decode) {
    std::vector<http::Header> headers{{"Accept", "application/json"}};
    http::ClientOptions opts = options(timeout);
    auto reply = co_await http::async_get(std::move(opts), std::move(url), std::move(headers));
    if (!reply) co_return std::unexpected(BridgeClientError{BridgeClientError::Kind::Transport, 0, reply.error()});
    if (reply->status < 200 || reply->status > 299) co_return std::optional<T>{};
    auto decoded = decode(reply->body);
    if (!decoded) co_return std::optional<T>{};
    co_return std::optional<T>(std::move(*decoded));
}

}  // namespace

std::string BridgeError::message() const {
    switch (kind) {
        case Kind::HmacOrSkew: return "HMAC mismatch or skew (HTTP 401): " + text;
        case Kind::MalformedPair: return "malformed pair request (HTTP 400): " + text;
        case Kind::EnrollmentLocked: return "enrollment locked (HTTP 403); operator must press setup button";
        case Kind::Http: return fmt::format("bridge returned HTTP {}: {}", status, text);
        case Kind::Other: break;
    }
    return text;
}

std::string BridgeClientError::message() const {
    switch (kind) {
        case Kind::Http: return fmt::format("bridge returned HTTP {}: {}", status, text);
        case Kind::Transport: return "bridge transport error: " + text;
        case Kind::PairedToOther: return "bridge paired to a different miner (HTTP 403)";
        case Kind::Other: break;
    }
    return text;
}

std::string pair_request_body(const crypto::UnitSecret& key, std::string_view device_id, std::string_view miner_mac,
                              std::uint64_t ts, std::string_view model, std::string_view hostname,
                              std::uint16_t api_port) {
    std::string out;
    brovand_common::json::Writer w(out);
    w.begin_object();
    w.member("device_id", device_id);
    w.member("miner_mac", miner_mac);
    w.member("ts", ts);
    w.member("hmac", crypto::pair_signature(key, device_id, miner_mac, ts));
    w.member("model", model);
    w.member("hostname", hostname);
    w.member("api_port", api_port);
    w.end_object();
    return out;
}

std::expected<BridgeClient, BridgeClientError> BridgeClient::create(std::string_view gateway,
                                                                    std::shared_ptr<brovand_common::clock::Clock> clock,
                                                                    Timeouts timeouts) {
    std::string base = "http://" + std::string(gateway);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return BridgeClient(std::move(base), std::move(clock), timeouts);
}

Task<ProbeResult<records::HealthResponse>> BridgeClient::health() const {
    return probe<records::HealthResponse>(m_base_url + "/api/v1/health", m_timeouts.probe,
                                          records::decode_health_response);
}

Task<ProbeResult<records::BridgeTelemetry>> BridgeClient::telemetry() const {
    return probe<records::BridgeTelemetry>(m_base_url + "/api/v1/telemetry", m_timeouts.probe,
                                           records::decode_telemetry);
}

Task<std::expected<Reply, std::string>> BridgeClient::post_heartbeat(std::string body, std::string ts,
                                                                     std::string signature) const {
    std::vector<http::Header> headers{{"Content-Type", "application/json"},
                                      {"X-Brova-Heartbeat-Ts", std::move(ts)},
                                      {"X-Brova-Heartbeat-Sig", std::move(signature)}};
    http::ClientOptions opts = options(m_timeouts.paired);
    std::string url = m_base_url + "/api/v1/miner/heartbeat";
    auto reply = co_await http::async_post(std::move(opts), std::move(url), std::move(headers), std::move(body));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return Reply{reply->status, std::move(reply->body)};
}

Task<std::expected<Reply, std::string>> BridgeClient::get_paired_telemetry() const {
    std::string url = m_telemetry_url ? *m_telemetry_url : m_base_url + "/api/v1/telemetry";
    std::vector<http::Header> headers{{"Accept", "application/json"}};
    http::ClientOptions opts = options(m_timeouts.paired);
    auto reply = co_await http::async_get(std::move(opts), std::move(url), std::move(headers));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return Reply{reply->status, std::move(reply->body)};
}

Task<std::expected<records::PairResponse, BridgeError>> BridgeClient::pair(crypto::UnitSecret key,
                                                                          std::string device_id,
                                                                          std::string miner_mac, std::string model,
                                                                          std::string hostname,
                                                                          std::uint16_t api_port) {
    using Kind = BridgeError::Kind;
    std::chrono::seconds backoff = FIRST_BACKOFF;
    std::uint32_t unsynced = 0;
    std::uint64_t last_ts = 0;
    const std::string url = m_base_url + "/pair";
    for (;;) {
        const auto since_epoch = m_clock->wall_now().time_since_epoch();
        if (since_epoch < std::chrono::system_clock::duration::zero()) {
            co_return std::unexpected(BridgeError{Kind::Other, 0, "system clock before unix epoch"});
        }
        const auto now_s = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
        const std::uint64_t ts = now_s > last_ts ? now_s : last_ts + 1;
        last_ts = ts;

        std::string body = pair_request_body(key, device_id, miner_mac, ts, model, hostname, api_port);
        std::vector<http::Header> headers{{"Content-Type", "application/json"}};
        http::ClientOptions opts = options(m_timeouts.pair);
        std::string target = url;
        auto reply = co_await http::async_post(std::move(opts), std::move(target), std::move(headers), std::move(body));
        if (!reply) {
            BROVAND_WARN(TARGET, "bridge unreachable; backing off", blog::text("error", reply.error()),
                         blog::display("backoff", seconds_text(backoff)));
            co_await m_clock->sleep(backoff);
            backoff = std::min<std::chrono::seconds>(backoff * 2, MAX_BACKOFF);
            continue;
        }
        const std::uint16_t status = reply->status;
        std::string text = std::move(reply->body);
        if (status == 200) {
            auto decoded = records::decode_pair_response(text);
            if (!decoded) co_return std::unexpected(BridgeError{Kind::Other, 0, "decode pair response: " + decoded.error()});
            auto telemetry = resolve_pair_address(m_base_url, decoded->telemetry_url, "telemetry_url",
                                                  "/api/v1/telemetry", true);
            if (!telemetry) co_return std::unexpected(BridgeError{Kind::Other, 0, std::move(telemetry.error())});
            auto proxy = resolve_pair_address(m_base_url, decoded->proxy_url, "proxy_url", "/", false);
            if (!proxy) co_return std::unexpected(BridgeError{Kind::Other, 0, std::move(proxy.error())});
            decoded->telemetry_url = *telemetry;
            decoded->proxy_url = *proxy;
            m_telemetry_url = std::move(*telemetry);
            m_proxy_url = std::move(*proxy);
            m_bridge_name = decoded->bridge_name;
            co_return std::move(*decoded);
        }
        if (status == 400) co_return std::unexpected(BridgeError{Kind::MalformedPair, 0, std::move(text)});
        if (status == 401) {
            BROVAND_WARN(TARGET, "bridge /pair refused (HMAC/skew)", blog::text("reason", text));
            co_return std::unexpected(BridgeError{Kind::HmacOrSkew, 0, std::move(text)});
        }
        if (status == 403) {
            BROVAND_WARN(TARGET, "bridge enrollment locked; awaiting operator setup-button");
            co_return std::unexpected(BridgeError{Kind::EnrollmentLocked, 0, {}});
        }
        if (status == 409 && text.find("replay") != std::string::npos) {
            BROVAND_DEBUG(TARGET, "bridge /pair 409-replay; refreshing ts and re-signing");
            co_await m_clock->sleep(REPLAY_RETRY);
            continue;
        }
        if (status == 503) {
            if (unsynced < CLOCK_SYNC_FAST_TRIES) {
                ++unsynced;
                co_await m_clock->sleep(CLOCK_SYNC_RETRY);
            } else {
                BROVAND_WARN(TARGET, "bridge clock still not synced after 5 min; slow retry");
                ++unsynced;
                co_await m_clock->sleep(CLOCK_SYNC_SLOW_RETRY);
            }
            continue;
        }
        if (status >= 500) {
            BROVAND_WARN(TARGET, "bridge 5xx; backing off", blog::field("status", status), blog::text("body", text),
                         blog::display("backoff", seconds_text(backoff)));
            co_await m_clock->sleep(backoff);
            backoff = std::min<std::chrono::seconds>(backoff * 2, MAX_BACKOFF);
            continue;
        }
        co_return std::unexpected(BridgeError{Kind::Http, status, std::move(text)});
    }
}

}  // namespace brovand_bridge::client
