#pragma once
// The Host rule against DNS rebinding: a page from another site that got its
// name pointed at the unit still sends its own name as Host, so only names
// that can mean this unit are served. Accepted: an IPv4 literal, a bracketed
// IPv6 literal, "localhost", the unit's own host name, or a name under
// ".local" (mDNS); each with an optional port. Compared without regard to
// case, a trailing dot ignored.

#include <functional>
#include <string>
#include <string_view>

namespace brovand_api::http {

// `unit_hostname` is asked only when the cheaper forms did not match.
[[nodiscard]] bool host_names_this_unit(std::string_view host, const std::function<std::string()>& unit_hostname);

}  // namespace brovand_api::http
