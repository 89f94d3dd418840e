#pragma once
// The main table's route list of the session and setup-wizard bindings.

#include <brovand_api/http/types.hpp>

namespace brovand_api::rest {

[[nodiscard]] http::RouteList session_and_setup_routes();

}  // namespace brovand_api::rest
