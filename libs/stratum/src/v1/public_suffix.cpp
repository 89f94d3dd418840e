#include "v1/public_suffix.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace brovand_stratum::v1::public_suffix {

namespace {

// The generator hashes the same way.
std::uint64_t rule_hash(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
    return h;
}

bool holds(std::span<const std::uint64_t> rules, std::uint64_t hash) {
    return std::binary_search(rules.begin(), rules.end(), hash);
}

// A DNS name has at most 127 labels.
constexpr std::size_t MAX_LABELS = 127;

}  // namespace

std::optional<std::string_view> registrable_domain(std::string_view host, const RuleTable& rules) {
    if (host.empty() || host.front() == '.' || host.back() == '.') return std::nullopt;
    std::array<std::size_t, MAX_LABELS> starts{};
    std::size_t n = 1;
    for (std::size_t i = 0; i < host.size(); ++i) {
        if (static_cast<unsigned char>(host[i]) >= 0x80) return std::nullopt;
        if (host[i] != '.') continue;
        if (host[i + 1] == '.' || n == MAX_LABELS) return std::nullopt;
        starts[n++] = i + 1;
    }
    const auto suffix_from = [&](std::size_t label) { return host.substr(starts[label]); };

    // The prevailing rule, as the number of labels of the public suffix: an
    // exception rule wherever one matches (its public suffix drops the
    // rule's leftmost label), else the matching rule with the most labels,
    // else the implicit "*" (the last label alone). A wildcard rule's base
    // ("kobe.jp" of "*.kobe.jp") counts as a public suffix too: every name
    // under it belongs to someone else.
    std::size_t suffix_labels = 1;
    bool exception = false;
    for (std::size_t i = 0; i < n && !exception; ++i) {
        if (holds(rules.exception, rule_hash(suffix_from(i)))) {
            suffix_labels = n - i - 1;
            exception = true;
        }
    }
    for (std::size_t i = 0; i < n && !exception; ++i) {
        const std::uint64_t hash = rule_hash(suffix_from(i));
        const bool plain = holds(rules.plain, hash) || holds(rules.wildcard, hash);
        const bool wildcard = i + 1 < n && holds(rules.wildcard, rule_hash(suffix_from(i + 1)));
        if (plain || wildcard) {
            suffix_labels = n - i;
            break;
        }
    }
    if (suffix_labels == 0 || n <= suffix_labels) return std::nullopt;
    return suffix_from(n - suffix_labels - 1);
}

}  // namespace brovand_stratum::v1::public_suffix
