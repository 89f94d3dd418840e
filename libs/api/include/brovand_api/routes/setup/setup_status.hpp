#pragma once
// GET "/api/setup/status": where the unit stands in its first-boot setup.
// Public: before a password exists everyone gets the full answer; after it,
// only a same-origin request carrying an active bearer session does, and
// everyone else the limited one without the pool, worker and trust record.

#include <brovand_api/http/types.hpp>

#include <memory>

namespace brovand_api::rest {

[[nodiscard]] brovand_common::runtime::Task<http::Response> setup_status(http::Request request,
                                                                        std::shared_ptr<AppState> state);

}  // namespace brovand_api::rest
