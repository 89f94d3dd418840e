#pragma once
// The simulated peers listen on loopback only, on a port the system picks.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <string>

namespace brovand_stratum::sim {

// Opens, binds and starts `acceptor` on 127.0.0.1; "listen: <error>" when
// any step fails.
inline std::expected<void, std::string> listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor) {
    boost::system::error_code ec;
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(16, ec);
    if (ec) return std::unexpected("listen: " + ec.message());
    return {};
}

}  // namespace brovand_stratum::sim
