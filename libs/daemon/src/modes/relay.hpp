#pragma once
// The relay mode's listener side: the start-up checks, the accept loop and
// the per-connection relay. Private to the daemon: it carries Asio's socket
// types.

#include <brovand/config/stratum.hpp>
#include <brovand/modes.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace brovand::stratum_proxy {

inline constexpr std::string_view LOG_TARGET = "brovand::stratum_proxy";

// One accepted local-miner connection: logs it, sets no-delay and relays its
// bytes both ways to the primary upstream until either side closes or the
// token is cancelled.
[[nodiscard]] brovand_common::runtime::Task<void> relay_task(boost::asio::ip::tcp::socket inbound,
                                                             std::uint64_t session, boost::asio::ip::tcp::endpoint peer,
                                                             UpstreamEndpoint primary,
                                                             std::optional<UpstreamEndpoint> binary,
                                                             std::shared_ptr<ProxyStats> stats,
                                                             brovand_common::sync::CancellationToken shutdown);

// The relay start-up of the relay mode: checks [stratum_proxy], parses the
// upstreams, binds the listener and accepts until the token is cancelled.
// An error comes from the checks or the bind; after the loop, success.
[[nodiscard]] brovand_common::runtime::Task<brovand_common::Status> run_relay_listener(
    std::optional<brovand::config::StratumProxyConfig> settings, std::shared_ptr<ProxyStats> stats,
    brovand_common::sync::CancellationToken shutdown, std::shared_ptr<brovand_common::clock::Clock> clock);

}  // namespace brovand::stratum_proxy
