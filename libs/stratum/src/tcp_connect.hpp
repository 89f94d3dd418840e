#pragma once
// Opening a pool's TCP connection within one deadline: the name is resolved
// and one of its addresses connected, both before the same instant. Shared by
// the V1 connection and the V2 transport.

#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace brovand_stratum::tcp_connect {

// Why no connection came: the deadline passed first, or the resolver or the
// connect failed with `error`.
struct Failure {
    bool timed_out = false;
    boost::system::error_code error;
};

// Resolves `host` and connects `socket`; when the connect step fails or runs
// out of time the socket is closed again. The socket must outlive the call.
[[nodiscard]] brovand_common::runtime::Task<std::expected<void, Failure>> connect_before(
    brovand_common::clock::Clock& clock, brovand_common::clock::Instant deadline,
    boost::asio::ip::tcp::socket* socket, std::string host, std::uint16_t port);

}  // namespace brovand_stratum::tcp_connect
