/*
 * Serves the off-grid power settings: reading, validating and saving them, probing a voltage
 * sensor, listing battery presets and reporting the controller's status. OffGridConfigPayload is
 * the shared currency: it is decoded from a request or from the [power] section of the
 * configuration file, and offgrid_config_json turns it into both the answer and the table that is
 * saved. A save passes capability checks and validation before the file is written, and takes
 * effect after a restart. Status therefore prefers the running controller's report and falls back
 * to the saved file.
 */
#include <brovand_api/routes/energy/offgrid.hpp>

#include "routes/setup/answers.hpp"

#include <brovand_api/auth/onboarding.hpp>
#include <brovand_api/capability.hpp>
#include <brovand_api/capability_gate.hpp>
#include <brovand_api/http/readers.hpp>
#include <brovand_api/config/config_document.hpp>
#include <brovand_api/nullable_json.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/adc.hpp>
#include <brovand_hal/adc_config_decode.hpp>
#include <brovand_hal/hw_env.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <mutex>

namespace brovand_api::rest {

namespace decode = brovand_common::decode;
namespace adc = brovand_hal::adc;

// The type_identity argument exists only to select this overload by type. The spec is a
// function-local static, built once on first use, so the returned reference stays valid. Unknown
// keys are set to be skipped: the view from offgrid_config_json carries ready, restart_required
// and readiness_message, which are not fields here.
const decode::RecordSpec<OffGridConfigPayload>& decode_spec(std::type_identity<OffGridConfigPayload>) {
    using P = OffGridConfigPayload;
    using decode::field;
    static const decode::RecordSpec<P> spec = decode::record<P>(
        "OffGridConfigPayload", decode::UnknownKeys::Skip,
        {field<&P::source_profile>("source_profile"), field<&P::enabled>("enabled"),
         field<&P::battery_preset>("battery_preset"), field<&P::adc>("adc"),
         field<&P::freq_step_mhz>("freq_step_mhz"), field<&P::min_frequency_mhz>("min_frequency_mhz"),
         field<&P::loop_interval_ms>("loop_interval_ms"), field<&P::custom_critical_v>("custom_critical_v"),
         field<&P::custom_low_v>("custom_low_v"), field<&P::custom_high_v>("custom_high_v"),
         field<&P::custom_full_v>("custom_full_v"), field<&P::custom_recovery_v>("custom_recovery_v")});
    return spec;
}

namespace {

using nullable_json::finite_or_null;

namespace blog = brovand_common::log;
using brovand_common::runtime::Task;
using brovand_common::text::display_f32;
using nlohmann::json;

constexpr std::string_view ROUTE = "/api/offgrid/config";
constexpr std::string_view SAVED =
    "Off-grid configuration saved. Restart brovand to activate the new power workflow.";

// Type name and label of each sensor variant, in variant order.
constexpr std::array<std::string_view, 3> SENSOR_LABELS = {"INA226", "Sysfs ADC", "Simulated"};

// The variant's index selects the tag, so TAG_NAMES must follow the order of the variant's
// alternatives; sensor_label relies on the same order in SENSOR_LABELS.
std::string_view type_name(const std::optional<adc::AdcBackendConfig>& a) {
    return a ? adc::AdcBackendConfig::TAG_NAMES[a->backend.index()] : std::string_view("unconfigured");
}
std::string_view sensor_label(const std::optional<adc::AdcBackendConfig>& a) {
    return a ? SENSOR_LABELS[a->backend.index()] : std::string_view("Unconfigured");
}
// False when no sensor is chosen, so callers need not test for that first.
bool is_simulated(const std::optional<adc::AdcBackendConfig>& a) {
    return a && std::holds_alternative<adc::AdcBackendConfig::Simulated>(a->backend);
}

// Writes the variant's tag and then the fields of the alternative in use. save_offgrid stores this
// object in the file and read_offgrid_config decodes it from there, so the keys have to match the
// ones the decoder expects.
json adc_backend_json(const adc::AdcBackendConfig& config) {
    json o = json::object();
    o[adc::AdcBackendConfig::TAG_KEY] = type_name(config);
    if (const auto* i = std::get_if<adc::AdcBackendConfig::Ina226>(&config.backend)) {
        o["i2c_bus"] = i->i2c_bus;
        o["i2c_addr"] = i->i2c_addr;
        o["shunt_mohm"] = i->shunt_mohm;
        o["voltage_divider"] = finite_or_null(i->voltage_divider);
    } else if (const auto* s = std::get_if<adc::AdcBackendConfig::Sysfs>(&config.backend)) {
        o["voltage_path"] = s->voltage_path;
        o["vref"] = finite_or_null(s->vref);
        o["bits"] = s->bits;
        o["voltage_divider"] = finite_or_null(s->voltage_divider);
    } else if (const auto* m = std::get_if<adc::AdcBackendConfig::Simulated>(&config.backend)) {
        o["voltage_v"] = finite_or_null(m->voltage_v);
        o["current_a"] = finite_or_null(m->current_a);
    }
    return o;
}

// The message is a view and must point at text that outlives the struct; readiness_of returns
// string literals.
struct Readiness {
    bool ready = false;
    std::string_view message;
};

// Judges the settings alone and touches no sensor, so ready means completely configured, not
// measured. The first matching case wins: a simulated sensor is reported even with the controller
// disabled, and a missing sensor is mentioned only once it is enabled.
Readiness readiness_of(const OffGridConfigPayload& p) {
    if (is_simulated(p.adc)) {
        return {false,
                "Simulated ADC is lab-only and cannot arm off-grid protection. Use Test ADC Path for lab probes, then "
                "select INA226 or Sysfs ADC before saving commissioning config."};
    }
    if (!p.enabled) {
        return {false,
                "Off-grid controller is disabled. Save a configuration, then restart brovand when you are ready to "
                "commission direct-DC or solar-battery mining."};
    }
    if (!p.adc) {
        return {false,
                "Select an ADC backend before enabling off-grid protection. BROVA_OS now refuses to silently fake a "
                "healthy battery voltage."};
    }
    // The sensor is known to be present here and not simulated, which leaves INA226 or Sysfs; the
    // final return is the Sysfs case.
    if (std::holds_alternative<adc::AdcBackendConfig::Ina226>(p.adc->backend)) {
        return {true,
                "Configured for measured DC-bus telemetry via INA226. Restart brovand to arm live voltage protection "
                "and battery-aware curtailment."};
    }
    return {true,
            "Configured for Sysfs ADC voltage monitoring. Restart brovand to arm direct-DC protection on the selected "
            "ADC path."};
}

// Layers the custom voltages over the chosen battery preset. Validation and the pending status
// both call this, so the limits that are checked are the ones that are shown.
brovand_thermal::BatteryThresholds effective_thresholds(const OffGridConfigPayload& p) {
    brovand_thermal::ThresholdOverrides o;
    o.critical_v = p.custom_critical_v;
    o.low_v = p.custom_low_v;
    o.high_v = p.custom_high_v;
    o.full_v = p.custom_full_v;
    o.recovery_v = p.custom_recovery_v;
    return brovand_thermal::resolve_thresholds(p.battery_preset, o);
}

// ---- reading the file ----------------------------------------------------------

std::optional<std::uint64_t> integer_of(const TomlValue* v) {
    // Refuses negative numbers before the cast, because -1 would otherwise turn into the largest
    // 64-bit value. The caller then keeps its default.
    if (v == nullptr || !is_integer(*v) || v->integer < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v->integer);
}

std::optional<float> float_of(const TomlValue* v) {
    if (v == nullptr) return std::nullopt;
    if (v->kind == TomlKind::Float) return static_cast<float>(v->number);
    // TOML tells 44 from 44.0, and a hand-edited file may hold either, so a whole number is
    // accepted as a voltage too.
    if (is_integer(*v)) return static_cast<float>(v->integer);
    return std::nullopt;
}

// ---- routes ---------------------------------------------------------------------

http::Response get_offgrid_config(http::Request /*request*/, std::shared_ptr<AppState> state) {
    return answers::json(200, offgrid_config_json(read_offgrid_config(state->root)));
}

// Writes [power] source_profile and [power.offgrid] under the file lock.
std::expected<void, std::string> save_offgrid(const brovand_common::fs::Root& root, const OffGridConfigPayload& p) {
    return update_config_section(root, "power", [&p](TomlValue& power) -> std::expected<void, std::string> {
        table_set(power, "source_profile", toml_string(p.source_profile));
        // The view's members but the source profile and the verdict; the null
        // ones are left out of the file.
        json table = offgrid_config_json(p);
        // The source profile is stored one level up, in [power], and the other three are worked
        // out from the settings whenever the view is built, so storing them would leave stale
        // copies. A member added to the view ends up in the file unless it is listed here.
        for (const char* key : {"source_profile", "ready", "restart_required", "readiness_message"}) table.erase(key);
        std::expected<TomlValue, std::string> converted = offgrid_toml_value(table);
        // Returning the error from the callback passes it on to post_offgrid_config, which answers
        // 500.
        if (!converted) return std::unexpected("Failed to serialize off-grid config: " + converted.error());
        table_set(power, "offgrid", std::move(*converted));
        return {};
    });
}

// Carries the saved power choice over into the onboarding record. It does nothing when
// authentication is not set up, and a failed write is only logged, since the configuration itself
// is already saved and the request should still succeed.
void refresh_onboarding(AppState& state, const OffGridConfigPayload& p) {
    if (!state.auth) return;
    auth::AuthRuntime& rt = *state.auth;
    const std::string now = auth::onboarding_timestamp(rt);
    auto change = [&p, &now](auth::OnboardingState& record) {
        // With an empty profile the record's power source and circuit step stay as they were; the
        // timestamps are still updated.
        if (p.source_profile == "solar_battery" || p.source_profile == "direct_dc") {
            record.power_source = p.source_profile;
            // Can also go back to false: saving with the controller disabled clears the step.
            record.steps.circuit_configured = p.enabled && p.adc.has_value();
        }
        // The creation time is filled in once and then kept, and completed_at below follows the
        // same pattern, so later saves do not move either of them.
        if (record.created_at.empty()) record.created_at = now;
        record.updated_at = now;
        if (record.steps.complete && !record.completed_at) record.completed_at = record.updated_at;
        // Comes last, after the steps and times it may depend on have been changed.
        record.refresh_phase();
    };
    fs_util::IoStatus saved = auth::update_onboarding_state(rt, change);
    if (!saved) {
        BROVAND_WARN(answers::TARGET, "Failed to update onboarding state after off-grid save",
                     blog::text("error", "Failed to save onboarding state: " + saved.error().message));
    }
}

// The order matters: the body is decoded, both capabilities are checked, then the values, and only
// then is anything written. Onboarding is updated after a successful save, so it does not record
// settings that never reached the file.
http::Response post_offgrid_config(http::Request request, std::shared_ptr<AppState> state) {
    auto body = http::read_json<OffGridConfigPayload>(request);
    // The failed read carries a finished response, which is returned as it is; the capability
    // refusals below work the same way.
    if (!body) return std::move(body.error());
    if (auto refusal = require_capability(*state, Capability::ConfigRw, ROUTE)) return std::move(*refusal);
    if (auto refusal = require_capability(*state, Capability::PowerControl, ROUTE)) return std::move(*refusal);
    if (auto problem = validate_offgrid_payload(*body)) return answers::status_error(400, *problem);
    // The presets list's id of a lead-acid bank is stored as the name the
    // configuration reader knows, so the next start applies that bank's
    // thresholds.
    body->battery_preset = std::string(brovand_thermal::canonical_battery_preset(body->battery_preset));
    std::expected<void, std::string> saved = save_offgrid(state->root, *body);
    if (!saved) return answers::status_error(500, saved.error());
    refresh_onboarding(*state, *body);
    json answer;
    // Built from the payload in memory, so the client sees the canonical preset name that was
    // stored, which can be spelled differently from the one it sent.
    answer["config"] = offgrid_config_json(*body);
    answer["message"] = SAVED;
    answer["status"] = "ok";
    return answers::json(200, answer);
}

// Starts from the failure case, with ok and plausible false. probe_sensor overwrites both after a
// reading, so an early return cannot report success by accident.
json probe_answer(std::string_view backend, std::string_view source, bool has_current, std::string message) {
    json o;
    o["backend"] = backend;
    o["hasCurrent"] = has_current;
    o["message"] = std::move(message);
    o["ok"] = false;
    o["plausible"] = false;
    o["sensorSource"] = source;
    return o;
}

// Spells out NaN and the infinities itself, so fixed_f32 receives finite numbers only. The
// implausible-reading message needs this, as it prints the very values that failed the check.
std::string fixed(float v, unsigned decimals) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return brovand_common::text::fixed_f32(v, decimals);
}

// Opens the requested sensor, reads it once and closes it.
json probe_sensor(const brovand_hal::HwEnv& env, const adc::AdcBackendConfig& config) {
    // The naming helpers take an optional, so the configuration is wrapped once here.
    const std::optional<adc::AdcBackendConfig> requested = config;
    const std::string_view backend = type_name(requested);
    auto opened = adc::open_adc_backend(env, config);
    if (!opened) {
        // With no open sensor to ask for its name, the label comes from the configuration; later
        // answers use the name the sensor itself gives.
        return probe_answer(backend, sensor_label(requested), false,
                            fmt::format("ADC probe setup failed: {}", opened.error()));
    }
    adc::AdcBackend& sensor = **opened;
    const std::string source(sensor.name());
    const bool has_current = sensor.has_current();
    auto reading = sensor.read();
    if (!reading) {
        return probe_answer(backend, source, has_current, fmt::format("ADC probe read failed: {}", reading.error()));
    }
    const float v = reading->volts;
    const float a = reading->amps;
    const float w = reading->watts;
    // The limits are strict: 52.1 V passes, while 0 V and 500 V do not. Current and power must be
    // finite even for a voltage-only sensor.
    const bool plausible = std::isfinite(v) && v > 0.0F && v < 500.0F && std::isfinite(a) && std::isfinite(w);
    std::string message;
    // Tested before plausibility, so a simulated sensor gets the lab-only warning whatever it
    // returns; the plausible field still shows the result of the check.
    if (is_simulated(requested)) {
        message = "Simulated ADC path responded. This confirms lab wiring and UI flow only; do not treat it as field "
                  "protection.";
    } else if (plausible) {
        message = "ADC probe succeeded: " + fixed(v, 2) + " V" +
                  (has_current ? ", " + fixed(a, 2) + " A / " + fixed(w, 0) + " W" : std::string(", voltage-only backend")) +
                  ".";
    } else {
        message = "ADC probe returned implausible values (" + fixed(v, 2) + " V, " + fixed(a, 2) + " A, " +
                  fixed(w, 0) + " W). Verify divider, path, and live wiring before trusting this backend.";
    }
    json o = probe_answer(backend, source, has_current, std::move(message));
    // Says that the read worked, not that the value makes sense, so an answer can have ok true and
    // plausible false.
    o["ok"] = true;
    o["plausible"] = plausible;
    o["voltageV"] = finite_or_null(v);
    o["currentA"] = finite_or_null(a);
    o["powerW"] = finite_or_null(w);
    return o;
}

// Tries the sensor in the request without saving anything and without validate_offgrid_payload,
// which is why a simulated or not yet enabled setup can be tested here though it cannot be saved
// for protection.
Task<http::Response> post_offgrid_test(http::Request request, std::shared_ptr<AppState> state) {
    auto body = http::read_json<OffGridConfigPayload>(request);
    if (!body) co_return std::move(body.error());
    // A missing sensor is answered with 200 and ok false, in the same shape as a failed probe, so
    // the client handles both alike.
    if (!body->adc) {
        co_return answers::json(200, probe_answer("unconfigured", "Unconfigured", false,
                                                  "Select an ADC backend before testing the Off-Grid sensor path."));
    }
    // A hardware environment held in the state takes precedence; otherwise one is built for the
    // state's file root.
    const brovand_hal::HwEnv env = state->hw_env ? *state->hw_env : brovand_hal::host_env(state->root);
    // Opening an I2C bus or reading a sysfs file blocks: off the reactor.
    auto job = [env, config = *body->adc] { return probe_sensor(env, config); };
    auto done = co_await brovand_common::runtime::run_blocking(std::move(job));
    // Covers a job that did not finish. A sensor that fails to open or read comes back as a normal
    // result with ok false.
    if (!done) co_return answers::join_failure(done.error());
    co_return answers::json(200, *done);
}

// Carries two spellings of a preset: name is used to look up the thresholds and id is what clients
// receive. They differ for lead-acid, such as "lead_acid_48v" and "leadacid_48v".
struct PresetRow {
    std::string_view name;
    std::string_view id;
    std::string_view label;
};

constexpr std::array<PresetRow, 6> PRESET_LIST{{
    {"lifepo4_48v", "lifepo4_48v", "LiFePO4 48V (16S)"},
    {"lifepo4_24v", "lifepo4_24v", "LiFePO4 24V (8S)"},
    {"lifepo4_12v", "lifepo4_12v", "LiFePO4 12V (4S)"},
    {"lead_acid_48v", "leadacid_48v", "Lead Acid 48V"},
    {"lead_acid_24v", "leadacid_24v", "Lead Acid 24V"},
    {"lead_acid_12v", "leadacid_12v", "Lead Acid 12V"},
}};

http::Response get_offgrid_presets(http::Request /*request*/, std::shared_ptr<AppState> /*state*/) {
    json presets = json::array();
    for (const PresetRow& row : PRESET_LIST) {
        // Looks up by name, not by id, and applies no overrides, so the list shows the presets'
        // own voltages whatever is saved.
        const brovand_thermal::BatteryThresholds t = offgrid_preset_thresholds(row.name);
        json o;
        o["critical_v"] = finite_or_null(t.critical_v);
        o["full_v"] = finite_or_null(t.full_v);
        o["high_v"] = finite_or_null(t.high_v);
        o["id"] = row.id;
        o["label"] = row.label;
        o["low_v"] = finite_or_null(t.low_v);
        // The answer calls the nominal voltage normal_v; clients read that key, so the difference
        // in spelling has to stay.
        o["normal_v"] = finite_or_null(t.nominal_v);
        o["recovery_v"] = finite_or_null(t.recovery_v);
        presets.push_back(std::move(o));
    }
    return answers::json(200, json{{"presets", std::move(presets)}});
}

// Used for the live status and for the pending one, so both have the same keys and a client needs
// no separate handling.
json status_json(const brovand_thermal::OffGridStatus& s) {
    json o;
    o["enabled"] = s.enabled;
    o["zone"] = s.zone;
    o["state"] = s.state;
    o["bus_voltage_v"] = finite_or_null(s.bus_voltage_v);
    o["current_a"] = finite_or_null(s.current_a);
    o["power_w"] = finite_or_null(s.power_w);
    o["battery_soc_pct"] = finite_or_null(s.battery_soc_pct);
    o["target_freq_mhz"] = s.target_freq_mhz;
    o["freq_pct"] = finite_or_null(s.freq_pct);
    o["voltage_rate_vps"] = finite_or_null(s.voltage_rate_vps);
    o["uptime_battery_s"] = s.uptime_battery_s;
    o["energy_consumed_wh"] = finite_or_null(s.energy_consumed_wh);
    o["critical_v"] = finite_or_null(s.critical_v);
    o["low_v"] = finite_or_null(s.low_v);
    o["high_v"] = finite_or_null(s.high_v);
    o["full_v"] = finite_or_null(s.full_v);
    o["sensor_source"] = s.sensor_source;
    o["has_current"] = s.has_current;
    o["sensor_ok"] = s.sensor_ok;
    o["message"] = s.message;
    return o;
}

// Tries three sources in turn: the running controller's status, a short two-key answer when the
// saved file has off-grid disabled, and a made-up pending status when it is enabled but no
// controller has reported.
http::Response get_offgrid_status(http::Request /*request*/, std::shared_ptr<AppState> state) {
    if (state->offgrid_status) {
        // Copies the status out, so the borrow ends with this statement and is not held while the
        // answer is built. An empty value means nothing has been reported yet, and the saved file
        // is used instead.
        const std::optional<brovand_thermal::OffGridStatus> live = *state->offgrid_status->borrow();
        if (live) return answers::json(200, status_json(*live));
    }
    const OffGridConfigPayload p = read_offgrid_config(state->root);
    if (!p.enabled) {
        return answers::json(
            200, json{{"enabled", false},
                      {"message", "Off-grid mode is not enabled. Configure it in Energy Tools or via /api/offgrid/config."}});
    }
    const brovand_thermal::BatteryThresholds t = effective_thresholds(p);
    // Fields not set below keep their defaults, because no measurement exists before the restart.
    brovand_thermal::OffGridStatus s;
    s.enabled = true;
    s.zone = "pending_restart";
    s.state = "PendingRestart";
    s.target_freq_mhz = p.min_frequency_mhz;
    s.critical_v = t.critical_v;
    s.low_v = t.low_v;
    s.high_v = t.high_v;
    s.full_v = t.full_v;
    s.sensor_source = std::string(sensor_label(p.adc));
    // Sysfs measures voltage only, so it has no current. With no sensor chosen the first operand
    // already makes this false.
    s.has_current = p.adc && !std::holds_alternative<adc::AdcBackendConfig::Sysfs>(p.adc->backend);
    s.sensor_ok = false;
    s.message = "Off-grid config is saved but not active in the running daemon yet. Restart brovand to arm the "
                "controller.";
    return answers::json(200, status_json(s));
}

}  // namespace

// Never fails: an unreadable document is treated as an empty table, and a value that is missing,
// of the wrong type or out of range leaves that one field at its default. One bad entry therefore
// does not discard the others.
OffGridConfigPayload read_offgrid_config(const brovand_common::fs::Root& root) {
    std::expected<TomlValue, std::string> loaded = load_config_document(root);
    const TomlValue document = loaded ? std::move(*loaded) : toml_table();
    OffGridConfigPayload p;
    const TomlValue* power = table_get(document, "power");
    if (power == nullptr || !is_table(*power)) return p;
    // An empty profile in the file is ignored in favour of the payload's default.
    if (const TomlValue* sp = table_get(*power, "source_profile"); sp != nullptr && is_string(*sp) && !sp->text.empty()) {
        p.source_profile = sp->text;
    }
    const TomlValue* og = table_get(*power, "offgrid");
    if (og == nullptr || !is_table(*og)) return p;
    auto item = [og](std::string_view key) { return table_get(*og, key); };
    if (const TomlValue* v = item("enabled"); v != nullptr && v->kind == TomlKind::Bool) p.enabled = v->boolean;
    if (const TomlValue* v = item("battery_preset"); v != nullptr && is_string(*v)) p.battery_preset = v->text;
    // The limit is checked before narrowing to 16 bits: 70000 would wrap to 4464, so it is dropped
    // and the default kept.
    if (auto v = integer_of(item("freq_step_mhz")); v && *v <= 65535) p.freq_step_mhz = static_cast<std::uint16_t>(*v);
    if (auto v = integer_of(item("min_frequency_mhz")); v && *v <= 65535) {
        p.min_frequency_mhz = static_cast<std::uint16_t>(*v);
    }
    if (auto v = integer_of(item("loop_interval_ms"))) p.loop_interval_ms = *v;
    // Assigned without a test, unlike the fields above, because an absent override is meaningful:
    // it leaves the preset's voltage in force.
    p.custom_critical_v = float_of(item("custom_critical_v"));
    p.custom_low_v = float_of(item("custom_low_v"));
    p.custom_high_v = float_of(item("custom_high_v"));
    p.custom_full_v = float_of(item("custom_full_v"));
    p.custom_recovery_v = float_of(item("custom_recovery_v"));
    if (const TomlValue* a = item("adc")) {
        const decode::Context ctx{decode::Format::Toml, {}, false};
        // A sensor table that does not decode leaves p.adc untouched instead of failing the whole
        // read.
        if (auto read = decode::read<adc::AdcBackendConfig>(ctx, *a)) p.adc = std::move(*read);
    }
    return p;
}

// Gives the plain preset, without the custom voltages that effective_thresholds adds.
brovand_thermal::BatteryThresholds offgrid_preset_thresholds(std::string_view battery_preset) {
    return brovand_thermal::preset_thresholds(battery_preset);
}

// Returns the message for the first rule broken, or nothing when the payload may be saved. The
// order decides which message a client sees when several rules fail.
std::optional<std::string> validate_offgrid_payload(const OffGridConfigPayload& p) {
    if (!p.adc && p.enabled) {
        return "Off-grid mode requires an explicit INA226 or Sysfs ADC backend before protection can be enabled.";
    }
    // Applies even when off-grid is disabled, so a simulated sensor cannot be stored now and
    // enabled later.
    if (is_simulated(p.adc)) {
        return "Simulated ADC is lab-only and cannot be saved as off-grid protection config. Use Test ADC Path for "
               "simulated lab probes; choose INA226 or Sysfs ADC before saving commissioning config.";
    }
    // An empty profile is allowed; refresh_onboarding then leaves the recorded power source alone.
    if (!p.source_profile.empty() && p.source_profile != "direct_dc" && p.source_profile != "solar_battery") {
        return "Off-grid config currently supports source_profile 'direct_dc' or 'solar_battery'.";
    }
    if (p.freq_step_mhz < 5) return "freq_step_mhz must be at least 5 MHz";
    if (p.min_frequency_mhz < 100) return "min_frequency_mhz must be at least 100 MHz";
    if (p.loop_interval_ms < 500) return "loop_interval_ms must be at least 500 ms";
    // The configuration file holds signed 64-bit integers only.
    if (p.loop_interval_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return "loop_interval_ms must be at most 9223372036854775807 ms";
    }
    // The start-up check refuses a longer period with off-grid on, and a unit
    // whose file it refuses starts in management-only mode.
    if (p.enabled && p.loop_interval_ms > brovand_thermal::OFFGRID_LOOP_INTERVAL_MAX_MS) {
        return brovand_thermal::offgrid_loop_interval_refusal(p.loop_interval_ms);
    }
    // Checks the merged voltages, not the custom ones alone, because a single override can clash
    // with the preset values around it. With critical 44, low 46, high 54 and full 56, changing
    // just low to 54 fails, since low must be strictly below high.
    const brovand_thermal::BatteryThresholds t = effective_thresholds(p);
    const std::string c = display_f32(t.critical_v);
    const std::string l = display_f32(t.low_v);
    const std::string h = display_f32(t.high_v);
    const std::string f = display_f32(t.full_v);
    const std::string r = display_f32(t.recovery_v);
    // Written as "not below" so that a value that is not a number fails too.
    if (!(t.critical_v < t.low_v)) return fmt::format("critical_v ({}) must be less than low_v ({})", c, l);
    if (!(t.low_v < t.high_v)) return fmt::format("low_v ({}) must be less than high_v ({})", l, h);
    if (!(t.high_v < t.full_v)) return fmt::format("high_v ({}) must be less than full_v ({})", h, f);
    // Recovery is compared with critical only, so it may lie above or below low_v.
    if (!(t.recovery_v > t.critical_v)) return fmt::format("recovery_v ({}) must be greater than critical_v ({})", r, c);
    // Runs after the comparisons, which have already ruled out NaN; exactly 5.0 is accepted.
    if (t.critical_v < 5.0F) return fmt::format("critical_v ({}) is dangerously low", c);
    return std::nullopt;
}

// One view serves the GET answer, the answer to a save and, after some keys are removed, the table
// written to the file, so a renamed key must also be changed in read_offgrid_config and
// decode_spec.
json offgrid_config_json(const OffGridConfigPayload& p) {
    const Readiness readiness = readiness_of(p);
    json o;
    o["source_profile"] = p.source_profile;
    o["enabled"] = p.enabled;
    o["battery_preset"] = p.battery_preset;
    o["adc"] = p.adc ? adc_backend_json(*p.adc) : json(nullptr);
    o["freq_step_mhz"] = p.freq_step_mhz;
    o["min_frequency_mhz"] = p.min_frequency_mhz;
    o["loop_interval_ms"] = p.loop_interval_ms;
    o["custom_critical_v"] = finite_or_null(p.custom_critical_v);
    o["custom_low_v"] = finite_or_null(p.custom_low_v);
    o["custom_high_v"] = finite_or_null(p.custom_high_v);
    o["custom_full_v"] = finite_or_null(p.custom_full_v);
    o["custom_recovery_v"] = finite_or_null(p.custom_recovery_v);
    o["ready"] = readiness.ready;
    // Constant, because saved settings are not applied to the running controller.
    o["restart_required"] = true;
    o["readiness_message"] = readiness.message;
    return o;
}

// Converts recursively and stops at the first value TOML cannot hold, passing that error up
// through the nested calls.
std::expected<TomlValue, std::string> offgrid_toml_value(const json& value) {
    switch (value.type()) {
        case json::value_t::boolean: return toml_bool(value.get<bool>());
        case json::value_t::number_float: return toml_float(value.get<double>());
        case json::value_t::number_integer: return toml_integer(value.get<std::int64_t>());
        case json::value_t::number_unsigned: {
            const std::uint64_t u = value.get<std::uint64_t>();
            // TOML integers here are signed, so 9223372036854775808 is refused instead of turning
            // negative. validate_offgrid_payload applies the same limit to loop_interval_ms
            // earlier, with a clearer message.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return std::unexpected(std::string("u64 value was too large"));
            }
            return toml_integer(static_cast<std::int64_t>(u));
        }
        case json::value_t::string: return toml_string(value.get<std::string>());
        case json::value_t::array: {
            TomlValue a;
            a.kind = TomlKind::Array;
            for (const json& item : value) {
                auto converted = offgrid_toml_value(item);
                // Null has no TOML form and an array cannot drop an element without shifting the
                // others, so a null item ends in the unsupported-value error.
                if (!converted) return converted;
                a.items.push_back(std::move(*converted));
            }
            return a;
        }
        case json::value_t::object: {
            TomlValue t = toml_table();
            for (const auto& [key, member] : value.items()) {
                // Leaves null members out, so an unset custom voltage is simply absent from the
                // file and read_offgrid_config finds no override for it.
                if (member.is_null()) continue;
                auto converted = offgrid_toml_value(member);
                if (!converted) return converted;
                table_set(t, key, std::move(*converted));
            }
            return t;
        }
        // A bare null and JSON's binary and discarded kinds end here and become the error below.
        default: break;
    }
    return std::unexpected(std::string("unsupported value"));
}

// Handlers that return a plain response are wrapped in at_once; the sensor test is already a
// coroutine returning a task and is registered directly.
http::RouteList offgrid_routes() {
    using http::Method;
    return {
        {.method = Method::Get, .path = "/api/offgrid/config", .handler = http::at_once(get_offgrid_config)},
        {.method = Method::Post, .path = "/api/offgrid/config", .handler = http::at_once(post_offgrid_config)},
        {.method = Method::Post, .path = "/api/offgrid/test", .handler = post_offgrid_test},
        {.method = Method::Get, .path = "/api/offgrid/presets", .handler = http::at_once(get_offgrid_presets)},
        {.method = Method::Get, .path = "/api/offgrid/status", .handler = http::at_once(get_offgrid_status)},
    };
}

}  // namespace brovand_api::rest
