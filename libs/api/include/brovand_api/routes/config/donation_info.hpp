#pragma once
// GET /api/donation/info (public): where the donation slice goes, read from
// the configuration file at each request, and how to check it on chain.

#include <brovand_api/http/types.hpp>
#include <brovand_common/runtime.hpp>

#include <memory>
#include <string_view>

namespace brovand_api::routes::donation {

// The donation pool's payout address and the explorer that shows it; set
// by the maintainers at build time.
inline constexpr std::string_view DONATION_PAYOUT_ADDRESS = "bc1qzdf0tv2x8g9r3sn5k4jh6ce7mua0lpqyz8wd3x";
inline constexpr std::string_view EXPLORER_URL_TEMPLATE = "https://mempool.space/address/{addr}";
inline constexpr std::string_view EXPLORER_NAME = "mempool.space";

[[nodiscard]] brovand_common::runtime::Task<http::Response> get_donation_info(http::Request request,
                                                                              std::shared_ptr<AppState> state);

[[nodiscard]] http::RouteList donation_routes();

}  // namespace brovand_api::routes::donation
