#pragma once
// GET /api/pool/sv2/{status,handshake,messages}: the Stratum V2 session the
// mining side published into the runtime state, as of one copy of it.

#include <brovand_api/http/types.hpp>
#include <brovand_common/runtime.hpp>

#include <memory>

namespace brovand_api::routes::sv2 {

[[nodiscard]] http::Response get_sv2_status(http::Request request, std::shared_ptr<AppState> state);
[[nodiscard]] http::Response get_sv2_handshake(http::Request request, std::shared_ptr<AppState> state);
[[nodiscard]] http::Response get_sv2_messages(http::Request request, std::shared_ptr<AppState> state);

[[nodiscard]] http::RouteList sv2_routes();

}  // namespace brovand_api::routes::sv2
