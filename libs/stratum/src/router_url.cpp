#include <brovand_stratum/router.hpp>

#include <brovand_common/text.hpp>

#include <algorithm>
#include <array>
#include <span>

namespace brovand_stratum::router {

namespace {

namespace text = brovand_common::text;

constexpr std::array<std::string_view, 3> V1_PREFIXES{"stratum+tcp://", "stratum+tls://", "stratum+ssl://"};
constexpr std::array<std::string_view, 2> SV2_PREFIXES{"stratum2+tcp://", "sv2+tcp://"};

constexpr std::string_view V1_FORMS = "stratum+tcp://host:port, stratum+tls://host:port, or stratum+ssl://host:port";
constexpr std::string_view SV2_FORMS = "stratum2+tcp://host:port or sv2+tcp://host:port";

std::span<const std::string_view> prefixes(PoolUrlFamily family) {
    if (family == PoolUrlFamily::Sv2) return SV2_PREFIXES;
    return V1_PREFIXES;
}

// Length of the UTF-8 sequence that starts with `lead`; a stray byte counts
// as one so the scan always moves on.
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

bool contains_white_space(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = std::min(sequence_length(static_cast<unsigned char>(s[i])), s.size() - i);
        // A character is white space exactly when trimming removes all of it.
        if (text::trim(s.substr(i, n)).empty()) return true;
        i += n;
    }
    return false;
}

std::unexpected<PoolUrlValidationError> refuse(PoolUrlValidationError::Kind kind, PoolUrlFamily family) {
    return std::unexpected(PoolUrlValidationError{kind, family});
}

}  // namespace

std::string PoolUrlValidationError::message() const {
    switch (kind) {
        case Kind::EmptyUrl: return "URL is empty";
        case Kind::SurroundingWhitespace: return "URL must not contain leading or trailing whitespace";
        case Kind::EmbeddedWhitespace: return "URL contains embedded whitespace";
        case Kind::UnsupportedScheme:
            return "unsupported scheme; use " + std::string(family == PoolUrlFamily::Sv2 ? SV2_FORMS : V1_FORMS);
        case Kind::Credentials: return "URL must not embed credentials";
        case Kind::PathQueryOrFragment: return "URL must not contain a path, query string, or fragment";
        case Kind::HostEmpty: return "host is empty";
        case Kind::HostInvalid: return "host is invalid";
        case Kind::PortMissing: return "port is missing";
        case Kind::PortInvalid: return "port is invalid";
    }
    return {};
}

std::expected<ValidatedPoolUrl, PoolUrlValidationError> validate_pool_url(std::string_view url,
                                                                           PoolUrlFamily family) {
    using Kind = PoolUrlValidationError::Kind;
    const std::string_view trimmed = text::trim(url);
    if (trimmed.empty()) return refuse(Kind::EmptyUrl, family);
    if (trimmed.size() != url.size()) return refuse(Kind::SurroundingWhitespace, family);
    if (contains_white_space(url)) return refuse(Kind::EmbeddedWhitespace, family);
    bool known = false;
    for (std::string_view prefix : prefixes(family)) {
        if (url.starts_with(prefix)) {
            known = true;
            break;
        }
    }
    if (!known) return refuse(Kind::UnsupportedScheme, family);
    return ValidatedPoolUrl{family == PoolUrlFamily::Sv2};
}

}  // namespace brovand_stratum::router
