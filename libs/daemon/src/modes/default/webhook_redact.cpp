#include <brovand/modes/default/webhook_redact.hpp>

namespace brovand::daemon {

std::string redact_webhook_url(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(REDACTED_WEBHOOK_URL);
    const std::string_view prefix = url.substr(0, scheme_end + 3);
    const std::string_view rest = url.substr(scheme_end + 3);
    // A fragment ends the authority too, so it is never shown either.
    const std::size_t authority_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authority_end);
    // Only the authority is searched: an "@" in the path or query stays hidden.
    const std::size_t at = authority.rfind('@');
    const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    std::string out;
    out.reserve(prefix.size() + host.size() + 11);
    out.append(prefix).append(host);
    if (authority_end != std::string_view::npos) out.append("/<redacted>");
    return out;
}

}  // namespace brovand::daemon
