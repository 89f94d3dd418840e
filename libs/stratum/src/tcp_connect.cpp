#include "tcp_connect.hpp"

#include <brovand_common/select.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tuple>
#include <utility>

namespace brovand_stratum::tcp_connect {

namespace asio = boost::asio;
using brovand_common::runtime::Task;
using tcp = asio::ip::tcp;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable_t<brovand_common::runtime::Executor>{});
}  // namespace

Task<std::expected<void, Failure>> connect_before(brovand_common::clock::Clock& clock,
                                                  brovand_common::clock::Instant deadline, tcp::socket* socket,
                                                  std::string host, std::uint16_t port) {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto resolve = [&resolver, host, port]() -> Task<std::tuple<boost::system::error_code, tcp::resolver::results_type>> {
        co_return co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
    };
    auto resolved = co_await brovand_common::clock::timeout_at(clock, deadline, resolve());
    if (!resolved) co_return std::unexpected(Failure{true, {}});
    if (std::get<0>(*resolved)) co_return std::unexpected(Failure{false, std::get<0>(*resolved)});
    tcp::resolver::results_type results = std::get<1>(*resolved);

    auto do_connect = [socket, &results]() -> Task<boost::system::error_code> {
        auto [ec, endpoint] = co_await asio::async_connect(*socket, results, use_tuple);
        (void)endpoint;
        co_return ec;
    };
    auto connected = co_await brovand_common::clock::timeout_at(clock, deadline, do_connect());
    if (!connected || *connected) {
        boost::system::error_code ignored;
        socket->close(ignored);
        co_return std::unexpected(Failure{!connected, connected ? *connected : boost::system::error_code{}});
    }
    co_return std::expected<void, Failure>{};
}

}  // namespace brovand_stratum::tcp_connect
