#pragma once
// Pool URL check shared by the configuration checks, the proxy's upstream
// parser, the API and the router: a pool URL must be one of the accepted
// Stratum forms of its family, "scheme://host:port" with nothing around or
// inside it. No name is resolved and no connection made.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_stratum::router {

enum class PoolUrlFamily : std::uint8_t {
    // "stratum+tcp://", "stratum+tls://", "stratum+ssl://"
    V1,
    // "stratum2+tcp://", "sv2+tcp://"
    Sv2,
};

struct PoolUrlValidationError {
    enum class Kind : std::uint8_t {
        EmptyUrl,
        SurroundingWhitespace,
        EmbeddedWhitespace,
        UnsupportedScheme,
        Credentials,
        PathQueryOrFragment,
        HostEmpty,
        HostInvalid,
        PortMissing,
        PortInvalid,
    };

    Kind kind = Kind::EmptyUrl;
    // Names the accepted forms in the UnsupportedScheme text.
    PoolUrlFamily family = PoolUrlFamily::V1;

    // What callers log and return, e.g. "unsupported scheme; use
    // stratum2+tcp://host:port or sv2+tcp://host:port".
    [[nodiscard]] std::string message() const;

    friend bool operator==(const PoolUrlValidationError&, const PoolUrlValidationError&) = default;
};

struct ValidatedPoolUrl {
    // Without brackets for an IPv6 literal.
    std::string host;
    // 1..65535.
    std::uint16_t port = 0;
    // Checked against the SV2 family.
    bool sv2 = false;

    friend bool operator==(const ValidatedPoolUrl&, const ValidatedPoolUrl&) = default;
};

[[nodiscard]] std::expected<ValidatedPoolUrl, PoolUrlValidationError> validate_pool_url(std::string_view url,
                                                                                       PoolUrlFamily family);

// Whether a pool entry speaks Stratum V1: no protocol (or a blank one, "v1",
// "sv1", trimmed and case-blind) and no Stratum V2 endpoint.
[[nodiscard]] bool protocol_is_sv1(const std::optional<std::string>& protocol,
                                   const std::optional<std::string>& sv2_url);

// The URL checks of one configured pool entry, shared by the configuration
// loader and every writer of pool entries so that nothing is saved that the
// next start refuses. `label` names the entry in the message ("pool",
// "pool.failover1"): "<label>.url is invalid: <why>" or "<label>.sv2_url is
// invalid: <why>". An entry whose protocol is "v2"/"sv2" and that has no
// separate V2 endpoint carries it in `url`, checked as a V2 URL. A blank
// `url` is not checked.
[[nodiscard]] std::expected<void, std::string> validate_sv2_endpoint(std::string_view label, std::string_view url,
                                                                   const std::optional<std::string>& sv2_url,
                                                                   const std::optional<std::string>& protocol);

}  // namespace brovand_stratum::router
