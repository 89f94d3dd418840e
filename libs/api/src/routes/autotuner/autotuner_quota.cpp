#include <brovand_api/routes/autotuner/autotuner_quota.hpp>

#include <brovand_api/http/readers.hpp>
#include <brovand_api/mode_middleware.hpp>
#include <brovand_api/nullable_json.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/decode.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/text.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace brovand_api::routes::autotuner_quota {

namespace decode = brovand_common::decode;

const decode::RecordSpec<QuotaRequest>& decode_spec(std::type_identity<QuotaRequest>) {
    static const decode::RecordSpec<QuotaRequest> spec = decode::record<QuotaRequest>(
        "QuotaRequest", decode::UnknownKeys::Skip,
        {decode::field<&QuotaRequest::fraction>("fraction"), decode::field<&QuotaRequest::absolute_ths>("absolute_ths"),
         decode::field<&QuotaRequest::rated_max_ths>("rated_max_ths"),
         decode::field<&QuotaRequest::rated_max_watts>("rated_max_watts"),
         decode::field<&QuotaRequest::home_mode>("home_mode")});
    return spec;
}

namespace {

using nlohmann::json;
using brovand_common::text::display_f64;
using brovand_api::nullable_json::finite_or_null;

constexpr std::string_view ROUTE = "/api/autotuner/quota";

http::Response refusal(std::string_view message) {
    // Written as a record: "message" before "status".
    std::string out;
    brovand_common::json::Writer w(out);
    w.begin_object().member("message", message).member("status", "error").end_object();
    return http::Response::json(400, std::move(out));
}

}  // namespace

http::Response post_quota(http::Request request, std::shared_ptr<AppState> state) {
    const auto mode = state->operating_mode ? state->operating_mode->get() : brovand_api_types::OperatingMode{};
    if (auto gate = mode_middleware::check_mode_allowed(ROUTE, mode)) return std::move(*gate);
    auto body = http::read_json<QuotaRequest>(request);
    if (!body) return std::move(body.error());
    const QuotaRequest& q = *body;
    const double rated_ths = q.rated_max_ths.value_or(14.0);
    const std::uint32_t rated_watts = q.rated_max_watts.value_or(1400);
    const bool home_mode = q.home_mode.value_or(true);

    if (!std::isfinite(rated_ths) || !(rated_ths > 0.0)) return refusal("rated_max_ths must be > 0 TH/s");
    if (rated_watts == 0) return refusal("rated_max_watts must be > 0");
    double target_ths = 0.0;
    std::string quota_line;
    if (q.absolute_ths) {
        const double a = *q.absolute_ths;
        if (!std::isfinite(a) || !(a > 0.0)) return refusal("absolute_ths must be > 0 TH/s");
        target_ths = std::min(a, rated_ths);
        quota_line = "absolute_ths = " + display_f64(a) + "\n";
    } else if (q.fraction) {
        const double f = *q.fraction;
        if (!std::isfinite(f) || f < 0.01 || f > 1.0) {
            return refusal("fraction must be in [0.01, 1.0], got " + display_f64(f));
        }
        target_ths = f * rated_ths;
        quota_line = "fraction = " + display_f64(f) + "\n";
    } else {
        return refusal("supply exactly one of `fraction` or `absolute_ths`");
    }
    const double watts = std::clamp(static_cast<double>(rated_watts) / rated_ths * target_ths, 1.0,
                                    static_cast<double>(rated_watts));
    const auto target_watts = static_cast<std::uint32_t>(brovand_common::num::round_f64(watts));
    const std::string block = "[autotune]\nmode = \"hashrate-quota\"\n" + quota_line + "rated_max_ths = " +
                              display_f64(rated_ths) + "\nrated_max_watts = " + std::to_string(rated_watts) +
                              "\nhome_mode = " + (home_mode ? "true" : "false") + "\n";
    const json answer = {
        {"applies", false},
        {"autotune_toml_block", block},
        {"mode", "hashrate-quota"},
        {"needs_restart", true},
        {"note",
         "Quota is a CAP — resolved TH/s is min(requested, rated); derived watts clamped to rated_max_watts. Persist "
         "the block and restart brovand (or use `brova tune --hashrate-quota`). HARD clamps enforced by the "
         "delegated PowerTargetController."},
        {"resolved",
         {{"fraction_of_rated", finite_or_null(target_ths / rated_ths)},
          {"hashrate_ths", finite_or_null(target_ths)},
          {"home_mode", home_mode},
          {"rated_max_ths", finite_or_null(rated_ths)},
          {"rated_max_watts", rated_watts},
          {"target_watts", target_watts}}},
        {"status", "ok"},
    };
    return http::Response::json(200, brovand_common::json::to_string(answer));
}

http::RouteList autotuner_quota_routes() {
    return {http::Binding{.method = http::Method::Post, .path = std::string(ROUTE),
                          .handler = http::at_once(post_quota)}};
}

}  // namespace brovand_api::routes::autotuner_quota
