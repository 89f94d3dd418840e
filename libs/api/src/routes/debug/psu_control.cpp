// POST /api/debug/psu/control: the supply's watchdog and output voltage over
// its own I2C protocol, and its output on or off through the board's GPIO.
#include "debug_gate.hpp"
#include "routes/home/handlers.hpp"
#include "routes/setup/answers.hpp"

#include <brovand_api/http/readers.hpp>
#include <brovand_api/nullable_json.hpp>
#include <brovand_api/routes/debug/psu_control.hpp>
#include <brovand_api/routes/history/audit_log.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/decode.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/platform/amlogic.hpp>
#include <brovand_hal/platform/zynq.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <mutex>

namespace brovand_api::rest {

namespace decode = brovand_common::decode;

const decode::RecordSpec<PsuControlRequest>& decode_spec(std::type_identity<PsuControlRequest>) {
    using R = PsuControlRequest;
    static const decode::RecordSpec<R> spec = decode::record<R>(
        "PsuControlRequest", decode::UnknownKeys::Skip,
        {decode::field<&R::action>("action", decode::Need::Required), decode::field<&R::voltage_v>("voltage_v"),
         decode::field<&R::confirm>("confirm")});
    return spec;
}

namespace {

using nullable_json::optional_or_null;

using nlohmann::json;
using namespace std::chrono_literals;
namespace psu = brovand_hal::psu;

json finite_f32(const brovand_hal::HalResult<float>& v) {
    if (!v || !std::isfinite(*v)) return nullptr;
    return static_cast<double>(*v);
}

json status_of(const brovand_hal::HalResult<bool>& v) { return v ? json(*v) : json(nullptr); }

http::Response error_answer(std::uint16_t status, std::optional<std::string_view> action, std::string message) {
    json o{{"message", std::move(message)}, {"status", "error"}};
    if (action) o["action"] = std::string(*action);
    return answers::json(status, o);
}

brovand_hal::HwEnv env_of(const AppState& state) {
    return state.hw_env ? *state.hw_env : brovand_hal::host_env(state.root);
}

http::Response output_path(const AppState& state, const std::string& action, const std::string& control_board) {
    const bool enable = action == "enable_output";
    const brovand_hal::HwEnv env = env_of(state);
    if (control_board.starts_with("AML")) {
        namespace aml = brovand_hal::platform::amlogic;
        auto done = enable ? aml::AmlogicPlatform::psu_enable(env) : aml::AmlogicPlatform::psu_disable(env);
        if (!done) return error_answer(502, action, done.error().to_string());
        return answers::json(200, json{{"action", action},
                                       {"control_mode", "gpio_enable"},
                                       {"message", enable ? "GPIO PSU output enabled" : "GPIO PSU output disabled"},
                                       {"output_enabled", aml::psu_gpio_reads_high(env.root)},
                                       {"status", "ok"}});
    }
    if (control_board.starts_with("Zynq am2-s17")) {
        using brovand_hal::platform::zynq::ZynqPlatform;
        auto done = enable ? ZynqPlatform::enable_psu_output_gate(env.root, *env.clock)
                           : ZynqPlatform::disable_psu_output_gate(env.root, *env.clock);
        if (!done) return error_answer(502, action, done.error().to_string());
        std::unique_lock lock(*state.psu_control_lock);
        json output_enabled = nullptr;
        json voltage_out = nullptr;
        if (auto opened = psu::Psu::open(env)) {
            env.clock->sleep(500ms);
            output_enabled = status_of(opened->read_status());
            voltage_out = finite_f32(opened->measure_voltage());
        }
        return answers::json(
            200, json{{"action", action},
                      {"control_mode", "gpio_enable + bitmain_apw_i2c"},
                      {"message", enable ? "Zynq PSU output gate enabled" : "Zynq PSU output gate disabled"},
                      {"output_enabled", output_enabled},
                      {"output_gate_enabled", ZynqPlatform::psu_output_gate_enabled(env.root)},
                      {"status", "ok"},
                      {"voltage_out", voltage_out}});
    }
    return answers::json(501, json{{"action", action},
                                   {"message",
                                    "Direct PSU output gating is not wired on this platform. Smart APW control "
                                    "currently supports watchdog and voltage programming only."},
                                   {"status", "not_implemented"}});
}

http::Response smart_path(const AppState& state, const PsuControlRequest& req) {
    const std::lock_guard lock(*state.psu_control_lock);
    const brovand_hal::HwEnv env = env_of(state);
    auto opened = psu::Psu::open(env);
    if (!opened) {
        return error_answer(503, std::nullopt, "Smart PSU kernel I2C path unavailable: " + opened.error().to_string());
    }
    psu::Psu& supply = *opened;
    std::optional<std::string> version;
    if (auto v = supply.get_version()) version = std::move(*v);
    std::optional<std::string> model;
    if (version) model = psu::canonical_psu_model(*version);
    const std::string& action = req.action;

    if (action == "set_voltage") {
        const double target = req.voltage_v.value_or(0.0);
        if (req.voltage_v && !std::isfinite(*req.voltage_v)) {
            return error_answer(400, std::nullopt, "voltage_v must be a finite number");
        }
        if (version) {
            if (auto range = psu::psu_voltage_range(*version); range && (target < range->min_v || target > range->max_v)) {
                return answers::json(
                    400, json{{"message", fmt::format("Target voltage {:.2f}V is outside this PSU's supported range "
                                                      "({:.2f}V - {:.2f}V)",
                                                      target, range->min_v, range->max_v)},
                              {"model", optional_or_null(model)},
                              {"status", "error"}});
            }
        }
        (void)supply.disable_watchdog();
        const brovand_hal::HalResult<void> programmed = supply.set_voltage(target);
        auto reply = psu_set_voltage_reply(programmed, supply, *env.clock, action, model, version, target);
        if (!reply) {
            // A failed write must not leave the supply without its watchdog.
            // The supply may still hold the refused frame's first bytes and
            // take the next frame as their tail, dropping both; the second
            // re-arm then lands whole (arming an armed watchdog only feeds it).
            (void)supply.enable_watchdog();
            (void)supply.enable_watchdog();
            return error_answer(502, action, reply.error().to_string());
        }
        return answers::json(200, *reply);
    }

    brovand_hal::HalResult<void> done;
    std::string_view message;
    if (action == "enable_watchdog") {
        done = supply.enable_watchdog();
        message = "Smart PSU watchdog enabled";
    } else if (action == "disable_watchdog") {
        done = supply.disable_watchdog();
        message = "Smart PSU watchdog disabled";
    } else if (action == "feed_watchdog") {
        done = supply.transact(0x81, 1);
        message = "Smart PSU watchdog fed";
    } else {
        return error_answer(400, std::nullopt,
                            "Unsupported PSU action. Use enable_watchdog, disable_watchdog, feed_watchdog, set_voltage, "
                            "enable_output, or disable_output.");
    }
    if (!done) return error_answer(502, action, done.error().to_string());
    const json output_enabled = status_of(supply.read_status());
    const json voltage_out = finite_f32(supply.measure_voltage());
    return answers::json(200, json{{"action", action},
                                   {"fw_version", optional_or_null(version)},
                                   {"message", message},
                                   {"model", optional_or_null(model)},
                                   {"output_enabled", output_enabled},
                                   {"status", "ok"},
                                   {"voltage_out", voltage_out}});
}

}  // namespace

std::expected<json, brovand_hal::HalError> psu_set_voltage_reply(const brovand_hal::HalResult<void>& programmed,
                                                                  psu::Psu& supply, brovand_hal::HwClock& clock,
                                                                  const std::string& action,
                                                                  const std::optional<std::string>& model,
                                                                  const std::optional<std::string>& fw_version,
                                                                  double target) {
    if (!programmed) return std::unexpected(programmed.error());
    clock.sleep(2s);
    const json measured = finite_f32(supply.measure_voltage());
    // A status reply too short to carry the flag is a failed read (null).
    const json output_enabled = status_of(supply.read_status());
    (void)supply.enable_watchdog();
    return json{{"action", action},
                {"fw_version", optional_or_null(fw_version)},
                {"measured_voltage_v", measured},
                {"message", "Smart PSU voltage updated and watchdog re-armed"},
                {"model", optional_or_null(model)},
                {"output_enabled", output_enabled},
                {"status", "ok"},
                {"target_voltage_v", target}};
}

Task<http::Response> debug_psu_control(http::Request request, std::shared_ptr<AppState> state) {
    auto body = http::read_json<PsuControlRequest>(request);
    if (!body) co_return std::move(body.error());
    const json echo{{"action", body->action}, {"voltage_v", optional_or_null(body->voltage_v)},
                    {"confirm", optional_or_null(body->confirm)}};
    if (auto refused = debug_write_gate(*state, Capability::PowerControl, "/api/debug/psu/control", echo)) {
        co_return std::move(*refused);
    }
    std::string control_board;
    if (state->hardware_info) {
        if (auto info = state->hardware_info->get()) control_board = info->control_board;
    }
    Task<void> audit = routes::audit_log::record_audit_event(
        state, "rest_dashboard",
        brovand_api_types::audit_log::Free{"psu", "PSU control requested: action=" + body->action});
    co_await std::move(audit);
    // The supply's waits (500 ms, 2 s) and its I2C traffic block: off the
    // reactor, the PSU lock taken inside the job.
    auto job = [state, req = *body, control_board] {
        // One API request at a time talks to the supply (a probe, or another
        // control): queued ones would each hold the supply's lock in turn
        // and keep its watchdog feed waiting.
        const std::unique_lock turn = state->psu_api_slot->take_turn(*env_of(*state).clock);
        if (!turn) return error_answer(503, req.action, std::string(PsuApiSlot::BUSY));
        // What the last probe saw may be what this control changes.
        state->psu_api_slot->probe_ended_at.reset();
        if (req.action == "enable_output" || req.action == "disable_output") {
            return output_path(*state, req.action, control_board);
        }
        return smart_path(*state, req);
    };
    auto answer = co_await brovand_common::runtime::run_blocking(std::move(job));
    if (!answer) co_return answers::join_failure(answer.error());
    co_return std::move(*answer);
}

}  // namespace brovand_api::rest
