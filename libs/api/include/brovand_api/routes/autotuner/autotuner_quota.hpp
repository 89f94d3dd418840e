#pragma once
// POST /api/autotuner/quota: a planning calculator for the hashrate-quota
// mode. It resolves a quota into a target hashrate and power and hands back
// the [autotune] block to persist; it changes nothing.

#include <brovand_api/http/types.hpp>
#include <brovand_common/runtime.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace brovand_api::routes::autotuner_quota {

struct QuotaRequest {
    std::optional<double> fraction;
    std::optional<double> absolute_ths;
    std::optional<double> rated_max_ths;
    std::optional<std::uint32_t> rated_max_watts;
    std::optional<bool> home_mode;
};

[[nodiscard]] http::Response post_quota(http::Request request, std::shared_ptr<AppState> state);

[[nodiscard]] http::RouteList autotuner_quota_routes();

}  // namespace brovand_api::routes::autotuner_quota
