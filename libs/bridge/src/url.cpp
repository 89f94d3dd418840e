// Addresses carried by the pairing reply, resolved against the accessory's
// base address. Boost.URL parses and resolves (RFC 3986); the serialisation
// then follows the forms browsers and the accessory write: scheme and host
// in lower case, the scheme's default port dropped, an empty path as "/".

#include <brovand_bridge/client.hpp>

#include <brovand_common/ascii_case.hpp>
#include <brovand_common/text.hpp>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

namespace brovand_bridge::client {

namespace {

namespace ascii_case = brovand_common::ascii_case;

std::uint16_t default_port(std::string_view scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return 0;
}

// Scheme and host in lower case, a default port dropped, "/" for no path.
void normalise(boost::urls::url& u) {
    u.set_scheme(ascii_case::to_lower(u.scheme()));
    if (u.has_authority()) {
        u.set_encoded_host(ascii_case::to_lower(u.encoded_host()));
        if (u.has_port() && (u.port().empty() || u.port_number() == default_port(u.scheme()))) u.remove_port();
        if (u.encoded_path().empty()) u.set_encoded_path("/");
    }
}

std::uint16_t effective_port(const boost::urls::url& u) {
    return u.has_port() ? u.port_number() : default_port(u.scheme());
}

std::expected<void, std::string> validate(const boost::urls::url& u, std::string_view name) {
    if (u.scheme() != "http" && u.scheme() != "https") {
        return std::unexpected(fmt::format("bridge pair response {} must use http or https", name));
    }
    if (u.has_userinfo()) {
        return std::unexpected(fmt::format("bridge pair response {} must not include credentials", name));
    }
    if (!u.has_authority() || u.encoded_host().empty()) {
        return std::unexpected(fmt::format("bridge pair response {} must include a host", name));
    }
    return {};
}

}  // namespace

std::expected<std::string, std::string> resolve_pair_address(std::string_view base_url, std::string_view value,
                                                             std::string_view name, std::string_view fallback,
                                                             bool same_origin) {
    auto base_view = boost::urls::parse_uri(base_url);
    if (!base_view) return std::unexpected("invalid bridge base URL: " + base_view.error().message());
    boost::urls::url base(*base_view);
    normalise(base);
    if (auto ok = validate(base, "base_url"); !ok) return std::unexpected(ok.error());

    std::string_view text = brovand_common::text::trim(value);
    if (text.empty()) text = fallback;
    auto ref = boost::urls::parse_uri_reference(text);
    if (!ref) {
        return std::unexpected(fmt::format("invalid bridge pair response {}: {}", name, ref.error().message()));
    }
    boost::urls::url resolved;
    if (auto r = boost::urls::resolve(base, *ref, resolved); !r) {
        return std::unexpected(fmt::format("invalid bridge pair response {}: {}", name, r.error().message()));
    }
    normalise(resolved);
    if (auto ok = validate(resolved, name); !ok) return std::unexpected(ok.error());
    if (same_origin && (resolved.scheme() != base.scheme() || resolved.encoded_host() != base.encoded_host() ||
                        effective_port(resolved) != effective_port(base))) {
        return std::unexpected(fmt::format("bridge pair response {} is outside paired bridge origin", name));
    }
    return std::string(resolved.buffer());
}

}  // namespace brovand_bridge::client
