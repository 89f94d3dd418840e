#pragma once
// The Stratum V2 client's entry points used by the router: the mining session,
// the endpoint and URL checks, the reconnect jitter, the Auto-mode fallback
// dwell and the temporary fallback to Stratum V1.

#include <brovand_stratum/events.hpp>
#include <brovand_stratum/pool_url.hpp>
#include <brovand_stratum/router_config.hpp>
#include <brovand_stratum/v1/client.hpp>
#include <brovand_stratum/v2/client_config.hpp>
#include <brovand_stratum/v2/messages.hpp>
#include <brovand_stratum/v2/noise.hpp>

#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace brovand_stratum::v2::client {

// What one SV2 session ended with: nothing, or the error text.
using SessionOutcome = std::expected<void, std::string>;

inline constexpr std::chrono::seconds CONNECT_TIMEOUT{10};
inline constexpr std::chrono::seconds POOL_SILENCE_LIMIT{300};
inline constexpr std::chrono::seconds STATS_INTERVAL{30};
// Extended-job extranonce records kept per session.
inline constexpr std::size_t EXTENDED_EXTRANONCE_RECORDS = 16;
// Ids of the jobs a session handed out that its shares may name.
inline constexpr std::size_t SENT_JOB_RECORDS = 64;

// One SV2 mining connection: the message state (builders, channel, trace,
// custom-job declarations), the Noise initiator and the channel-open request
// counter. One session owns it; a reconnect starts a new one.
class Sv2Client {
public:
    // The worker name and the configured rate in GH/s.
    Sv2Client(std::string user_identity, float nominal_hashrate_ghs)
        : messages(std::move(user_identity), nominal_hashrate_ghs) {}

    messages::MiningMessages messages;
    noise::NoiseInitiator noise;
    std::uint32_t request_id = 0;

    // One SV2 mining session against host:port: connect, handshake,
    // SetupConnection, then pool frames, shares and Job Declaration
    // candidates until the pool closes, asks for a reconnect or the share
    // queue closes (a clean end) or something fails (the error text).
    // `reached_mining` is set after each attempt to hand a job to the job
    // queue. Timers run on `clock`, which outlives the session.
    [[nodiscard]] static brovand_common::runtime::Task<SessionOutcome> run_session(
        std::string host, std::uint16_t port, Sv2ClientConfig& config, bool& reached_mining,
        brovand_common::clock::Clock& clock);
};

// The channel-open request: difficulty from the nominal rate (one share about
// every 5 s, between 256 and 1,000,000) as a little-endian max target.
[[nodiscard]] double requested_difficulty(float nominal_hash_rate);

// A share's texts as u32: decimal for the job id, hexadecimal (either case,
// no 0x) for nonce and ntime, a leading "+" allowed; anything else is 0.
[[nodiscard]] std::uint32_t parse_share_decimal(std::string_view text);
[[nodiscard]] std::uint32_t parse_share_hex(std::string_view text);

// The primary pool with its url replaced by sv2_url when that is set.
[[nodiscard]] router::RouterEndpoint primary_sv2_endpoint(const Sv2ClientConfig& config);

struct Sv2UrlError {
    router::PoolUrlValidationError error;
    // "Invalid SV2 pool URL: {}" with the check's text.
    [[nodiscard]] std::string message() const;
    friend bool operator==(const Sv2UrlError&, const Sv2UrlError&) = default;
};

struct Sv2HostPort {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const Sv2HostPort&, const Sv2HostPort&) = default;
};

// Checks an SV2 endpoint URL; a path after the host (the pool's authority
// key) is ignored.
[[nodiscard]] std::expected<Sv2HostPort, Sv2UrlError> validate_sv2_url(std::string_view url);

// The backoff moved by a uniform offset in [-q, q) milliseconds, q a quarter
// of it; never below 100 ms.
[[nodiscard]] brovand_common::clock::Duration jittered_delay(brovand_common::clock::Duration backoff);

// SipHash-1-3 with a 128-bit key given as two 64-bit words.
[[nodiscard]] std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);

inline constexpr std::chrono::seconds AUTO_FALLBACK_BASE_DWELL{1800};
inline constexpr std::chrono::seconds AUTO_FALLBACK_MAX_DWELL{14400};

// The V1 dwell of the next Auto-mode fallback: 1800 s doubled per earlier
// fallback (at most three times) plus a per-URL offset of 0 to 180 s, capped
// at 14400 s. Advances `counter` (saturating).
[[nodiscard]] std::chrono::seconds auto_fallback_dwell(std::uint32_t& counter, std::string_view key);

// Waits for room on the status queue; a closed queue is logged at WARN and
// otherwise ignored.
[[nodiscard]] brovand_common::runtime::Task<void> send_status(const mpsc::Sender<StratumEvent>& status_tx,
                                                              StratumEvent event);

// Runs the V1 client on the configured pools for `dwell`, announcing the
// fallback and the return on the status queue, and hands the configuration
// and its queue ends back. `v1_session` replaces the V1 session when set
// (tests).
[[nodiscard]] brovand_common::runtime::Task<Sv2ClientConfig> auto_fallback_to_v1(
    Sv2ClientConfig config, std::chrono::seconds dwell, std::uint32_t consecutive_fallbacks,
    brovand_common::clock::Clock& clock, v1::client::StratumV1Client::SessionRunner v1_session = {});

}  // namespace brovand_stratum::v2::client
