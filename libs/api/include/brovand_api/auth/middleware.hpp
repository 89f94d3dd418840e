#pragma once
// The request guard, run on the request head (before any body is read), after
// CORS and before the router.

#include <brovand_api/http/types.hpp>

#include <memory>
#include <optional>

namespace brovand_api::auth {

// Nothing when the request may go on to the router; else the refusal to send.
[[nodiscard]] brovand_common::runtime::Task<std::optional<http::Response>> auth_middleware(
    http::Request head, std::shared_ptr<AppState> state);

}  // namespace brovand_api::auth
