#pragma once
// Numeric IP and socket addresses as operators write them in the
// configuration ("127.0.0.1:50051", "[::1]:50051"). Parsing never resolves a
// host name: "localhost:50051" is refused, so a listener binds exactly what
// the text says.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace brovand_common::net {

enum class IpFamily : std::uint8_t { V4, V6 };

struct IpAddr {
    IpFamily family = IpFamily::V4;
    // Network byte order; an IPv4 address uses the first four bytes, the
    // rest stay zero.
    std::array<std::uint8_t, 16> octets{};

    [[nodiscard]] bool is_v4() const { return family == IpFamily::V4; }
    [[nodiscard]] bool is_v6() const { return family == IpFamily::V6; }
    // "192.168.1.10"; IPv6 in its canonical short form ("fe80::1",
    // "::ffff:10.0.0.1" for an IPv4-mapped address).
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

struct SocketAddr {
    IpAddr ip;
    std::uint16_t port = 0;
    // IPv6 zone (interface index) from the "%N" suffix; 0 when absent.
    std::uint32_t scope_id = 0;

    // "127.0.0.1:50051", "[::1]:50051", "[fe80::1%2]:1".
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

struct AddrParseError {
    enum class Kind : std::uint8_t { Ip, Socket } kind;
    // "invalid IP address syntax" or "invalid socket address syntax".
    [[nodiscard]] std::string_view message() const;
    friend bool operator==(const AddrParseError&, const AddrParseError&) = default;
};

// A bare address: dotted-decimal IPv4 (no leading zeros in an octet) or
// textual IPv6, without brackets, port, zone or surrounding white space.
[[nodiscard]] std::expected<IpAddr, AddrParseError> parse_ip_addr(std::string_view s);

// "a.b.c.d:port" or "[ipv6]:port" / "[ipv6%zone]:port"; the port is decimal
// and must fit 16 bits.
[[nodiscard]] std::expected<SocketAddr, AddrParseError> parse_socket_addr(std::string_view s);

// A host name as the unit may carry it: trimmed and ASCII-lower-cased, at
// most 253 bytes, dot-separated RFC 1123 labels (1 to 63 letters, digits or
// hyphens, starting and ending with a letter or digit), no trailing dot.
// Returns the normalised name, or the first rule's message.
[[nodiscard]] std::expected<std::string, std::string> validate_hostname(std::string_view requested);

}  // namespace brovand_common::net
