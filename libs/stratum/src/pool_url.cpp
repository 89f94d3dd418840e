#include <brovand_stratum/pool_url.hpp>

#include <brovand_stratum/v2/auth.hpp>

#include <brovand_common/ascii_case.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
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

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_ascii_hex(char c) { return brovand_common::hex_digit_value(c) >= 0; }

// An IPv6 literal (it has a colon, so it came from brackets) is checked for
// its characters only; a name or IPv4 address label by label.
bool host_valid(std::string_view host) {
    if (host.find(':') != std::string_view::npos) {
        return std::all_of(host.begin(), host.end(), [](char c) { return is_ascii_hex(c) || c == ':' || c == '.'; });
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = host.find('.', start);
        const std::string_view label = host.substr(start, dot == std::string_view::npos ? host.size() - start : dot - start);
        if (label.empty() || label.front() == '-' || label.back() == '-') return false;
        if (!std::all_of(label.begin(), label.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; })) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// Optional "+", then decimal digits worth 1..65535.
std::optional<std::uint16_t> parse_port(std::string_view port) {
    if (port.starts_with('+')) port.remove_prefix(1);
    if (port.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// A Stratum V2 URL may end in "/<key>": the pool's authority key, which its
// session pins the server certificate to. Nothing else may follow the
// authority part, and the key must be one the session accepts, so that
// nothing is saved that would refuse to connect.
bool authority_key_path(std::string_view url, std::string_view path) {
    if (path.size() < 2 || path.find('/', 1) != std::string_view::npos) return false;
    return brovand_stratum::v2::auth::parse_authority_key(url).has_value();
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
    std::string_view rest;
    bool known = false;
    for (std::string_view prefix : prefixes(family)) {
        if (url.starts_with(prefix)) {
            rest = url.substr(prefix.size());
            known = true;
            break;
        }
    }
    if (!known) return refuse(Kind::UnsupportedScheme, family);
    if (rest.find('@') != std::string_view::npos) return refuse(Kind::Credentials, family);
    if (rest.find_first_of("?#") != std::string_view::npos) return refuse(Kind::PathQueryOrFragment, family);
    if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
        if (family != PoolUrlFamily::Sv2 || !authority_key_path(url, rest.substr(slash))) {
            return refuse(Kind::PathQueryOrFragment, family);
        }
        rest = rest.substr(0, slash);
    }

    std::string_view host;
    std::string_view port;
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return refuse(Kind::HostInvalid, family);
        host = rest.substr(1, close - 1);
        const std::string_view after = rest.substr(close + 1);
        if (after.empty() || after[0] != ':') return refuse(Kind::PortMissing, family);
        port = after.substr(1);
    } else {
        const std::size_t colon = rest.rfind(':');
        if (colon == std::string_view::npos) return refuse(Kind::PortMissing, family);
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return refuse(Kind::HostInvalid, family);
    }

    if (host.empty()) return refuse(Kind::HostEmpty, family);
    if (!host_valid(host)) return refuse(Kind::HostInvalid, family);

    if (port.empty()) return refuse(Kind::PortMissing, family);
    const auto port_value = parse_port(port);
    if (!port_value) return refuse(Kind::PortInvalid, family);
    return ValidatedPoolUrl{std::string(host), *port_value, family == PoolUrlFamily::Sv2};
}

namespace {

using brovand_common::ascii_case::to_lower;

bool blank(std::string_view s) { return text::trim(s).empty(); }

bool sv2_url_blank(const std::optional<std::string>& sv2_url) { return !sv2_url || blank(*sv2_url); }

std::expected<void, std::string> check_url(std::string_view url, PoolUrlFamily family, std::string_view what) {
    auto checked = validate_pool_url(url, family);
    if (!checked) return std::unexpected(fmt::format("{} is invalid: {}", what, checked.error().message()));
    return {};
}

}  // namespace

bool protocol_is_sv1(const std::optional<std::string>& protocol, const std::optional<std::string>& sv2_url) {
    if (!sv2_url_blank(sv2_url)) return false;
    if (!protocol) return true;
    const std::string p = to_lower(text::trim(*protocol));
    return p.empty() || p == "v1" || p == "sv1";
}

std::expected<void, std::string> validate_sv2_endpoint(std::string_view label, std::string_view url,
                                                      const std::optional<std::string>& sv2_url,
                                                      const std::optional<std::string>& protocol) {
    // The URL is checked as written: white space around it is a fault the
    // checker names, not something to trim away.
    if (!blank(url)) {
        const std::string p = protocol ? to_lower(text::trim(*protocol)) : std::string();
        if ((p == "v2" || p == "sv2") && sv2_url_blank(sv2_url)) {
            return check_url(url, PoolUrlFamily::Sv2, fmt::format("{}.url", label));
        }
        if (auto s = check_url(url, PoolUrlFamily::V1, fmt::format("{}.url", label)); !s) return s;
    }
    if (!sv2_url_blank(sv2_url)) return check_url(*sv2_url, PoolUrlFamily::Sv2, fmt::format("{}.sv2_url", label));
    return {};
}

}  // namespace brovand_stratum::router
