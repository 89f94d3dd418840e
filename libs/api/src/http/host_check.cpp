/*
 * Decides whether a Host value, with or without a port, may stand for this unit. A bracketed value
 * must hold an IPv6 address; any other is split at its first colon, lowercased, then accepted as
 * an IPv4 address, localhost, a name under .local or the unit's own hostname.
 */
#include <brovand_api/http/host_check.hpp>

#include "../ascii_case.hpp"

#include <arpa/inet.h>

#include <cstdint>

namespace brovand_api::http {
namespace {

bool port_ok(std::string_view port) {
    if (port.empty() || port.size() > 5) return false;
    std::uint32_t v = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return false;
        // Five digits at most keep this within 99999, so it cannot wrap before the range test.
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return v >= 1 && v <= 65535;
}

bool parses_as(int family, std::string_view text) {
    // inet_pton needs a terminated string, which a view does not promise.
    const std::string s(text);
    unsigned char out[16];
    return ::inet_pton(family, s.c_str(), out) == 1;
}

// Letters, digits, hyphens and dots, no empty label.
bool dns_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    for (const char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok || ++label > 63) return false;
    }
    return label != 0;
}

}  // namespace

bool host_names_this_unit(std::string_view host, const std::function<std::string()>& unit_hostname) {
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && !(rest.starts_with(':') && port_ok(rest.substr(1)))) return false;
        return parses_as(AF_INET6, host.substr(1, close - 1));
    }
    std::string_view name = host;
    if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        // An IPv6 address without brackets fails here: "::1" leaves ":1" as its port.
        if (!port_ok(host.substr(colon + 1))) return false;
        name = host.substr(0, colon);
    }
    std::string lower = ascii_case::to_lower(name);
    // Only one root dot is dropped; "unit.local.." keeps one and dns_name refuses its empty last
    // label.
    if (lower.ends_with('.')) lower.pop_back();
    if (parses_as(AF_INET, lower)) return true;
    if (!dns_name(lower)) return false;
    if (lower == "localhost") return true;
    if (lower.size() > 6 && lower.ends_with(".local")) return true;
    // Calling an empty std::function would throw.
    if (!unit_hostname) return false;
    std::string own = ascii_case::to_lower(unit_hostname());
    if (own.ends_with('.')) own.pop_back();
    return !own.empty() && lower == own;
}

}  // namespace brovand_api::http
