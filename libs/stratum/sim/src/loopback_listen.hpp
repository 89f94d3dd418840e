#pragma once
// The simulated peers listen on loopback only, on a port the system picks.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace brovand_stratum::sim {

// Opens, binds and starts `acceptor` on 127.0.0.1 at `port` (0: one the
// system picks); "listen: <error>" when any step fails. The address is
// reusable from the first listen on: a pool that listens again after an
// outage names its old port, whose closed connections wait in TIME_WAIT for
// a minute, and the kernel lets the port be bound again only when those
// connections were made reusable too.
inline std::expected<void, std::string> listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor,
                                                           std::uint16_t port = 0) {
    boost::system::error_code ec;
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(16, ec);
    if (ec) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        return std::unexpected("listen: " + ec.message());
    }
    return {};
}

}  // namespace brovand_stratum::sim
