#include <brovand_api/routes/pools/pool_url.hpp>

#include <brovand_common/text.hpp>

namespace brovand_api::rest {

std::expected<PoolHostPort, std::string> parse_pool_url(std::string_view url) {
    std::string_view rest = brovand_common::text::trim(url);
    static constexpr std::string_view SHORT_SCHEMES[] = {"stratum+tcp://", "stratum+tls://", "stratum+ssl://"};
    static constexpr std::string_view LONG_SCHEMES[] = {"stratum2+tcp://", "stratum2+ssl://"};
    bool dropped = false;
    for (std::string_view scheme : SHORT_SCHEMES) {
        if (rest.starts_with(scheme)) {
            rest.remove_prefix(scheme.size());
            dropped = true;
            break;
        }
    }
    if (!dropped) {
        for (std::string_view scheme : LONG_SCHEMES) {
            if (rest.starts_with(scheme)) {
                rest.remove_prefix(scheme.size());
                break;
            }
        }
    }
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string("Pool URL must include host:port"));
    const std::string_view host = rest.substr(0, colon);
    if (host.empty()) return std::unexpected(std::string("Pool URL is missing a host"));
    std::string_view digits = rest.substr(colon + 1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t port = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
        if (c < '0' || c > '9') {
            ok = false;
            break;
        }
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) {
            ok = false;
            break;
        }
    }
    if (!ok) return std::unexpected(std::string("Pool URL has an invalid port"));
    return PoolHostPort{std::string(host), static_cast<std::uint16_t>(port)};
}

std::string pool_url_authority(std::string_view url) {
    const std::size_t sep = url.find("://");
    if (sep == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, url.find('/', sep + 3)));
}

}  // namespace brovand_api::rest
