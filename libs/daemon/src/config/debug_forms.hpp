#pragma once
// Pieces of the configuration records' debug forms that several sections
// print the same way.

#include <brovand_common/secret.hpp>
#include <brovand_common/text.hpp>

#include <optional>
#include <sstream>
#include <string>

namespace brovand::config::detail {

// A set secret shows as *** so that a printed record never leaks it.
inline std::string debug_secret(const brovand_common::SecretString& s) {
    return brovand_common::text::debug(s.redacted());
}

// "Some(<redacted>)" or "None".
inline std::string debug_secret(const std::optional<brovand_common::SecretString>& s) {
    if (!s) return std::string(brovand_common::text::DEBUG_NONE);
    return brovand_common::text::debug_some(brovand_common::text::debug(s->redacted()));
}

// "Some(<record>)" or "None", through the record's own debug form.
template <class R>
std::string debug_record(const std::optional<R>& r) {
    if (!r) return std::string(brovand_common::text::DEBUG_NONE);
    std::ostringstream os;
    os << *r;
    return brovand_common::text::debug_some(os.str());
}

}  // namespace brovand::config::detail
