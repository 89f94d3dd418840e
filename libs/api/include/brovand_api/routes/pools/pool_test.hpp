#pragma once
// POST "/api/pools/test" and "/api/setup/test-pool": checks a pool URL as
// the pool save does and whether its host accepts a plain TCP connection
// within 3 seconds (on the state's clock). Nothing is sent, written, logged
// or audited.

#include <brovand_api/http/types.hpp>

#include <chrono>
#include <memory>

namespace brovand_api::rest {

inline constexpr std::chrono::seconds POOL_TEST_LIMIT{3};

[[nodiscard]] brovand_common::runtime::Task<http::Response> pool_test(http::Request request,
                                                                       std::shared_ptr<AppState> state);

// The pool test's route list.
[[nodiscard]] http::RouteList pool_test_routes();

}  // namespace brovand_api::rest
