// GET /api/debug/pid-state and POST /api/debug/pid-params: the fan
// controller's PID sample and a run-time change of its gains.
#include "debug_gate.hpp"
#include "routes/home/handlers.hpp"
#include "routes/setup/answers.hpp"

#include <brovand_api/http/readers.hpp>
#include <brovand_api/nullable_json.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/decode.hpp>
#include <brovand_common/log.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace brovand_api::rest {

struct PidParamsRequest {
    std::optional<double> kp;
    std::optional<double> ki;
    std::optional<double> kd;
    std::optional<double> setpoint;
    std::optional<bool> confirm;
};

namespace decode = brovand_common::decode;

const decode::RecordSpec<PidParamsRequest>& decode_spec(std::type_identity<PidParamsRequest>) {
    using R = PidParamsRequest;
    static const decode::RecordSpec<R> spec = decode::record<R>(
        "PidParamsRequest", decode::UnknownKeys::Skip,
        {decode::field<&R::kp>("kp"), decode::field<&R::ki>("ki"), decode::field<&R::kd>("kd"),
         decode::field<&R::setpoint>("setpoint"), decode::field<&R::confirm>("confirm")});
    return spec;
}

namespace {

using nullable_json::finite_or_null;
using nullable_json::optional_or_null;

namespace blog = brovand_common::log;
using answers::TARGET;
using nlohmann::json;

constexpr double MAX_GAIN = 50.0;


std::optional<brovand_thermal::PidSample> current_sample(const AppState& state) {
    if (!state.pid_telemetry) return std::nullopt;
    return *state.pid_telemetry->borrow();
}

}  // namespace

http::Response debug_pid_params(http::Request request, std::shared_ptr<AppState> state) {
    auto body = http::read_json<PidParamsRequest>(request);
    if (!body) return std::move(body.error());
    const json echo{{"kp", optional_or_null(body->kp)},
                    {"ki", optional_or_null(body->ki)},
                    {"kd", optional_or_null(body->kd)},
                    {"setpoint", optional_or_null(body->setpoint)},
                    {"confirm", optional_or_null(body->confirm)}};
    if (auto refused = debug_write_gate(*state, Capability::ConfigRw, "/api/debug/pid-params", echo)) {
        return std::move(*refused);
    }
    BROVAND_WARN(TARGET, "Debug PID params update", blog::debug("kp", body->kp), blog::debug("ki", body->ki),
                 blog::debug("kd", body->kd));
    if (!state->thermal_command_tx) {
        return answers::json(
            503, json{{"applied", false}, {"reason", "this daemon path has no thermal loop (PID tuning unavailable)"}});
    }
    const std::optional<brovand_thermal::PidSample> sample = current_sample(*state);
    if ((!body->kp || !body->ki || !body->kd) && !sample) {
        return answers::json(409, json{{"applied", false},
                                          {"reason",
                                           "partial update needs current PID state, which is not available yet — "
                                           "supply kp, ki, and kd explicitly"}});
    }
    const double kp = body->kp ? *body->kp : static_cast<double>(sample->kp);
    const double ki = body->ki ? *body->ki : static_cast<double>(sample->ki);
    const double kd = body->kd ? *body->kd : static_cast<double>(sample->kd);
    for (const auto& [name, value] : {std::pair{"kp", kp}, std::pair{"ki", ki}, std::pair{"kd", kd}}) {
        if (!std::isfinite(value) || value < 0.0) {
            return answers::json(
                400, json{{"applied", false}, {"reason", std::string(name) + " must be a finite, non-negative number"}});
        }
    }
    const brovand_thermal::PidGains gains{static_cast<float>(std::min(kp, MAX_GAIN)),
                                          static_cast<float>(std::min(ki, MAX_GAIN)),
                                          static_cast<float>(std::min(kd, MAX_GAIN))};
    if (auto sent = state->thermal_command_tx->try_send(gains); !sent) {
        return answers::json(503, json{{"applied", false},
                                          {"reason", "thermal command channel unavailable: " +
                                                         std::string(sent.error().message())}});
    }
    return answers::json(200, json{{"applied", true},
                                      {"clamped_range", {0.0, MAX_GAIN}},
                                      {"kd", finite_or_null(gains.kd)},
                                      {"ki", finite_or_null(gains.ki)},
                                      {"kp", finite_or_null(gains.kp)},
                                      {"note",
                                       "Applied on the next thermal tick. setpoint is governed by the thermal "
                                       "profile/target, not this endpoint. Thermal safety caps/thresholds are "
                                       "independent of PID gains and remain enforced."}});
}

http::Response debug_pid_state(http::Request request, std::shared_ptr<AppState> state) {
    (void)request;
    if (auto refused = debug_mode_gate(*state, "/api/debug/pid-state")) return std::move(*refused);
    if (!state->pid_telemetry) {
        return answers::json(503,
                                json{{"available", false}, {"reason", "thermal PID telemetry not wired in this daemon path"}});
    }
    const std::optional<brovand_thermal::PidSample> s = current_sample(*state);
    if (!s) {
        return answers::json(
            503, json{{"available", false}, {"reason", "thermal controller has not produced a PID sample yet"}});
    }
    return answers::json(200, json{{"available", true},
                                      {"integral", finite_or_null(s->integral)},
                                      {"kd", finite_or_null(s->kd)},
                                      {"ki", finite_or_null(s->ki)},
                                      {"kp", finite_or_null(s->kp)},
                                      {"output", finite_or_null(s->output)},
                                      {"prev_error", finite_or_null(s->prev_error)},
                                      {"setpoint", finite_or_null(s->setpoint)},
                                      {"source", "brovand-thermal::ThermalController::pid_state (live)"}});
}

}  // namespace brovand_api::rest
