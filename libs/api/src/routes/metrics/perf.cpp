#include <brovand_api/routes/metrics/perf.hpp>

#include <brovand_api/cgminer_luxos.hpp>
#include <brovand_api/http/readers.hpp>
#include <brovand_api/config/power_calibration.hpp>
#include <brovand_api/nullable_json.hpp>
#include <brovand_api/routes/history/audit_log.hpp>
#include <brovand_api/state.hpp>
#include <brovand_autotuner/power_budget.hpp>
#include <brovand_common/decode.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/unix_time.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace brovand_api::routes::perf {

namespace decode = brovand_common::decode;

const decode::RecordSpec<CalibrateRequest>& decode_spec(std::type_identity<CalibrateRequest>) {
    static const decode::RecordSpec<CalibrateRequest> spec = decode::record<CalibrateRequest>(
        "CalibrateRequest", decode::UnknownKeys::Skip,
        {decode::field<&CalibrateRequest::measured_wall_watts>("measured_wall_watts"),
         decode::field<&CalibrateRequest::hashrate_ghs>("hashrate_ghs"),
         decode::field<&CalibrateRequest::enabled>("enabled")});
    return spec;
}

namespace {

using nlohmann::json;
using brovand_common::runtime::Task;
namespace pb = brovand_autotuner::power_budget;
namespace audit = brovand_api_types::audit_log;
using brovand_api::nullable_json::finite_or_null;

constexpr std::uint64_t HIGH_CONFIDENCE_AGE_MS = 604'800'000;

http::Response map_answer(const json& body) { return http::Response::json(200, brovand_common::json::to_string(body)); }

http::Response refusal(std::string_view message) { return map_answer({{"message", message}, {"status", "error"}}); }

cgminer_luxos::PowerReading power_view(const AppState& state, const MinerState& miner) {
    const LivePowerState live = state.live_power ? *state.live_power->borrow() : LivePowerState{};
    const auto info = state.hardware_info ? state.hardware_info->get() : std::nullopt;
    return cgminer_luxos::classify_power_source(live, miner, info ? info->chip_type : std::string());
}

bool positive(const std::optional<double>& v) { return v && std::isfinite(*v) && *v > 0.0; }

}  // namespace

std::mutex& calibration_write_lock() {
    static std::mutex lock;
    return lock;
}

brovand_autotuner::telemetry::AutotunerStatus clone_runtime_state(
    const brovand_autotuner::telemetry::AutotunerStatus& status) {
    return status;
}

http::Response get_efficiency(http::Request, std::shared_ptr<AppState> state) {
    const pb::PowerCalibration cal = state->power_calibration ? state->power_calibration->get() : pb::PowerCalibration{};
    const MinerState miner = *state->runtime_rx.borrow();
    const cgminer_luxos::PowerReading view = power_view(*state, miner);
    const auto tuner = clone_runtime_state(published_autotuner_status(*state));
    const bool jth_target = tuner.policy && tuner.policy->active_objective == "efficiency_jth";
    const std::uint64_t now = brovand_common::clock::unix_ms_now(state->clock);

    std::string out;
    brovand_common::json::Writer w(out);
    w.begin_object();
    if (cal.enabled && cal.operator_confirmed && positive(cal.reference_wall_watts) &&
        positive(cal.confirmed_hashrate_ths)) {
        const std::uint64_t age = cal.updated_at_ms && now > *cal.updated_at_ms ? now - *cal.updated_at_ms : 0;
        const bool fresh = cal.updated_at_ms && age <= HIGH_CONFIDENCE_AGE_MS;
        w.member("j_per_th", *cal.reference_wall_watts / *cal.confirmed_hashrate_ths);
        w.member("source", "operator").member("confidence", fresh ? "high" : "medium");
        w.member("measured_at_ms", cal.updated_at_ms);
        w.member("operator_wall_watts", *cal.reference_wall_watts);
        w.member("operator_hashrate_ths", *cal.confirmed_hashrate_ths);
    } else if (view.live_power_available && std::isfinite(view.efficiency_jth) && view.efficiency_jth > 0.0) {
        const auto provenance = pb::classify_power_source(view.source, view.calibrated);
        const bool measured =
            provenance == pb::PowerProvenance::PsuReported || provenance == pb::PowerProvenance::SensorMeasured;
        w.member("j_per_th", view.efficiency_jth);
        w.member("source", measured ? "pmbus" : "model").member("confidence", measured ? "high" : "low");
        w.member("measured_at_ms", measured ? std::optional<std::uint64_t>(now) : std::nullopt);
    } else {
        w.key("j_per_th").null();
        w.member("source", "model").member("confidence", "low");
        w.key("measured_at_ms").null();
    }
    w.member("jth_target_active", jth_target);
    w.end_object();
    return http::Response::json(200, std::move(out));
}

constexpr std::string_view USED_CALIBRATION =
    "Operator J/TH calibration saved. EfficiencyJTH tuner mode now uses this as the source of truth.";
// The mining modes other than the default one keep no running calibration
// record: their power figures come from their own model, which never reads
// the saved calibration.
constexpr std::string_view UNUSED_CALIBRATION =
    "Operator J/TH calibration saved to [power.calibration]. This mining mode does not use it: its power figures "
    "and efficiency stay on its own model.";

Task<http::Response> post_calibrate(http::Request request, std::shared_ptr<AppState> state) {
    auto body = http::read_json<CalibrateRequest>(request);
    if (!body) co_return std::move(body.error());
    const auto shared = state->power_calibration;

    if (body->enabled == false) {
        auto cleared_job = [root = state->root, shared] {
            const std::lock_guard lock(calibration_write_lock());
            auto applied = rest::apply_power_calibration(root, std::nullopt);
            if (applied && shared) shared->set(pb::PowerCalibration{});
            return applied;
        };
        auto cleared = co_await brovand_common::runtime::run_blocking(std::move(cleared_job));
        if (!cleared) co_return refusal("Failed to write config: " + cleared.error().panic_message());
        if (!*cleared) co_return refusal(cleared->error());
        Task<void> audit = audit_log::record_audit_event(
            state, "rest_dashboard", audit::Free{"perf_calibrate", "Operator J/TH calibration cleared"});
        co_await std::move(audit);
        co_return map_answer({{"enabled", false},
                              {"message",
                               "Operator J/TH calibration cleared. Efficiency falls back to PMBus or modeled estimate."},
                              {"status", "ok"}});
    }

    const double watts = body->measured_wall_watts.value_or(0.0);
    if (!(watts >= 50.0 && watts <= 5000.0)) {
        co_return refusal(
            "measured_wall_watts must be between 50W and 5000W. Use a real wall meter — typos here will mistune the "
            "autotuner cost function.");
    }
    const MinerState miner = *state->runtime_rx.borrow();
    const double ths = body->hashrate_ghs.value_or(miner.hashrate_ghs) / 1000.0;
    if (!(ths >= 0.05 && ths <= 10'000.0)) {
        co_return map_answer({{"live_hashrate_ths", finite_or_null(ths)},
                              {"message",
                               "Live hashrate is not stable yet. Let the miner run for a few minutes at the operating "
                               "point you want to anchor before calibrating."},
                              {"status", "error"}});
    }
    const cgminer_luxos::PowerReading view = power_view(*state, miner);
    double est_wall = watts;
    double est_board = watts * 0.93;
    if (view.live_power_available && view.wall_watts != 0 && view.watts != 0) {
        est_wall = view.wall_watts;
        est_board = view.watts;
    }
    const double multiplier = std::clamp(watts / est_wall, 0.5, 1.5);
    const std::uint64_t now = brovand_common::clock::unix_ms_now(state->clock);
    pb::PowerCalibration cal{.enabled = true,
                             .multiplier = multiplier,
                             .reference_wall_watts = watts,
                             .estimated_wall_watts = est_wall,
                             .estimated_board_watts = est_board,
                             .updated_at_ms = now,
                             .operator_confirmed = true,
                             .confirmed_hashrate_ths = ths};
    auto stored_job = [root = state->root, shared, cal] {
        const std::lock_guard lock(calibration_write_lock());
        auto applied = rest::apply_power_calibration(root, cal);
        if (applied && shared) shared->set(cal);
        return applied;
    };
    auto stored = co_await brovand_common::runtime::run_blocking(std::move(stored_job));
    if (!stored) co_return refusal("Failed to write config: " + stored.error().panic_message());
    if (!*stored) co_return refusal(stored->error());
    const double jth = watts / ths;
    const std::string detail = fmt::format(
        "Operator J/TH calibration: {:.1f} W / {:.2f} TH/s = {:.1f} J/TH (multiplier {:.4f})", watts, ths, jth,
        multiplier);
    Task<void> audit = audit_log::record_audit_event(state, "rest_dashboard", audit::Free{"perf_calibrate", detail});
    co_await std::move(audit);
    co_return map_answer({
        {"enabled", true},
        {"hashrate_ths", finite_or_null(ths)},
        {"j_per_th", finite_or_null(jth)},
        {"measured_at_ms", now},
        {"measured_wall_watts", finite_or_null(watts)},
        {"message", shared ? USED_CALIBRATION : UNUSED_CALIBRATION},
        {"multiplier", finite_or_null(multiplier)},
        {"operator_confirmed", true},
        {"source", "operator"},
        {"status", "ok"},
    });
}

http::RouteList perf_routes() {
    using http::Method;
    return {
        http::Binding{.method = Method::Get, .path = "/api/perf/efficiency", .handler = http::at_once(get_efficiency)},
        http::Binding{.method = Method::Post, .path = "/api/perf/calibrate", .handler = post_calibrate},
    };
}

}  // namespace brovand_api::routes::perf
