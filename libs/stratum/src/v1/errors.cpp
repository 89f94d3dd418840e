#include <brovand_stratum/v1/errors.hpp>

#include <brovand_common/text.hpp>

#include <fmt/format.h>

namespace brovand_stratum::v1::connection {

std::string ConnectionError::message() const {
    switch (kind) {
        case Kind::Timeout: return "connection timeout";
        case Kind::ReadTimeout:
            return "read timeout (no data from pool for 5 minutes — pool may be down or connection dropped "
                   "silently)";
        case Kind::LineTooLong:
            return fmt::format("pool sent an over-cap Stratum V1 line (exceeded {} bytes with no newline — hostile "
                               "or buggy pool; connection will reconnect)",
                               cap);
        case Kind::Io: return "IO error: " + detail;
        case Kind::InvalidServerName: return "invalid TLS server name for SNI/certificate validation: " + detail;
    }
    return {};
}

std::string ConnectionError::debug() const {
    switch (kind) {
        case Kind::Timeout: return "Timeout";
        case Kind::ReadTimeout: return "ReadTimeout";
        case Kind::LineTooLong: return fmt::format("LineTooLong {{ cap: {} }}", cap);
        case Kind::Io: return "Io(" + brovand_common::text::debug_str(detail) + ")";
        case Kind::InvalidServerName: return "InvalidServerName(" + brovand_common::text::debug_str(detail) + ")";
    }
    return {};
}

std::string StratumV1Error::message() const {
    switch (kind) {
        case Kind::Connection: return "connection error: " + connection.message();
        case Kind::HandshakeTimeout: return "handshake timeout (30s)";
        case Kind::Disconnected: return "disconnected from pool";
        case Kind::AuthorizationFailed: return "authorization failed: " + detail;
        case Kind::Parse: return "parse error: " + detail;
        case Kind::NoNotifyTimeout: return "no mining.notify within the configured no-notify-failover window";
        case Kind::RejectRateExceeded:
            return "session share reject-rate exceeded the configured failover threshold";
    }
    return {};
}

}  // namespace brovand_stratum::v1::connection
