#include "modes/relay.hpp"

#include <brovand_common/log.hpp>
#include <brovand_common/net.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/text.hpp>
#include <brovand_stratum/router.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <charconv>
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

Error error_of(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value());
    return Error(ec.message());
}

// Waits on the token; the stand-in for a background task not built yet.
Task<void> wait_for(CancellationToken token) {
    co_await token.cancelled();
}

// host:port after the scheme; nothing else may follow.
std::optional<std::pair<std::string, std::uint16_t>> split_authority(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    const std::string_view authority = url.substr(scheme_end + 3);
    if (authority.find_first_of("@/?#") != std::string_view::npos) return std::nullopt;
    std::string_view host;
    std::string_view port;
    if (authority.starts_with("[")) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos || authority.substr(close + 1, 1) != ":") return std::nullopt;
        host = authority.substr(1, close - 1);
        port = authority.substr(close + 2);
    } else {
        const std::size_t colon = authority.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    std::uint16_t number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (host.empty() || port.empty() || ec != std::errc{} || end != port.data() + port.size()) return std::nullopt;
    return std::pair{std::string(host), number};
}

// Copies one direction until end of stream or an error.
Task<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16 * 1024> buffer{};
    for (;;) {
        auto [read_ec, n] = co_await from->async_read_some(asio::buffer(buffer), use_tuple);
        if (read_ec || n == 0) co_return;
        auto [write_ec, written] = co_await asio::async_write(*to, asio::buffer(buffer.data(), n), use_tuple);
        (void)written;
        if (write_ec) co_return;
    }
}

}  // namespace

std::shared_ptr<ProxyStats> new_shared_stats() {
    return std::make_shared<ProxyStats>();
}

brovand_common::runtime::JoinHandle<void> spawn_relay(brovand_common::runtime::TaskScope& scope,
                                                      std::shared_ptr<ProxyStats> stats, CancellationToken shutdown) {
    (void)stats;
    return scope.spawn(wait_for(std::move(shutdown)));
}

brovand_common::runtime::JoinHandle<void> spawn_health_watchdog(brovand_common::runtime::TaskScope& scope,
                                                                std::shared_ptr<ProxyStats> stats,
                                                                CancellationToken shutdown) {
    (void)stats;
    return scope.spawn(wait_for(std::move(shutdown)));
}

brovand_common::Result<UpstreamEndpoint> UpstreamEndpoint::parse(std::string_view kind, std::string_view url) {
    const std::string_view trimmed = brovand_common::text::trim(url);
    if (trimmed.starts_with("stratum+ssl://") || trimmed.starts_with("stratum+tls://")) {
        return brovand_common::fail(
            "stratum_proxy upstream TLS URLs are unsupported; use the native Stratum V1 client for stratum+tls:// or "
            "stratum+ssl:// pools");
    }
    using brovand_stratum::router::PoolUrlFamily;
    const bool valid = brovand_stratum::router::validate_pool_url(url, PoolUrlFamily::V1).has_value() ||
                       brovand_stratum::router::validate_pool_url(url, PoolUrlFamily::Sv2).has_value();
    const auto authority = valid ? split_authority(url) : std::nullopt;
    if (!authority) {
        return brovand_common::fail(
            "stratum_proxy upstream URL must be stratum+tcp://host:port or stratum2+tcp://host:port (got " +
            std::string(url) + ")");
    }
    return UpstreamEndpoint{authority->first, std::string(url), kind, authority->second};
}

std::string UpstreamEndpoint::authority() const {
    return host + ":" + std::to_string(port);
}

Task<void> relay_task(tcp::socket inbound, std::uint64_t session, tcp::endpoint peer, UpstreamEndpoint primary,
                      std::optional<UpstreamEndpoint> binary, std::shared_ptr<ProxyStats> stats,
                      CancellationToken shutdown) {
    (void)binary;  // first-chunk routing comes with the relay's session protocol
    (void)stats;
    std::string peer_text = peer.address().to_string() + ":" + std::to_string(peer.port());
    if (peer.address().is_v6()) peer_text = "[" + peer.address().to_string() + "]:" + std::to_string(peer.port());
    BROVAND_INFO(LOG_TARGET, "bosminer connected", blog::field("session", session), blog::text("peer", peer_text));
    boost::system::error_code ec;
    if (inbound.set_option(tcp::no_delay(true), ec); ec) {
        BROVAND_WARN(LOG_TARGET, "inbound set_nodelay failed (continuing)", blog::field("session", session),
                     blog::text("peer", peer_text), blog::display("error", error_of(ec).display_chain()));
    }

    const Executor executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [resolve_ec, endpoints] =
        co_await resolver.async_resolve(primary.host, std::to_string(primary.port), use_tuple);
    auto upstream = std::make_shared<tcp::socket>(executor);
    if (!resolve_ec) {
        auto [connect_ec, connected] = co_await asio::async_connect(*upstream, endpoints, use_tuple);
        (void)connected;
        resolve_ec = connect_ec;
    }
    if (resolve_ec) {
        BROVAND_WARN(LOG_TARGET, "upstream connect failed", blog::field("session", session),
                     blog::text("upstream", primary.authority()),
                     blog::display("error", error_of(resolve_ec).display_chain()));
        co_return;
    }
    auto down = std::make_shared<tcp::socket>(std::move(inbound));
    co_await brovand_common::runtime::select(shutdown.cancelled(), pump(down, upstream), pump(upstream, down));
    boost::system::error_code ignored;
    (void)down->shutdown(tcp::socket::shutdown_both, ignored);
    (void)upstream->shutdown(tcp::socket::shutdown_both, ignored);
}

Task<Status> run_relay_listener(std::optional<brovand::config::StratumProxyConfig> settings,
                                std::shared_ptr<ProxyStats> stats, CancellationToken shutdown,
                                std::shared_ptr<brovand_common::clock::Clock> clock) {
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

    // Sessions are not awaited: each ends through its own child token.
    brovand_common::runtime::TaskScope sessions(executor);
    std::uint64_t session = 0;
    for (;;) {
        auto accepted =
            co_await brovand_common::runtime::select(shutdown.cancelled(), acceptor.async_accept(use_tuple));
        if (accepted.index() == 0) {
            BROVAND_INFO(LOG_TARGET, "shutdown requested — stopping accept loop");
            break;
        }
        auto [accept_ec, socket] = std::move(std::get<1>(accepted));
        if (accept_ec) {
            BROVAND_ERROR(LOG_TARGET, "listener.accept failed",
                          blog::display("error", error_of(accept_ec).display_chain()));
            co_await clock->sleep(ACCEPT_RETRY_DELAY);
            continue;
        }
        ++session;
        tcp::endpoint peer = socket.remote_endpoint(ec);
        sessions.spawn(relay_task(std::move(socket), session, peer, *primary, binary, stats, shutdown.child_token()));
    }
    (void)acceptor.close(ec);
    BROVAND_INFO(LOG_TARGET, "stratum relay stopped");
    co_return Status{};
}

}  // namespace brovand::stratum_proxy
