#pragma once
// Firmware-version gate checked before an upgrade image is accepted.

#include <string>
#include <string_view>
#include <variant>

namespace brovand_api_types::version {

// The daemon's own release version.
inline constexpr std::string_view CURRENT_VERSION = "0.9.0";

struct AllowForward {
    friend bool operator==(const AllowForward&, const AllowForward&) = default;
};
struct AllowReinstall {
    friend bool operator==(const AllowReinstall&, const AllowReinstall&) = default;
};
// An older candidate a caller chose to accept; the check never yields it.
struct AllowDowngrade {
    std::string reason;
    friend bool operator==(const AllowDowngrade&, const AllowDowngrade&) = default;
};
struct DenyOlderVersion {
    std::string candidate;
    std::string current;
    friend bool operator==(const DenyOlderVersion&, const DenyOlderVersion&) = default;
};
struct DenyMalformedVersion {
    std::string problem;
    friend bool operator==(const DenyMalformedVersion&, const DenyMalformedVersion&) = default;
};

using VersionGateDecision =
    std::variant<AllowForward, AllowReinstall, AllowDowngrade, DenyOlderVersion, DenyMalformedVersion>;

// Compares `candidate` with CURRENT_VERSION.
[[nodiscard]] VersionGateDecision check_candidate_version(std::string_view candidate);

// The same comparison against any current version.
[[nodiscard]] VersionGateDecision check_candidate_version_against(std::string_view candidate,
                                                                  std::string_view current);

}  // namespace brovand_api_types::version
