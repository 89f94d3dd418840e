// The relay mode's start-up and accept loop.
#include "modes/relay.hpp"

#include <brovand_common/log.hpp>
#include <brovand_common/net.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/text.hpp>
#include <brovand_stratum/pool_url.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <utility>

namespace brovand::stratum_proxy {
namespace {

namespace asio = boost::asio;
namespace blog = brovand_common::log;
using brovand_common::Error;
using brovand_common::Status;
using brovand_common::runtime::Executor;
using brovand_common::runtime::Task;
using brovand_common::sync::CancellationToken;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable_t<Executor>{});
constexpr std::chrono::milliseconds ACCEPT_RETRY_DELAY{100};

}  // namespace

Error error_of(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value());
    return Error(ec.message());
}

std::string peer_text(const tcp::endpoint& peer) {
    const std::string address = peer.address().to_string();
    const std::string port = std::to_string(peer.port());
    return peer.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

std::shared_ptr<ProxyStats> new_shared_stats() {
    return std::make_shared<ProxyStats>();
}

brovand_common::runtime::JoinHandle<void> spawn_relay(brovand_common::runtime::TaskScope& scope,
                                                      std::shared_ptr<ProxyStats> stats, CancellationToken token,
                                                      RelaySeams seams) {
    return scope.spawn(miner_health_task(std::move(stats), std::move(token), std::move(seams)));
}

brovand_common::runtime::JoinHandle<void> spawn_health_watchdog(brovand_common::runtime::TaskScope& scope,
                                                                std::shared_ptr<ProxyStats> stats,
                                                                HealthSender health_tx, CancellationToken token,
                                                                RelaySeams seams) {
    return scope.spawn(
        miner_watchdog_task(std::move(stats), std::move(health_tx), std::move(token), std::move(seams)));
}

brovand_common::Result<UpstreamEndpoint> UpstreamEndpoint::parse(std::string_view kind, std::string_view url) {
    const std::string_view trimmed = brovand_common::text::trim(url);
    if (trimmed.starts_with("stratum+ssl://") || trimmed.starts_with("stratum+tls://")) {
        return brovand_common::fail(
            "stratum_proxy upstream TLS URLs are unsupported; use the native Stratum V1 client for stratum+tls:// or "
            "stratum+ssl:// pools");
    }
    using brovand_stratum::router::PoolUrlFamily;
    auto valid = brovand_stratum::router::validate_pool_url(url, PoolUrlFamily::V1);
    if (!valid) valid = brovand_stratum::router::validate_pool_url(url, PoolUrlFamily::Sv2);
    if (!valid) {
        return brovand_common::fail(
            "stratum_proxy upstream URL must be stratum+tcp://host:port or stratum2+tcp://host:port (got " +
            std::string(url) + ")");
    }
    return UpstreamEndpoint{std::move(valid->host), kind, valid->port};
}

std::string UpstreamEndpoint::authority() const {
    return host + ":" + std::to_string(port);
}

Task<Status> run(std::optional<brovand::config::StratumProxyConfig> settings, std::shared_ptr<ProxyStats> stats,
                 CancellationToken token, RelaySeams seams) {
    if (!settings) co_return brovand_common::fail("[stratum_proxy] section required when --stratum-proxy is set");
    const auto listen = brovand_common::net::parse_socket_addr(settings->listen_addr);
    if (!listen) {
        co_return std::unexpected(Error(std::string(listen.error().message()))
                                      .context("invalid stratum_proxy.listen_addr: " + settings->listen_addr));
    }
    auto primary = UpstreamEndpoint::parse("primary", settings->upstream_url);
    if (!primary) co_return std::unexpected(std::move(primary.error()));
    std::optional<UpstreamEndpoint> binary;
    if (settings->binary_upstream_url) {
        auto parsed = UpstreamEndpoint::parse("binary", *settings->binary_upstream_url);
        if (!parsed) co_return std::unexpected(std::move(parsed.error()));
        binary = std::move(*parsed);
    }
    const std::string listen_text = listen->to_string();
    BROVAND_INFO(LOG_TARGET, "=== BROVA_OS Stratum proxy starting ===", blog::text("listen", listen_text),
                 blog::text("primary_upstream", primary->authority()),
                 blog::text("binary_upstream", binary ? binary->authority() : std::string("disabled")));

    const Executor executor = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(listen->ip.to_string(), ec);
    tcp::acceptor acceptor(executor);
    const tcp::endpoint endpoint(address, listen->port);
    if (!ec) (void)acceptor.open(endpoint.protocol(), ec);
    if (!ec) (void)acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) (void)acceptor.bind(endpoint, ec);
    if (!ec) (void)acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return std::unexpected(error_of(ec).context("bind " + listen_text));
    BROVAND_INFO(LOG_TARGET, "relay listening — awaiting bosminer connections", blog::text("listen", listen_text));
    if (seams.on_listening) seams.on_listening();

    // Sessions are not awaited: each ends through its own child token.
    std::optional<brovand_common::runtime::TaskScope> own_sessions;
    brovand_common::runtime::TaskScope* sessions = seams.sessions;
    if (sessions == nullptr) sessions = &own_sessions.emplace(executor);
    auto live = std::make_shared<std::atomic<std::size_t>>(0);
    std::uint64_t session = 0;
    for (;;) {
        auto accepted = co_await brovand_common::runtime::select(token.cancelled(), acceptor.async_accept(use_tuple));
        if (accepted.index() == 0) {
            BROVAND_INFO(LOG_TARGET, "shutdown requested — stopping accept loop");
            break;
        }
        auto [accept_ec, socket] = std::move(std::get<1>(accepted));
        if (accept_ec) {
            BROVAND_ERROR(LOG_TARGET, "listener.accept failed",
                          blog::display("error", error_of(accept_ec).display_chain()));
            co_await seams.clock->sleep(ACCEPT_RETRY_DELAY);
            continue;
        }
        tcp::endpoint peer = socket.remote_endpoint(ec);
        if (live->load(std::memory_order_relaxed) >= seams.session_cap) {
            BROVAND_WARN(LOG_TARGET, "relay connection refused: concurrent session cap reached",
                         blog::text("peer", peer_text(peer)), blog::field("limit", seams.session_cap));
            (void)socket.close(ec);
            continue;
        }
        live->fetch_add(1, std::memory_order_relaxed);
        ++session;
        sessions->spawn(session_task(session, std::move(socket), peer, *primary, binary, stats, token.child_token(),
                                     seams.clock, SessionSlot(live)));
    }
    (void)acceptor.close(ec);
    BROVAND_INFO(LOG_TARGET, "stratum relay stopped");
    co_return Status{};
}

}  // namespace brovand::stratum_proxy
