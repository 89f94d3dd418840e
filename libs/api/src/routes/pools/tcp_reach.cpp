#include "routes/pools/tcp_reach.hpp"


#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brovand_api::rest::tcp_reach {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using brovand_common::runtime::Executor;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable_t<Executor>{});

std::string failure_text(const boost::system::error_code& ec) {
    return brovand_common::runtime::detail::error_from(ec).display_chain();
}

}  // namespace

std::string unbracketed(std::string host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

brovand_common::runtime::Task<std::optional<std::string>> try_connect(std::string host, std::uint16_t port) {
    const Executor executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [resolve_error, results] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
    if (resolve_error) co_return failure_text(resolve_error);
    if (results.empty()) co_return std::string("could not resolve to any address");
    std::string last;
    for (const auto& entry : results) {
        tcp::socket socket(executor);
        auto [connect_error] = co_await socket.async_connect(entry.endpoint(), use_tuple);
        if (!connect_error) {
            boost::system::error_code ignored;
            socket.close(ignored);
            co_return std::nullopt;
        }
        last = failure_text(connect_error);
    }
    co_return last;
}

}  // namespace brovand_api::rest::tcp_reach
