#include <brovand_stratum/events.hpp>

#include <brovand_common/text.hpp>

namespace brovand_stratum {

std::string_view pool_connection_state_name(PoolConnectionState state) {
    switch (state) {
        case PoolConnectionState::Disconnected: return "Disconnected";
        case PoolConnectionState::Connecting: return "Connecting";
        case PoolConnectionState::Authorized: return "Authorized";
        case PoolConnectionState::Alive: return "Alive";
        case PoolConnectionState::Donating: return "Donating";
        case PoolConnectionState::AuthFailed: return "AuthFailed";
    }
    return "Disconnected";
}

std::string redact_url(std::string_view url) {
    const std::string_view trimmed = brovand_common::text::trim(url);
    const std::size_t scheme_end = trimmed.find("://");
    if (scheme_end == std::string_view::npos) return std::string(trimmed);
    const std::string_view scheme = trimmed.substr(0, scheme_end);
    const std::string_view rest = trimmed.substr(scheme_end + 3);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    const std::string_view tail = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string out;
    out.reserve(scheme.size() + 3 + authority.size() + tail.size());
    out.append(scheme).append("://").append(authority).append(tail);
    return out;
}

}  // namespace brovand_stratum
