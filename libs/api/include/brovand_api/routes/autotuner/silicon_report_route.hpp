#pragma once
// GET "/api/autotuner/silicon-report": the silicon characterization report
// over the saved tuning profiles.

#include <brovand_api/http/types.hpp>

#include <string_view>

namespace brovand_api::rest {

// Where the autotuner keeps its per-chain profiles until the state carries
// the configured directory.
inline constexpr std::string_view DEFAULT_TUNING_PROFILE_DIR = "/data/brova";

// The main table's route list holding the report's binding.
[[nodiscard]] http::RouteList silicon_report_routes();

}  // namespace brovand_api::rest
