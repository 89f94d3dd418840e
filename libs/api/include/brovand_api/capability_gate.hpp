#pragma once
// The capability gate mutating routes call first: the resolved identity
// either grants the runtime capability an operation needs or the route
// answers with the refusal naming the capability, tier and confidence.

#include <brovand_api/capability.hpp>
#include <brovand_api/http/types.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace brovand_api {
struct AppState;
struct HardwareIdentity;
}  // namespace brovand_api

namespace brovand_api::rest {

[[nodiscard]] bool grants(const HardwareIdentity& identity, Capability capability);

// Nothing when the identity's runtimeCaps hold the capability; otherwise the
// refusal: "<operation> requires runtime capability `<slug>`; current
// support tier <Tier> with identity confidence <Confidence> does not grant
// it." with kind unknown-hardware (no capability, 409) for an unknown
// confidence, unsupported (501) for an unsupported tier, conflict (409)
// otherwise.
[[nodiscard]] std::optional<CapabilityError> check_capability(const HardwareIdentity& identity,
                                                              Capability capability, std::string_view operation);

// Nothing to go on; else the finished refusal: the error's status and its
// JSON in declared key order, content type "application/json". Resolves the
// identity afresh.
[[nodiscard]] std::optional<http::Response> require_capability(const AppState& state, Capability capability,
                                                               std::string_view operation);

// The status and the refusal as a generic object (keys sorted), for
// handlers that assemble their own reply.
[[nodiscard]] std::pair<std::uint16_t, nlohmann::json> capability_error_response(const CapabilityError& error);

}  // namespace brovand_api::rest
