#pragma once
// The V1 client's two error enumerations: failures of the line connection and
// the errors with which a V1 pool session ends. Their texts reach operators'
// logs, so they are fixed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

namespace brovand_stratum::v1::connection {

inline constexpr std::size_t MAX_LINE_BYTES = 65536;

struct ConnectionError {
    enum class Kind : std::uint8_t { Timeout, ReadTimeout, LineTooLong, Io, InvalidServerName };

    Kind kind = Kind::Timeout;
    // LineTooLong: the cap in bytes.
    std::size_t cap = 0;
    // Io: the operating system's error and its text.
    std::error_code code;
    // Io: the error text; InvalidServerName: the host.
    std::string detail;

    [[nodiscard]] static ConnectionError timeout() { return {Kind::Timeout, 0, {}, {}}; }
    [[nodiscard]] static ConnectionError read_timeout() { return {Kind::ReadTimeout, 0, {}, {}}; }
    [[nodiscard]] static ConnectionError line_too_long(std::size_t cap) { return {Kind::LineTooLong, cap, {}, {}}; }
    [[nodiscard]] static ConnectionError io(std::error_code code, std::string message) {
        return {Kind::Io, 0, code, std::move(message)};
    }
    [[nodiscard]] static ConnectionError invalid_server_name(std::string host) {
        return {Kind::InvalidServerName, 0, {}, std::move(host)};
    }

    // Display text, e.g. "connection timeout".
    [[nodiscard]] std::string message() const;
    // Debug form: "Timeout", "LineTooLong { cap: 65536 }", "Io(...)".
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const ConnectionError&, const ConnectionError&) = default;
};

struct StratumV1Error {
    enum class Kind : std::uint8_t {
        Connection,
        HandshakeTimeout,
        Disconnected,
        AuthorizationFailed,
        Parse,
        NoNotifyTimeout,
        RejectRateExceeded,
    };

    Kind kind = Kind::Disconnected;
    // Connection: the connection failure.
    ConnectionError connection;
    // AuthorizationFailed and Parse: the text.
    std::string detail;

    [[nodiscard]] static StratumV1Error from(ConnectionError error) {
        return {Kind::Connection, std::move(error), {}};
    }
    [[nodiscard]] static StratumV1Error parse(std::string text) { return {Kind::Parse, {}, std::move(text)}; }
    [[nodiscard]] static StratumV1Error authorization_failed(std::string text) {
        return {Kind::AuthorizationFailed, {}, std::move(text)};
    }
    [[nodiscard]] static StratumV1Error of(Kind kind) { return {kind, {}, {}}; }

    // Display text, e.g. "parse error: missing extranonce1".
    [[nodiscard]] std::string message() const;

    friend bool operator==(const StratumV1Error&, const StratumV1Error&) = default;
};

}  // namespace brovand_stratum::v1::connection
