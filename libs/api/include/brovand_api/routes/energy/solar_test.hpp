#pragma once
// POST /api/solar/test: one live read of the provider a settings body names.

#include <brovand_api/http/types.hpp>
#include <brovand_api/routes/setup/setup_readers.hpp>
#include <brovand_api/routes/energy/solar_providers.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>

namespace brovand_api::rest {

// The verdict for a checked body: the provider read once with the miner's
// own load in watts and the wall clock in ms (for sample ages).
[[nodiscard]] brovand_common::runtime::Task<nlohmann::json> run_solar_test(SolarConfig payload,
                                                                          std::uint32_t miner_load_watts,
                                                                          std::uint64_t now_ms,
                                                                          ProviderLinkOptions options = {});

// The route with its link limits (tests shorten them).
[[nodiscard]] brovand_common::runtime::Task<http::Response> solar_test_with(http::Request request,
                                                                           std::shared_ptr<AppState> state,
                                                                           ProviderLinkOptions options);

// POST /api/solar/test.
[[nodiscard]] brovand_common::runtime::Task<http::Response> solar_test(http::Request request,
                                                                      std::shared_ptr<AppState> state);

}  // namespace brovand_api::rest
