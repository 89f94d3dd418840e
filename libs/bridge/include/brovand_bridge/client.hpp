#pragma once
// The miner's side of the conversation with the bridge accessory: its base
// address, what a successful pairing learned, the last telemetry sample
// ages, and the exchanges themselves. One client serves one pairing cycle.
//
// Requests are plain HTTP/1.1 with their own time limit; redirects are never
// followed (a redirect would carry the signed pairing body elsewhere) and no
// proxy is taken from the environment.

#include <brovand_bridge/crypto.hpp>
#include <brovand_bridge/records.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brovand_bridge::client {

// The error of the pairing exchange.
struct BridgeError {
    enum class Kind { HmacOrSkew, MalformedPair, EnrollmentLocked, Http, Other };
    Kind kind = Kind::Other;
    std::uint16_t status = 0;  // Http
    // The reply text (HmacOrSkew, MalformedPair, Http) or the message (Other).
    std::string text;

    // "HMAC mismatch or skew (HTTP 401): ...", "bridge returned HTTP 404: ..."
    [[nodiscard]] std::string message() const;
    friend bool operator==(const BridgeError&, const BridgeError&) = default;
};

// The error of every other exchange.
struct BridgeClientError {
    enum class Kind { Http, Transport, PairedToOther, Other };
    Kind kind = Kind::Other;
    std::uint16_t status = 0;  // Http
    // The reply text (Http), the transport's text (Transport) or the message.
    std::string text;

    // "bridge returned HTTP 503: ...", "bridge transport error: ...",
    // "bridge paired to a different miner (HTTP 403)".
    [[nodiscard]] std::string message() const;
    friend bool operator==(const BridgeClientError&, const BridgeClientError&) = default;
};

// Per-exchange time limits, connect to last body byte.
struct Timeouts {
    std::chrono::milliseconds pair{5000};
    std::chrono::milliseconds probe{2000};
    std::chrono::milliseconds paired{3000};
};

// A probe's outcome: the decoded reply; nullopt when it was answered but with
// another status or an unreadable body; the Transport error when nothing came.
template <class T>
using ProbeResult = std::expected<std::optional<T>, BridgeClientError>;

// An answered request.
struct Reply {
    std::uint16_t status = 0;
    std::string body;
};

// Resolves an address from the pairing reply against the accessory's base
// address: blanks trimmed, `fallback` when empty, http or https only, no
// credentials, a host. With `same_origin` the result must also share the
// base's scheme, host and (default-filled) port. Gives the serialized URL or
// the message.
[[nodiscard]] std::expected<std::string, std::string> resolve_pair_address(std::string_view base_url,
                                                                           std::string_view value,
                                                                           std::string_view name,
                                                                           std::string_view fallback,
                                                                           bool same_origin);

class BridgeClient {
public:
    // "http://" + gateway, trailing "/" removed.
    [[nodiscard]] static std::expected<BridgeClient, BridgeClientError> create(
        std::string_view gateway, std::shared_ptr<brovand_common::clock::Clock> clock, Timeouts timeouts = {});

    [[nodiscard]] const std::string& base_url() const { return m_base_url; }
    [[nodiscard]] const std::optional<std::string>& telemetry_url() const { return m_telemetry_url; }
    [[nodiscard]] const std::optional<std::string>& proxy_url() const { return m_proxy_url; }
    [[nodiscard]] const std::optional<std::string>& bridge_name() const { return m_bridge_name; }
    [[nodiscard]] const Timeouts& timeouts() const { return m_timeouts; }
    [[nodiscard]] brovand_common::clock::Clock& clock() const { return *m_clock; }

    // Oldest first; filled only by the paired loop.
    std::array<std::optional<std::uint64_t>, 3> recent_sample_ages{};

    // GET /api/v1/health and the unpaired GET /api/v1/telemetry.
    [[nodiscard]] brovand_common::runtime::Task<ProbeResult<records::HealthResponse>> health() const;
    [[nodiscard]] brovand_common::runtime::Task<ProbeResult<records::BridgeTelemetry>> telemetry() const;

    // POST /pair until the accessory accepts or refuses the unit: unanswered
    // requests and 5xx back off 5, 10, 20, 40, 60 s, a 503 (clock not synced)
    // waits 15 s twenty times and then 60 s, a 409 replay retries after 1 s
    // with a newer timestamp. On success keeps the resolved telemetry and
    // proxy addresses and the name; on failure changes nothing.
    [[nodiscard]] brovand_common::runtime::Task<std::expected<records::PairResponse, BridgeError>> pair(
        crypto::UnitSecret key, std::string device_id, std::string miner_mac, std::string model,
        std::string hostname, std::uint16_t api_port);

    // The paired loop's requests, under the paired time limit. The error is
    // the transport's text.
    [[nodiscard]] brovand_common::runtime::Task<std::expected<Reply, std::string>> post_heartbeat(
        std::string body, std::string ts, std::string signature) const;
    [[nodiscard]] brovand_common::runtime::Task<std::expected<Reply, std::string>> get_paired_telemetry() const;

private:
    BridgeClient(std::string base_url, std::shared_ptr<brovand_common::clock::Clock> clock, Timeouts timeouts)
        : m_base_url(std::move(base_url)), m_clock(std::move(clock)), m_timeouts(timeouts) {}

    std::string m_base_url;
    std::optional<std::string> m_telemetry_url;
    std::optional<std::string> m_proxy_url;
    std::optional<std::string> m_bridge_name;
    std::shared_ptr<brovand_common::clock::Clock> m_clock;
    Timeouts m_timeouts;
};

// The pairing request body, keys in the accessory's order.
[[nodiscard]] std::string pair_request_body(const crypto::UnitSecret& key, std::string_view device_id,
                                            std::string_view miner_mac, std::uint64_t ts, std::string_view model,
                                            std::string_view hostname, std::uint16_t api_port);

}  // namespace brovand_bridge::client
