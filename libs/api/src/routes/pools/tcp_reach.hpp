#pragma once
// Whether a pool-side endpoint takes a TCP connection: what the pool test
// and the Job Declaration connection check ask of the network.

#include <brovand_common/runtime.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace brovand_api::rest::tcp_reach {

// `host` as a resolver takes it: an IPv6 literal loses the brackets a URL
// keeps around it.
[[nodiscard]] std::string unbracketed(std::string host);

// Empty when one of the addresses `host` resolves to took a connection (it
// is closed again at once), else the text of the last failure; an operating
// system error reads as "<strerror> (os error N)".
[[nodiscard]] brovand_common::runtime::Task<std::optional<std::string>> try_connect(std::string host,
                                                                                    std::uint16_t port);

}  // namespace brovand_api::rest::tcp_reach
