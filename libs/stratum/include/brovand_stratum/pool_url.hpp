#pragma once
// Pool URL check shared by the configuration checks, the proxy's upstream
// parser, the API and the router: a pool URL must be one of the accepted
// Stratum forms of its family, "scheme://host:port" with nothing around or
// inside it. No name is resolved and no connection made.

#include <cstdint>
#include <expected>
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

}  // namespace brovand_stratum::router
