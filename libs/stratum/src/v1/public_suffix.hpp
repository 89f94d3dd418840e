#pragma once

// The registrable domain of a host name by the Public Suffix List, compiled
// in at build time (cmake/public_suffix_table.py), so the reconnect check
// reads no file at run time and needs no library of its own.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace brovand_stratum::v1::public_suffix {

// Each rule as the FNV-1a hash of its ASCII form, sorted: plain rules,
// wildcard rules without their "*." and exception rules without their "!".
// With 64-bit hashes a host that no rule names matches one by chance with a
// probability of about 10^-15.
struct RuleTable {
    std::span<const std::uint64_t> plain;
    std::span<const std::uint64_t> wildcard;
    std::span<const std::uint64_t> exception;
};

const RuleTable& builtin_rules();

// The public suffix plus one label ("mypool.co.uk" for "eu.mypool.co.uk"),
// as a view into `host`; none for a public suffix itself. `host` is lower
// case without a trailing dot. A host with an empty label or a byte outside
// ASCII has none either: names on the wire are ASCII (A-labels), and the
// rules are held only in that form.
std::optional<std::string_view> registrable_domain(std::string_view host, const RuleTable& rules = builtin_rules());

}  // namespace brovand_stratum::v1::public_suffix
