#include "brovand_api_types/version.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "brovand_common/text.hpp"

namespace brovand_api_types::version {

namespace {

struct ParsedVersion {
    std::vector<std::uint32_t> release;
    // The pre-release identifiers; empty means no pre-release.
    std::vector<std::string_view> pre;
};

// Appends every piece of `s` between separators that reads as an unsigned
// 32-bit number; other pieces (words, empty, too large) are skipped.
void keep_numeric_pieces(std::string_view s, std::string_view separators, std::vector<std::uint32_t>& out) {
    std::size_t start = 0;
    while (true) {
        const std::size_t end = s.find_first_of(separators, start);
        const std::size_t len = end == std::string_view::npos ? std::string_view::npos : end - start;
        const std::string_view piece = s.substr(start, len);
        if (auto n = brovand_common::text::parse_int<std::uint32_t>(piece)) out.push_back(*n);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
}

// The "."-separated identifiers of a pre-release part, empty ones left out.
std::vector<std::string_view> identifiers(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= s.size()) {
        const std::size_t end = std::min(s.find('.', start), s.size());
        if (end > start) out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::optional<ParsedVersion> parse(std::string_view text) {
    std::string_view s = brovand_common::text::trim(text);
    while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
    const std::size_t hyphen = s.find('-');
    const std::string_view release = s.substr(0, hyphen);
    ParsedVersion v;
    keep_numeric_pieces(release, ".", v.release);
    if (v.release.empty()) return std::nullopt;
    if (hyphen != std::string_view::npos) v.pre = identifiers(s.substr(hyphen + 1));
    return v;
}

// -1, 0 or 1; missing places count as 0, so 1.2 equals 1.2.0.
int compare_lists(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t x = i < a.size() ? a[i] : 0;
        const std::uint32_t y = i < b.size() ? b[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// Identifier by identifier: numbers as numbers, below any word; words in
// ASCII order; with every shared identifier equal, the longer list ranks
// above ("rc.1" above "rc", "rc1" above "rc", any of them below the release).
int compare_pre_releases(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const auto x = brovand_common::text::parse_int<std::uint64_t>(a[i]);
        const auto y = brovand_common::text::parse_int<std::uint64_t>(b[i]);
        if (x && y) {
            if (*x != *y) return *x < *y ? -1 : 1;
        } else if (x || y) {
            return x ? -1 : 1;
        } else if (const int c = a[i].compare(b[i]); c != 0) {
            return c < 0 ? -1 : 1;
        }
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace

VersionGateDecision check_candidate_version(std::string_view candidate) {
    return check_candidate_version_against(candidate, CURRENT_VERSION);
}

VersionGateDecision check_candidate_version_against(std::string_view candidate, std::string_view current) {
    const auto cand = parse(candidate);
    const auto cur = parse(current);
    if (!cand || !cur) {
        std::string problem = "could not parse version pair (candidate=";
        problem.append(candidate);
        problem.append(", current=");
        problem.append(current);
        problem.push_back(')');
        return DenyMalformedVersion{std::move(problem)};
    }
    const auto older = [&] { return DenyOlderVersion{std::string(candidate), std::string(current)}; };

    if (const int c = compare_lists(cand->release, cur->release); c != 0) {
        if (c > 0) return AllowForward{};
        return older();
    }
    // A release is newer than any of its own pre-releases.
    if (cand->pre.empty()) {
        if (!cur->pre.empty()) return AllowForward{};
        return AllowReinstall{};
    }
    if (cur->pre.empty()) return older();
    const int c = compare_pre_releases(cand->pre, cur->pre);
    if (c > 0) return AllowForward{};
    if (c < 0) return older();
    return AllowReinstall{};
}

}  // namespace brovand_api_types::version
