// What the daemon knows about the power supply and, where the board allows
// it, what the supply itself says. Only reads: the status and read-back
// commands are sent, never a voltage, an output switch or the watchdog.

#include <brovand_api/routes/diagnostics/reports.hpp>

#include <brovand_api/nullable_json.hpp>
#include <brovand_api/identity.hpp>
#include <brovand_api/state.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/platform/amlogic.hpp>
#include <brovand_hal/platform/zynq.hpp>
#include <brovand_hal/psu/apw.hpp>

#include "off_reactor.hpp"

#include <chrono>
#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

namespace brovand_api::rest {

namespace {

using nullable_json::optional_or_null;

using json = nlohmann::json;
namespace psu = brovand_hal::psu;

void no_telemetry(json& body, bool with_voltage_out) {
    body["voltage_in"] = nullptr;
    if (with_voltage_out) body["voltage_out"] = nullptr;
    body["current_a"] = nullptr;
    body["power_w"] = nullptr;
    body["temp_c"] = nullptr;
}

// The kernel I2C path without a supply that can be used.
json no_kernel_supply(std::string message) {
    json body = json::object();
    body["detected"] = false;
    body["transport"] = "kernel_i2c";
    no_telemetry(body, true);
    body["message"] = std::move(message);
    return body;
}

json kernel_i2c(const AppState& state, const HardwareInfo& info, const brovand_hal::HwEnv& env) {
    json body = json::object();
    // Serialises the probe with every other API user of the supply.
    const std::lock_guard lock(*state.psu_control_lock);
    auto opened = psu::Psu::open(env);
    if (!opened) return no_kernel_supply("Smart PSU kernel I2C path unavailable: " + opened.error().to_string());
    psu::Psu& supply = *opened;
    std::optional<std::string> version;
    if (auto v = supply.get_version()) version = std::move(*v);
    // A status reply too short to carry the word reads as unknown, never
    // as an output that is on.
    json output_enabled = nullptr;
    if (auto on = supply.read_status()) output_enabled = *on;
    json voltage_out = nullptr;
    if (auto v = supply.measure_voltage(); v && std::isfinite(*v)) voltage_out = static_cast<double>(*v);
    // The bus opens on any board; a supply is there only when it answered.
    if (!version && output_enabled.is_null() && voltage_out.is_null()) {
        json none = no_kernel_supply("No smart PSU answered on the kernel I2C path: the firmware, output-state and "
                                     "output-voltage reads all failed.");
        none["supports_output_gate"] = false;
        none["supports_voltage_set"] = false;
        none["supports_watchdog"] = false;
        return none;
    }

    const bool am2_s17 = info.control_board.size() >= 12 && info.control_board.starts_with("Zynq am2-s17");
    body["detected"] = true;
    body["model"] = version ? json(psu::canonical_psu_model(*version)) : json(nullptr);
    body["fw_version"] = optional_or_null(version);
    body["transport"] = "kernel_i2c";
    body["control_mode"] = "bitmain_apw_i2c";
    body["output_enabled"] = std::move(output_enabled);
    body["output_gate_enabled"] =
        am2_s17 ? json(brovand_hal::platform::zynq::ZynqPlatform::psu_output_gate_enabled(state.root)) : json(nullptr);
    body["voltage_range"] = version ? optional_or_null(psu::psu_voltage_range_label(*version)) : json(nullptr);
    no_telemetry(body, false);
    body["voltage_out"] = std::move(voltage_out);
    body["supports_output_gate"] = am2_s17;
    body["supports_voltage_set"] = true;
    body["supports_watchdog"] = true;
    body["message"] = am2_s17 ? "Smart APW runtime control is available on the Bitmain I2C path, and this Zynq board "
                                "also exposes a GPIO PSU output gate. Current, power, and temperature telemetry are not "
                                "yet exposed."
                              : "Smart APW runtime control is available on the Bitmain I2C path. This implementation "
                                "currently reads firmware, output state, and output voltage only; current, power, and "
                                "temperature telemetry are not exposed.";
    return body;
}

// Requests that come within this of the last probe's end take its answer:
// however many clients poll, the API holds the supply's bus lock for one
// probe in every stretch of this length at most.
constexpr std::chrono::seconds PROBE_ANSWER_REUSE{2};

// None when other requests kept the supply for longer than a turn's wait.
std::optional<json> shared_kernel_i2c(const AppState& state, const HardwareInfo& info) {
    const brovand_hal::HwEnv env = state.hw_env ? *state.hw_env : brovand_hal::host_env(state.root);
    PsuApiSlot& slot = *state.psu_api_slot;
    const std::unique_lock turn = slot.take_turn(*env.clock);
    if (!turn) return std::nullopt;
    if (slot.probe_ended_at && env.clock->now() - *slot.probe_ended_at < PROBE_ANSWER_REUSE) {
        return json::parse(slot.probe_answer);
    }
    json answer = kernel_i2c(state, info, env);
    slot.probe_ended_at = env.clock->now();
    slot.probe_answer = answer.dump();
    return answer;
}

std::optional<json> psu_probe(const AppState& state) {
    const HardwareInfo info = current_hardware_info(state);
    if (info.psu_override_active) {
        json body = json::object();
        body["detected"] = false;
        body["model"] = optional_or_null(info.psu_model);
        body["transport"] = "override";
        body["control_mode"] = "fixed_voltage_override";
        no_telemetry(body, true);
        body["supports_output_gate"] = false;
        body["supports_voltage_set"] = false;
        body["supports_watchdog"] = false;
        body["message"] =
            "PSU override is active. BROVA_OS is treating this as a fixed-voltage PSU with no smart telemetry path.";
        return body;
    }
    if (info.control_board.size() >= 3 && info.control_board.starts_with("AML")) {
        json body = json::object();
        body["detected"] = true;
        body["model"] = optional_or_null(info.psu_model);
        body["fw_version"] = optional_or_null(info.psu_fw_version);
        body["transport"] = "gpio";
        body["control_mode"] = "gpio_enable";
        body["output_enabled"] = brovand_hal::platform::amlogic::psu_gpio_reads_high(state.root);
        body["voltage_range"] = optional_or_null(info.psu_voltage_range);
        no_telemetry(body, true);
        body["supports_output_gate"] = true;
        body["supports_voltage_set"] = false;
        body["supports_watchdog"] = false;
        body["message"] = "GPIO PSU control is available on this Amlogic platform. Live PSU voltage/current/power "
                          "telemetry is not exposed here, and APW voltage programming is not wired for the GPIO-only "
                          "path.";
        return body;
    }
    return shared_kernel_i2c(state, info);
}

}  // namespace

brovand_common::runtime::Task<http::Response> troubleshoot_psu(http::Request /*request*/,
                                                               std::shared_ptr<AppState> state) {
    // The supply's replies come after fixed waits of the driver: never on
    // the reactor.
    return diag::off_reactor([state = std::move(state)] {
        const std::optional<json> answer = psu_probe(*state);
        return answer ? diag::json_answer(200, *answer) : diag::error_answer(503, PsuApiSlot::BUSY);
    });
}

}  // namespace brovand_api::rest
