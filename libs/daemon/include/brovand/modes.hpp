#pragma once
// Entries of the operating modes that mode dispatch can enter. The modes
// themselves are not built yet: every entry reports itself unavailable
// without touching any hardware, so the whole start-up path runs today and
// lands in its management-only (or error) outcome.

#include <brovand/config/config.hpp>
#include <brovand/modes/s19j_hybrid/launch.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/watch.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brovand::s19j_hybrid_mining {

[[nodiscard]] brovand_common::runtime::Task<brovand_common::Status> run(HybridLaunch launch);

}  // namespace brovand::s19j_hybrid_mining

namespace brovand::serial_mining {
[[nodiscard]] brovand_common::runtime::Task<brovand_common::Status> run(
    brovand::config::BrovandConfig config, brovand_common::sync::CancellationToken shutdown);
}  // namespace brovand::serial_mining

namespace brovand::am3_bb_mining {
// Blocking: main runs it on the blocking pool; it observes the token itself.
[[nodiscard]] brovand_common::Status run(brovand::config::BrovandConfig config,
                                         brovand_common::sync::CancellationToken shutdown);
}  // namespace brovand::am3_bb_mining

namespace brovand::s19j_tap_mining {

class S19jTapMiner {
public:
    [[nodiscard]] static brovand_common::Result<S19jTapMiner> create(brovand::config::BrovandConfig config);

private:
    explicit S19jTapMiner(brovand::config::BrovandConfig config) : m_config(std::move(config)) {}
    brovand::config::BrovandConfig m_config;
};

// Leaves the hardware as it found it; starts no API.
[[nodiscard]] brovand_common::runtime::Task<brovand_common::Status> run(
    S19jTapMiner miner, brovand_common::sync::CancellationToken shutdown);

}  // namespace brovand::s19j_tap_mining

namespace brovand::stock_mining {
[[nodiscard]] brovand_common::runtime::Task<brovand_common::Status> run(
    brovand::config::BrovandConfig config, brovand_common::sync::CancellationToken shutdown);
}  // namespace brovand::stock_mining

namespace brovand::stratum_proxy {

// Counters shared by the relay, its sessions and its health tasks.
struct ProxyStats {
    std::atomic<std::uint64_t> last_poll_ok_unix_s{0};
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> rejected{0};
    std::atomic<std::uint64_t> mhs_5s_milli{0};
    std::atomic<std::uint64_t> last_poll_attempt_unix_s{0};
    std::atomic<std::uint64_t> consecutive_failures{0};
    std::atomic<std::uint64_t> alarm_bits{0};
    std::atomic<bool> bosminer_alive{false};
    std::atomic<bool> last_poll_ok{false};
};

[[nodiscard]] std::shared_ptr<ProxyStats> new_shared_stats();

// The relay's background task beside the accept loop; until it is built it
// only waits for the token.
brovand_common::runtime::JoinHandle<void> spawn_relay(brovand_common::runtime::TaskScope& scope,
                                                      std::shared_ptr<ProxyStats> stats,
                                                      brovand_common::sync::CancellationToken shutdown);
// The watchdog and health publisher; until it is built it only waits for the
// token.
brovand_common::runtime::JoinHandle<void> spawn_health_watchdog(brovand_common::runtime::TaskScope& scope,
                                                                std::shared_ptr<ProxyStats> stats,
                                                                brovand_common::sync::CancellationToken shutdown);

// One parsed upstream; every upstream is reached as a plain TCP byte stream.
struct UpstreamEndpoint {
    std::string host;       // IPv6 without brackets
    std::string url;        // as configured
    std::string_view kind;  // "primary" or "binary"
    std::uint16_t port = 0;

    // Plain stratum+tcp://, stratum2+tcp:// or sv2+tcp:// with a host and a
    // port; TLS schemes are refused.
    [[nodiscard]] static brovand_common::Result<UpstreamEndpoint> parse(std::string_view kind, std::string_view url);
    // "host:port".
    [[nodiscard]] std::string authority() const;

    friend bool operator==(const UpstreamEndpoint&, const UpstreamEndpoint&) = default;
};

}  // namespace brovand::stratum_proxy
