#include <brovand_api/routes/energy/power_calibration_routes.hpp>

#include "routes/setup/answers.hpp"
#include "routes/integrations/any_json_body.hpp"

#include <brovand_api/capability.hpp>
#include <brovand_api/capability_gate.hpp>
#include <brovand_api/cgminer_luxos.hpp>
#include <brovand_api/config/power_calibration.hpp>
#include <brovand_api/nullable_json.hpp>
#include <brovand_api/routes/status/power_summary.hpp>
#include <brovand_api/routes/history/audit_log.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/unix_time.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

namespace brovand_api::rest {

namespace {

namespace pb = brovand_autotuner::power_budget;
using brovand_common::runtime::Task;
using nlohmann::json;
using brovand_api::nullable_json::finite_or_null;

// The current estimate, from copies taken one lock at a time.
cgminer_luxos::PowerReading power_summary(const AppState& state) {
    const MinerState runtime = *state.runtime_rx.borrow();
    const LivePowerState live = state.live_power ? LivePowerState(*state.live_power->borrow()) : LivePowerState{};
    const auto identity = state.hardware_info->get();
    const std::string chip_type = identity ? identity->chip_type : std::string("unknown");
    return cgminer_luxos::classify_power_source(live, runtime, chip_type);
}

double reported_wall(const cgminer_luxos::PowerReading& p) { return p.live_power_available ? p.wall_watts : 0.0; }
double reported_unit(const cgminer_luxos::PowerReading& p) { return p.live_power_available ? p.watts : 0.0; }

void put_provenance(json& o, const cgminer_luxos::PowerReading& p) {
    o["power_source"] = p.source;
    o["power_source_detail"] = p.source_detail;
    o["live_power_available"] = p.live_power_available;
    o["power_modeled"] = p.modeled;
    o["power_note"] = p.note;
}

void put_summary(json& o, const cgminer_luxos::PowerReading& p) {
    o["current_reported_wall_watts"] = finite_or_null(reported_wall(p));
    o["current_reported_unit_watts"] = finite_or_null(reported_unit(p));
    put_provenance(o, p);
    o["calibrated"] = p.calibrated;
    o["calibration_multiplier"] = finite_or_null(p.calibration_multiplier);
}

pb::PowerCalibration current_calibration(const AppState& state) {
    return state.power_calibration ? state.power_calibration->get() : pb::PowerCalibration{};
}

Task<void> audit(std::shared_ptr<AppState> state, std::string message) {
    brovand_api_types::audit_log::AuditEvent event =
        brovand_api_types::audit_log::Free{.category = "power_calibration", .message = std::move(message)};
    Task<void> record = routes::audit_log::record_audit_event(std::move(state), "rest_dashboard", std::move(event));
    co_await std::move(record);
}

// The file write and the swap of the live record under the record's save
// lock, on the blocking pool: two saves at once cannot leave the file with
// one calibration and the live record with the other.
Task<std::expected<void, std::string>> store_calibration(std::shared_ptr<AppState> state,
                                                         std::optional<pb::PowerCalibration> calibration) {
    auto job = [state, calibration]() -> std::expected<void, std::string> {
        const std::lock_guard save(*state->power_calibration_save_lock);
        std::expected<void, std::string> written = apply_power_calibration(state->root, calibration);
        if (!written) return written;
        if (state->power_calibration) state->power_calibration->set(calibration.value_or(pb::PowerCalibration{}));
        return {};
    };
    auto done = co_await brovand_common::runtime::run_blocking(std::move(job));
    if (!done) co_return std::unexpected(std::string("Failed to write config: the write did not finish"));
    co_return std::move(*done);
}

http::Response get_power_calibration(http::Request /*request*/, std::shared_ptr<AppState> state) {
    const pb::PowerCalibration c = current_calibration(*state);
    const cgminer_luxos::PowerReading p = power_summary(*state);
    json o;
    o["enabled"] = c.enabled;
    o["multiplier"] = finite_or_null(c.multiplier);
    o["reference_wall_watts"] = finite_or_null(c.reference_wall_watts);
    o["estimated_wall_watts"] = finite_or_null(c.estimated_wall_watts);
    o["estimated_unit_watts"] = finite_or_null(c.estimated_board_watts);
    o["updated_at_ms"] = c.updated_at_ms ? json(*c.updated_at_ms) : json(nullptr);
    put_summary(o, p);
    return answers::json(200, o);
}

Task<http::Response> clear_calibration(std::shared_ptr<AppState> state) {
    std::expected<void, std::string> stored = co_await store_calibration(state, std::nullopt);
    if (!stored) co_return answers::status_error(200, stored.error());
    const cgminer_luxos::PowerReading p = power_summary(*state);
    co_await audit(state, "Power calibration cleared");
    json o;
    o["status"] = "ok";
    o["message"] = "Power calibration cleared. The uncalibrated estimate will return on the next power refresh.";
    o["enabled"] = false;
    o["multiplier"] = 1.0;
    put_summary(o, p);
    co_return answers::json(200, o);
}

Task<http::Response> calibrate(std::shared_ptr<AppState> state, json body) {
    std::optional<double> measured;
    if (body.is_object()) {
        if (auto it = body.find("measured_wall_watts"); it != body.end() && it->is_number()) measured = it->get<double>();
    }
    if (!measured || !(*measured >= CALIBRATION_MIN_MEASURED_W) || *measured > CALIBRATION_MAX_MEASURED_W) {
        co_return answers::status_error(200, "Measured wall watts must be between 50W and 5000W.");
    }
    const cgminer_luxos::PowerReading p = power_summary(*state);
    const double wall = reported_wall(p);
    const double unit = reported_unit(p);
    if (!(wall > 0.0)) {
        json o;
        o["status"] = "error";
        o["message"] = "Live power estimate is not available yet. Let the miner run for a few seconds and try again.";
        o["current_reported_wall_watts"] = wall;
        o["current_reported_unit_watts"] = unit;
        put_provenance(o, p);
        co_return answers::json(200, o);
    }
    const double multiplier = *measured / wall;
    if (!(multiplier >= CALIBRATION_MIN_MULTIPLIER) || multiplier > CALIBRATION_MAX_MULTIPLIER) {
        json o;
        o["status"] = "error";
        o["message"] = "Calibration multiplier is out of range. Re-check the wall-meter reading and only calibrate "
                       "while the miner is stable.";
        o["estimated_wall_watts"] = wall;
        o["estimated_unit_watts"] = unit;
        o["measured_wall_watts"] = *measured;
        o["multiplier"] = finite_or_null(multiplier);
        put_provenance(o, p);
        co_return answers::json(200, o);
    }
    pb::PowerCalibration c;
    c.enabled = true;
    c.multiplier = multiplier;
    c.reference_wall_watts = *measured;
    c.estimated_wall_watts = wall;
    c.estimated_board_watts = unit;
    c.updated_at_ms = brovand_common::clock::unix_ms(
        state->clock ? state->clock->wall_now() : brovand_common::clock::SystemTime::clock::now());
    std::expected<void, std::string> stored = co_await store_calibration(state, c);
    if (!stored) co_return answers::status_error(200, stored.error());
    const CalibratedPowerProjection projected = project_calibrated_power(
        p, std::clamp(multiplier, CALIBRATION_MIN_MULTIPLIER, CALIBRATION_MAX_MULTIPLIER));
    co_await audit(state, fmt::format("Power calibration saved: multiplier={:.4f}, measured_wall_watts={:.1f}",
                                      multiplier, *measured));
    json o;
    o["status"] = "ok";
    o["message"] = "Power calibration saved. Updated wall and unit estimates will appear on the next power refresh.";
    o["enabled"] = true;
    o["multiplier"] = multiplier;
    o["reference_wall_watts"] = *measured;
    o["estimated_wall_watts"] = wall;
    o["estimated_unit_watts"] = unit;
    o["projected_wall_watts"] = finite_or_null(projected.projected_wall_watts);
    o["projected_unit_watts"] = finite_or_null(projected.projected_unit_watts);
    o["power_source"] = projected.source;
    o["power_source_detail"] = projected.source_detail;
    o["live_power_available"] = projected.live_power_available;
    o["power_modeled"] = projected.modeled;
    o["power_note"] = projected.note;
    o["calibrated"] = projected.calibrated;
    o["calibration_multiplier"] = finite_or_null(projected.calibration_multiplier);
    o["projected_power_source_detail"] = "wall_calibrated_estimate";
    o["projected_power_live_available"] = projected.live_power_available;
    o["projected_power_modeled"] = true;
    o["projected_power_note"] = "Projected watts apply the wall-meter multiplier to the current reported estimate; "
                                "they are not direct live wall-meter telemetry.";
    co_return answers::json(200, o);
}

Task<http::Response> post_power_calibration(http::Request request, std::shared_ptr<AppState> state) {
    std::expected<json, http::Response> body = read_any_json(request);
    if (!body) co_return std::move(body.error());
    if (auto refusal = require_capability(*state, Capability::ConfigRw, "/api/config/power-calibration")) {
        co_return std::move(*refusal);
    }
    const bool clear = body->is_object() && body->contains("enabled") && (*body)["enabled"].is_boolean() &&
                       !(*body)["enabled"].get<bool>();
    if (clear) co_return co_await clear_calibration(std::move(state));
    co_return co_await calibrate(std::move(state), std::move(*body));
}

}  // namespace

http::RouteList power_calibration_routes() {
    using http::Method;
    return {
        {.method = Method::Get, .path = "/api/config/power-calibration",
         .handler = http::at_once(get_power_calibration)},
        {.method = Method::Post, .path = "/api/config/power-calibration", .handler = post_power_calibration},
    };
}

}  // namespace brovand_api::rest
