#pragma once
// The access gate of the brova.v1 services. On a release image (the marker
// "/etc/brovaos/release-image" exists) a call must present the provisioned
// token as "Bearer <token>" in its "authorization" metadata; elsewhere every
// call passes. The marker and the token files are looked at anew on every
// call, so provisioning or rotating the token needs no restart. Neither the
// token nor the presented value is ever logged or echoed.

#include <brovand_api_grpc/messages.hpp>
#include <brovand_common/fs.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brovand_api_grpc {

// A call's metadata (its request headers), in arrival order.
using Metadata = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view RELEASE_MARKER = "/etc/brovaos/release-image";
inline constexpr std::string_view RUN_TOKEN_FILE = "/run/brovaos/grpc_token";
inline constexpr std::string_view DATA_TOKEN_FILE = "/data/brova/grpc_token";

inline constexpr std::string_view TOKEN_NOT_PROVISIONED =
    "release image: gRPC auth token not provisioned — refusing all RPCs";
inline constexpr std::string_view TOKEN_REQUIRED = "release image: valid Bearer token required";

// Whether the marker's status can be read (following links; any kind of
// entry counts, a failed stat does not).
[[nodiscard]] bool is_release_image(const brovand_common::fs::Root& root);

// None lets the call through; otherwise UNAUTHENTICATED (16) with one of the
// two texts above. Blocks on a stat and one or two small reads.
[[nodiscard]] std::optional<GrpcStatus> bearer_auth_interceptor(const brovand_common::fs::Root& root,
                                                               const Metadata& metadata);

}  // namespace brovand_api_grpc
