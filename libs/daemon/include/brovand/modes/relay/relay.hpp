#pragma once
// The Stratum relay mode: another firmware's miner (bosminer) keeps the hash
// boards and points its pool connection here; the relay carries its bytes
// unchanged to the upstream pool, and two tasks watch that miner through its
// cgminer API and its process entry for the management API.

#include <brovand/config/stratum.hpp>
#include <brovand_api/serde_types.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/watch.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand::stratum_proxy {

inline constexpr std::string_view LOG_TARGET = "brovand::stratum_proxy";

// Counters shared by the relay, its sessions and its health tasks. Each field
// is changed by one atomic operation, relaxed: a reader may see fields of two
// different polls side by side.
struct ProxyStats {
    std::atomic<std::uint64_t> last_poll_ok_unix_s{0};
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> rejected{0};
    std::atomic<std::uint64_t> mhs_5s_milli{0};
    std::atomic<std::uint64_t> last_poll_attempt_unix_s{0};
    std::atomic<std::uint64_t> consecutive_failures{0};
    std::atomic<std::uint64_t> alarm_bits{0};  // bit 0: the miner's cgminer API is unreachable
    std::atomic<bool> bosminer_alive{false};
    std::atomic<bool> last_poll_ok{false};
};

inline constexpr std::uint64_t ALARM_CGMINER_UNREACHABLE = 1;

[[nodiscard]] std::shared_ptr<ProxyStats> new_shared_stats();

// One parsed upstream; every upstream is reached as a plain TCP byte stream,
// whatever scheme was written.
struct UpstreamEndpoint {
    std::string host;       // IPv6 without brackets
    std::string_view kind;  // "primary" or "binary"
    std::uint16_t port = 0;

    // Plain stratum+tcp://, stratum2+tcp:// or sv2+tcp:// with a host and a
    // port; TLS schemes are refused.
    [[nodiscard]] static brovand_common::Result<UpstreamEndpoint> parse(std::string_view kind, std::string_view url);
    // "host:port".
    [[nodiscard]] std::string authority() const;

    friend bool operator==(const UpstreamEndpoint&, const UpstreamEndpoint&) = default;
};

// Live sessions beyond this are refused at once: every session holds two
// sockets and its buffers.
inline constexpr std::size_t MAX_SESSIONS = 64;

// What the relay and its health tasks need from outside; the defaults are
// the unit's own.
struct RelaySeams {
    std::shared_ptr<brovand_common::clock::Clock> clock;
    // "/proc" is read under this root.
    brovand_common::fs::Root root;
    // The local miner's cgminer API.
    std::string miner_api_host = "127.0.0.1";
    std::uint16_t miner_api_port = 4028;
    std::chrono::milliseconds poll_connect_limit{2000};
    std::chrono::milliseconds poll_reply_limit{2000};
    std::size_t session_cap = MAX_SESSIONS;
    // Where sessions run, so that they can wind down on their own after the
    // accept loop has ended; null: a scope of the relay's own, which cancels
    // them when the relay returns.
    brovand_common::runtime::TaskScope* sessions = nullptr;
    // Called once the listener is bound; empty: nothing.
    std::function<void()> on_listening;
};

using HealthSender = brovand_common::sync::watch::Sender<brovand_api::serde_types::RuntimeHealthSnapshot>;

// The relay's accept loop: checks [stratum_proxy], parses the upstreams,
// binds the listener and serves until the token is cancelled. An error comes
// from the checks or the bind; after the loop, success.
[[nodiscard]] brovand_common::runtime::Task<brovand_common::Status> run(
    std::optional<brovand::config::StratumProxyConfig> settings, std::shared_ptr<ProxyStats> stats,
    brovand_common::sync::CancellationToken token, RelaySeams seams);

// Starts the miner health poll (every 10 s, the summary of the miner's
// cgminer API into `stats`).
brovand_common::runtime::JoinHandle<void> spawn_relay(brovand_common::runtime::TaskScope& scope,
                                                      std::shared_ptr<ProxyStats> stats,
                                                      brovand_common::sync::CancellationToken token, RelaySeams seams);
// Starts the process watchdog and runtime-health publisher (every 3 s).
brovand_common::runtime::JoinHandle<void> spawn_health_watchdog(brovand_common::runtime::TaskScope& scope,
                                                                std::shared_ptr<ProxyStats> stats,
                                                                HealthSender health_tx,
                                                                brovand_common::sync::CancellationToken token,
                                                                RelaySeams seams);

[[nodiscard]] brovand_common::runtime::Task<void> miner_health_task(std::shared_ptr<ProxyStats> stats,
                                                                    brovand_common::sync::CancellationToken token,
                                                                    RelaySeams seams);
[[nodiscard]] brovand_common::runtime::Task<void> miner_watchdog_task(std::shared_ptr<ProxyStats> stats,
                                                                      HealthSender health_tx,
                                                                      brovand_common::sync::CancellationToken token,
                                                                      RelaySeams seams);

// ---- the pieces of a session and of the health tasks ------------------------

// The first 192 bytes of a chunk: tab, line feed and carriage return as
// \t, \n, \r, printable ASCII as it is, every other byte as '.'.
[[nodiscard]] std::string ascii_preview(std::string_view chunk);
// The first 192 bytes of a chunk as lower-case hex pairs separated by spaces.
[[nodiscard]] std::string hex_preview(std::string_view chunk);

// Whether a miner's first chunk is a line of JSON Stratum: valid UTF-8, a
// line feed, and before it one JSON object whose "method" is a string.
[[nodiscard]] bool is_json_method_line(std::string_view chunk);

// Logs the mining.notify lines the pool sends and the mining.submit lines
// the miner sends in one chunk (DEBUG); nothing without `stats`.
void sniff_line(std::uint64_t session, std::string_view direction, std::string_view chunk, const ProxyStats* stats);

// Keeps the pool password out of the chunk previews: mining.authorize
// carries it, and a hex preview would show it as well as the text. Fed the
// miner's chunks in order; says whether a chunk's previews are withheld.
class AuthorizeRedactor {
public:
    [[nodiscard]] bool withhold(std::string_view chunk);

private:
    std::string m_unfinished;  // the miner's line that no line feed has ended yet
};

// The INFO "chunk" event of the initial traffic window.
void log_chunk(std::uint64_t session, std::string_view direction, std::string_view chunk, std::size_t event_idx,
               bool withhold_previews);

// One summary of the miner's cgminer API.
struct MinerSummary {
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    double mhs_5s = 0.0;
    friend bool operator==(const MinerSummary&, const MinerSummary&) = default;
};

// The reply as read (NUL, line feeds, carriage returns and spaces at its end
// are dropped): "bosminer summary JSON parse failed" or "bosminer summary
// missing SUMMARY[0]" when it is not a summary.
[[nodiscard]] brovand_common::Result<MinerSummary> parse_summary_reply(std::string_view reply);

// The rate in MH/s times 1000, truncated; negative and NaN give 0, too large
// the u64 maximum.
[[nodiscard]] std::uint64_t mhs_to_milli(double mhs);

// The first process under `root`'s "/proc" whose comm holds "bosminer", or
// whose command line does; none when there is none or "/proc" cannot be
// listed. Blocking.
[[nodiscard]] std::optional<std::uint32_t> find_miner_process(const brovand_common::fs::Root& root);

// Appends `pid` unless it repeats the last entry; keeps the 8 newest.
void note_pid(std::vector<std::uint32_t>& history, std::optional<std::uint32_t> pid);

// The runtime-health view from the shared counters and this tick's scan.
[[nodiscard]] brovand_api::serde_types::RuntimeHealthSnapshot health_snapshot(
    const ProxyStats& stats, std::optional<std::uint32_t> pid, const std::vector<std::uint32_t>& history);

}  // namespace brovand::stratum_proxy
