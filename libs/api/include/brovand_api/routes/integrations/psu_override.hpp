#pragma once
// The fixed-output supply declared by the operator: [power.psu_override] of
// the configuration file and the PSU fields of the shared hardware identity,
// which the POST route changes at once so the identity views show it before
// the next start.

#include <brovand_api/http/types.hpp>

#include <array>
#include <memory>
#include <string_view>

namespace brovand_api::rest {

struct PsuModelChoice {
    std::string_view id;
    std::string_view name;
    std::string_view voltage_range;
};

inline constexpr std::array<PsuModelChoice, 5> PSU_OVERRIDE_MODELS{{
    {"APW3", "APW3 / APW3++", "11.60 - 13.00 V"},
    {"APW7", "APW7", "11.60 - 14.50 V"},
    {"APW9", "APW9 / APW9+", "14.10 - 21.00 V"},
    {"APW12", "APW12 / APW121215", "11.96 - 15.20 V"},
    {"custom", "Custom / Other", "10.00 - 20.00 V"},
}};

// GET and POST /api/config/psu-override.
[[nodiscard]] http::Response get_psu_override(http::Request request, std::shared_ptr<AppState> state);
[[nodiscard]] brovand_common::runtime::Task<http::Response> post_psu_override(http::Request request,
                                                                               std::shared_ptr<AppState> state);

}  // namespace brovand_api::rest
