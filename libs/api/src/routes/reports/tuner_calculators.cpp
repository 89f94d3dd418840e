// The efficiency estimate, the profitability calculator, the room-temperature
// factor and the noise-profile refusal.

#include <brovand_api/routes/reports/tuner_reports.hpp>

#include "routes/setup/answers.hpp"

#include <brovand_api/http/readers.hpp>
#include <brovand_api/nullable_json.hpp>
#include <brovand_api/router/host_utils.hpp>
#include <brovand_api/routes/diagnostics/report_snapshot.hpp>
#include <brovand_api/state.hpp>
#include <brovand_autotuner/power_budget.hpp>
#include <brovand_common/decode.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/unix_time.hpp>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <limits>

namespace brovand_api::rest {

namespace decode = brovand_common::decode;
namespace pb = brovand_autotuner::power_budget;
using brovand_common::runtime::Task;

struct ProfitabilityRequest {
    double electricity_cost_kwh = 0.0;
    double btc_price_usd = 0.0;
    double network_difficulty = 0.0;
};

const decode::RecordSpec<ProfitabilityRequest>& decode_spec(std::type_identity<ProfitabilityRequest>) {
    using R = ProfitabilityRequest;
    static const decode::RecordSpec<R> spec = decode::record<R>(
        "ProfitabilityRequest", decode::UnknownKeys::Skip,
        {decode::field<&R::electricity_cost_kwh>("electricity_cost_kwh", decode::Need::Required),
         decode::field<&R::btc_price_usd>("btc_price_usd", decode::Need::Required),
         decode::field<&R::network_difficulty>("network_difficulty", decode::Need::Required)});
    return spec;
}

// The temperatures are read as JSON numbers and narrowed here, so that a
// value past the 32-bit range reads as infinite rather than being refused.
struct RoomTempFeedbackRequest {
    double room_temp_c = 0.0;
    double target_temp_c = 0.0;
    std::optional<double> hysteresis_c;
};

const decode::RecordSpec<RoomTempFeedbackRequest>& decode_spec(std::type_identity<RoomTempFeedbackRequest>) {
    using R = RoomTempFeedbackRequest;
    static const decode::RecordSpec<R> spec =
        decode::record<R>("RoomTempFeedbackRequest", decode::UnknownKeys::Skip,
                          {decode::field<&R::room_temp_c>("room_temp_c", decode::Need::Required),
                           decode::field<&R::target_temp_c>("target_temp_c", decode::Need::Required),
                           decode::field<&R::hysteresis_c>("hysteresis_c")});
    return spec;
}

struct NoiseProfileRequest {
    double max_noise_db = 0.0;
};

const decode::RecordSpec<NoiseProfileRequest>& decode_spec(std::type_identity<NoiseProfileRequest>) {
    static const decode::RecordSpec<NoiseProfileRequest> spec = decode::record<NoiseProfileRequest>(
        "NoiseProfileRequest", decode::UnknownKeys::Skip,
        {decode::field<&NoiseProfileRequest::max_noise_db>("max_noise_db", decode::Need::Required)});
    return spec;
}

namespace {

using brovand_api::nullable_json::finite_or_null;

constexpr double CALIBRATION_TOLERANCE = 0.001;

struct HalvingRow {
    std::uint64_t time;
    double reward_after;
};
constexpr std::array<HalvingRow, 4> HALVINGS{{
    {1713484800, 3.125},
    {1839000000, 1.5625},
    {1965000000, 0.78125},
    {2091000000, 0.390625},
}};

float narrow(double v) {
    if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
    if (v > static_cast<double>(FLT_MAX)) return std::numeric_limits<float>::infinity();
    if (v < -static_cast<double>(FLT_MAX)) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

std::optional<std::uint64_t> unix_now(const AppState& state) {
    const auto now = brovand_common::clock::wall_now_or_system(state.clock);
    const auto since = now.time_since_epoch();
    if (since.count() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

const brovand_common::clock::Clock& clock_of(const AppState& state) {
    static const brovand_common::clock::RealClock real;
    if (state.clock) return *state.clock;
    return real;
}

nlohmann::json efficiency_json(const pb::EfficiencySnapshot& e) {
    nlohmann::json chains = nlohmann::json::array();
    for (const pb::ChainEfficiency& chain : e.chains) {
        nlohmann::json chips = nlohmann::json::array();
        for (const pb::ChipEfficiency& c : chain.chips) {
            chips.push_back({{"chip_index", c.chip_index},
                             {"efficiency_jth", finite_or_null(c.efficiency_jth)},
                             {"freq_mhz", c.freq_mhz},
                             {"grade", brovand_autotuner::profile::grade_letter(c.grade)},
                             {"hashrate_ghs", finite_or_null(c.hashrate_ghs)},
                             {"health_score", finite_or_null(c.health_score)},
                             {"masked", c.masked},
                             {"power_w", finite_or_null(c.power_w)},
                             {"thermally_derated", c.thermally_derated}});
        }
        chains.push_back({{"board_temp_c", chain.board_temp_c ? finite_or_null(static_cast<double>(*chain.board_temp_c))
                                                               : nlohmann::json(nullptr)},
                          {"chain_id", chain.chain_id},
                          {"chips", std::move(chips)},
                          {"voltage_mv", chain.voltage_mv}});
    }
    return {{"chains", std::move(chains)},
            {"timestamp", e.timestamp},
            {"total_efficiency_jth", finite_or_null(e.total_efficiency_jth)},
            {"total_hashrate_ghs", finite_or_null(e.total_hashrate_ghs)},
            {"total_power_w", finite_or_null(e.total_power_w)}};
}

// The saved-profile estimate; none when no profile loads.
std::optional<pb::EfficiencySnapshot> saved_profile_estimate(const AppState& state, const CalibrationFactor& f) {
    const auto profiles = load_saved_tuning_profile(state.root, state.autotuner_data_dir);
    if (profiles.empty()) return std::nullopt;
    return pb::estimate_power(profiles, f.factor, clock_of(state));
}

http::Response get_autotuner_efficiency(http::Request, std::shared_ptr<AppState> state) {
    const std::uint64_t now = unix_now(*state).value_or(0);
    if (state->efficiency_snapshot) {
        const auto snapshot = state->efficiency_snapshot->borrow();
        if (snapshot->has_value()) {
            nlohmann::json body = efficiency_json(**snapshot);
            telemetry_freshness_json(body, (*snapshot)->timestamp, "runtime", true,
                                     "Efficiency snapshot is sourced from the live autotuner background monitor.", now);
            mark_power_estimate(body);
            return answers::json(200, body);
        }
    }
    const std::optional<pb::EfficiencySnapshot> estimate =
        saved_profile_estimate(*state, power_calibration_factor(*state));
    if (!estimate) {
        return answers::json(404,
                                {{"error", "no_profiles"}, {"message", "No autotuner profiles — run tuning first"}});
    }
    nlohmann::json body = efficiency_json(*estimate);
    telemetry_freshness_json(body, 0, "saved_profile_estimate", false,
                             "Efficiency is estimated from saved profiles, not the live autotuner runtime.", now);
    mark_power_estimate(body);
    return answers::json(200, body);
}

http::Response invalid_input(std::string_view message) {
    return answers::json(400, {{"error", "invalid_input"}, {"message", message}});
}

http::Response post_autotuner_profitability(http::Request request, std::shared_ptr<AppState> state) {
    std::expected<ProfitabilityRequest, http::Response> body = http::read_json<ProfitabilityRequest>(request);
    if (!body) return std::move(body.error());
    if (body->electricity_cost_kwh < 0.0) return invalid_input("electricity_cost_kwh must be >= 0");
    if (!(body->btc_price_usd > 0.0)) return invalid_input("btc_price_usd must be > 0");
    if (!(body->network_difficulty > 0.0)) return invalid_input("network_difficulty must be > 0");
    const CalibrationFactor factor = power_calibration_factor(*state);
    const std::optional<pb::EfficiencySnapshot> estimate = saved_profile_estimate(*state, factor);
    if (!estimate) {
        return answers::json(
            404, {{"error", "no_profiles"}, {"message", "No autotuner profiles found — run tuning first"}});
    }
    const bool calibrated = factor.enabled && std::abs(factor.factor - 1.0) > CALIBRATION_TOLERANCE;
    const ProfitabilityInputs in{body->electricity_cost_kwh, body->btc_price_usd, body->network_difficulty};
    return http::Response::json(200, profitability_answer(in, estimate->total_hashrate_ghs, estimate->total_power_w,
                                                             unix_now(*state), calibrated));
}

http::Response post_room_temp_factor(http::Request request, std::shared_ptr<AppState>) {
    std::expected<RoomTempFeedbackRequest, http::Response> body = http::read_json<RoomTempFeedbackRequest>(request);
    if (!body) return std::move(body.error());
    const float room = narrow(body->room_temp_c);
    const float target = narrow(body->target_temp_c);
    const float hysteresis = body->hysteresis_c ? narrow(*body->hysteresis_c) : 2.0F;
    const double factor = room_temp_power_factor(room, target, hysteresis);
    const std::string_view action = factor < 0.2 ? "throttle" : (factor < 1.0 ? "reduce" : "full_power");
    return answers::json(200, {{"action", action},
                                  {"hysteresis_c", finite_or_null(static_cast<double>(hysteresis))},
                                  {"power_factor", finite_or_null(factor)},
                                  {"room_temp_c", finite_or_null(static_cast<double>(room))},
                                  {"target_temp_c", finite_or_null(static_cast<double>(target))}});
}

http::Response post_noise_profile(http::Request request, std::shared_ptr<AppState>) {
    std::expected<NoiseProfileRequest, http::Response> body = http::read_json<NoiseProfileRequest>(request);
    if (!body) return std::move(body.error());
    return answers::json(
        501, {{"error", "noise_profile_requires_tach_calibration"},
              {"message",
               "Noise-profile tuning is disabled until live fan RPM/acoustic calibration is available. PWM-derived dB "
               "is not valid proof on AM2/XIL."},
              {"requested_max_noise_db", finite_or_null(static_cast<double>(narrow(body->max_noise_db)))}});
}

}  // namespace

CalibrationFactor power_calibration_factor(const AppState& state) {
    if (!state.power_calibration) return {};
    const pb::PowerCalibration c = state.power_calibration->get();
    if (!c.enabled) return {};
    double m = c.multiplier;
    // A NaN multiplier cannot be clamped into the range; it counts as none.
    if (std::isnan(m)) m = 1.0;
    return {std::clamp(m, 0.5, 1.5), true};
}

double room_temp_power_factor(float room, float target, float hysteresis) {
    if (room >= target) return 0.1;
    const float low = target - hysteresis;
    if (room <= low) return 1.0;
    const float r = (room - low) / hysteresis;
    return std::clamp(1.0 - 0.9 * static_cast<double>(r), 0.1, 1.0);
}

std::string profitability_answer(const ProfitabilityInputs& in, double hashrate_ghs, double power_w,
                                 std::optional<std::uint64_t> now_unix_s, bool calibrated) {
    const double h_ths = hashrate_ghs / 1000.0;
    const double p = power_w;
    const double e = (p * 24.0 / 1000.0) * in.electricity_cost_kwh;
    const double network = in.network_difficulty * 4294967296.0 / 600.0;
    const double share = network > 0.0 ? (h_ths * 1e12) / network * 144.0 : 0.0;
    double reward = 3.125;
    if (now_unix_s) {
        for (std::size_t i = 1; i < HALVINGS.size(); ++i) {
            if (*now_unix_s >= HALVINGS[i].time) reward = HALVINGS[i].reward_after;
        }
    }
    const double b = share * reward;
    const double v = in.btc_price_usd * b;
    const std::uint64_t now = now_unix_s.value_or(0);
    const HalvingRow* next = nullptr;
    for (const HalvingRow& row : HALVINGS) {
        if (row.time > now) {
            next = &row;
            break;
        }
    }
    double b2 = b;
    std::optional<double> days;
    double d_pre = 1461.0;
    double d_post = 0.0;
    if (next != nullptr) {
        b2 = b * (next->reward_after / reward);
        const double d = static_cast<double>(next->time - now) / 86400.0;
        days = d;
        d_pre = d < 1461.0 ? d : 1461.0;
        d_post = 1461.0 - d_pre;
    }
    const double v2 = in.btc_price_usd * b2;
    const double amortized = b * d_pre + b2 * d_post;

    std::string out;
    brovand_common::json::Writer w(out);
    w.begin_object()
        .member("hashrate_ths", h_ths)
        .member("power_w", p)
        .member("electricity_cost_kwh", in.electricity_cost_kwh)
        .member("btc_price_usd", in.btc_price_usd)
        .member("network_difficulty", in.network_difficulty)
        .member("daily_electricity_usd", e)
        .member("daily_btc", b)
        .member("daily_revenue_usd", v)
        .member("daily_profit_usd", v - e)
        .member("monthly_profit_usd", (v - e) * 30.44)
        .member("efficiency_jth", h_ths > 0.0 ? p / h_ths : 0.0)
        .member("cost_per_btc_usd", b > 0.0 ? e / b : 0.0)
        .member("block_reward_btc", reward)
        .member("daily_btc_post_halving", b2)
        .member("daily_revenue_post_halving_usd", v2)
        .member("daily_profit_post_halving_usd", v2 - e);
    w.key("days_to_halving").value(days);
    w.key("breakeven_post_halving_btc_price");
    if (b2 > 0.0) {
        w.value(e / b2);
    } else {
        w.null();
    }
    w.member("four_year_amortized_btc", amortized)
        .member("four_year_amortized_revenue_usd", in.btc_price_usd * amortized)
        .member("power_basis", calibrated ? "calibrated_model" : "model")
        .end_object();
    return out;
}

http::RouteList calculator_routes() {
    using http::Method;
    return {
        {.method = Method::Get, .path = "/api/autotuner/efficiency",
         .handler = http::at_once(get_autotuner_efficiency)},
        {.method = Method::Post, .path = "/api/autotuner/profitability",
         .handler = http::at_once(post_autotuner_profitability)},
        {.method = Method::Post, .path = "/api/autotuner/room-temp-factor",
         .handler = http::at_once(post_room_temp_factor)},
        {.method = Method::Post, .path = "/api/autotuner/noise-profile", .handler = http::at_once(post_noise_profile)},
    };
}

}  // namespace brovand_api::rest
