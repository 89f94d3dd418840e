// The thermal posture document: a status word from the published chain
// temperatures against the configured thresholds, the fan and power
// pictures, the curtailment state and the mode's safety envelope.
#include <brovand_api/routes/posture/posture.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>

namespace brovand_api::rest {

namespace {

using nlohmann::json;
using brovand_api_types::OperatingMode;

struct Envelope {
    std::uint8_t dangerous_temp_c;
    std::uint16_t max_frequency_mhz;
    std::uint16_t max_power_watts;
    std::uint8_t min_fan_pwm;
    bool allow_overclock_and_raw_registers;
};

Envelope envelope_of(OperatingMode mode) {
    switch (mode) {
        case OperatingMode::Home: return {70, 650, 1200, 10, false};
        case OperatingMode::Hacker: return {85, 900, 1800, 0, true};
        case OperatingMode::Standard: break;
    }
    return {75, 700, 1400, 0, false};
}

bool valid_temp(const std::optional<float>& t) { return t && std::isfinite(*t) && *t > 0.0F; }

constexpr std::array<std::string_view, 4> THERMAL_LIMIT_SOURCES = {"thermal", "sensor_safety", "fan_clamp",
                                                                   "power_cap"};

bool is_thermal_limit_source(std::string_view source) {
    for (std::string_view s : THERMAL_LIMIT_SOURCES) {
        if (source == s) return true;
    }
    return false;
}

bool thermal_related_limit(const std::vector<FrequencyCeilingEntry>& limits) {
    for (const FrequencyCeilingEntry& limit : limits) {
        for (const std::string& s : limit.active_sources) {
            if (is_thermal_limit_source(s)) return true;
        }
        if (limit.dominant_source && is_thermal_limit_source(*limit.dominant_source)) return true;
    }
    return false;
}

struct Verdict {
    std::string_view status;
    std::string_view reason;
};

}  // namespace

std::uint8_t thermal_u8_or_default(const TomlValue& root, std::string_view key, std::uint8_t fallback) {
    const TomlValue* thermal = table_get(root, "thermal");
    if (thermal == nullptr || !is_table(*thermal)) return fallback;
    const TomlValue* value = table_get(*thermal, key);
    if (value == nullptr || !is_integer(*value) || value->integer < 0 || value->integer > 255) return fallback;
    return static_cast<std::uint8_t>(value->integer);
}

ThermalThresholds thermal_thresholds(const std::expected<TomlValue, std::string>& document) {
    ThermalThresholds t;
    if (!document) {
        t.source = "brovaos_defaults_config_unreadable";
        t.reason = "Active TOML could not be read or parsed; using BROVA_OS defaults for display only: " +
                   document.error();
        return t;
    }
    const TomlValue& root = *document;
    t.target_temp_c = thermal_u8_or_default(root, "target_temp_c", t.target_temp_c);
    t.hot_temp_c = thermal_u8_or_default(root, "hot_temp_c", t.hot_temp_c);
    t.dangerous_temp_c = thermal_u8_or_default(root, "dangerous_temp_c", t.dangerous_temp_c);
    t.fan_min_pwm = thermal_u8_or_default(root, "fan_min_pwm", t.fan_min_pwm);
    t.fan_max_pwm = thermal_u8_or_default(root, "fan_max_pwm", t.fan_max_pwm);
    t.hysteresis_c = thermal_u8_or_default(root, "hysteresis_c", t.hysteresis_c);
    t.source = "active_config_or_brovaos_defaults";
    t.reason = "Read from active TOML when available; missing fields use BROVA_OS daemon defaults.";
    return t;
}

json thermal_posture_document(const ThermalPostureInputs& in) {
    const MinerState& miner = in.miner;
    const ThermalThresholds& th = in.thresholds;
    const cgminer_luxos::PowerReading& c = in.power;

    // Chains with a usable temperature; the hottest is the last of equals.
    std::size_t valid = 0;
    float max_temp = 0.0F;
    std::uint8_t hottest = 0;
    double sum = 0.0;
    json chains = json::array();
    for (const ChainState& chain : miner.chains) {
        const bool ok = valid_temp(chain.temp_c);
        chains.push_back({{"id", chain.id},
                          {"source", "miner_state"},
                          {"status", chain.status},
                          {"temp_c", ok ? json(static_cast<double>(*chain.temp_c)) : json(nullptr)}});
        if (!ok) continue;
        if (valid == 0 || *chain.temp_c >= max_temp) {
            max_temp = *chain.temp_c;
            hottest = chain.id;
        }
        sum += static_cast<double>(*chain.temp_c);
        ++valid;
    }

    const FanState& fans = miner.fans;
    const bool rpm_feedback = !fans.per_fan.empty() || fans.rpm != 0;
    bool any_chips = false;
    for (const ChainState& chain : miner.chains) any_chips = any_chips || chain.chips != 0;
    const bool tach_suspect = fans.pwm_percent != 0 && fans.rpm == 0 && any_chips;
    const bool limit = thermal_related_limit(in.dispatcher_limits);
    const bool power_cap_active = in.watt_cap && in.watt_cap->throttling;

    Verdict v{"ok", "Observed chain temperature is below the configured target threshold."};
    if (tach_suspect) {
        v = {"sensor_limited", "Fan PWM is active while tachometer RPM is zero or unavailable."};
    } else if (valid == 0) {
        v = {"unknown", "No non-zero chain temperature telemetry is available."};
    } else if (max_temp >= static_cast<float>(th.dangerous_temp_c)) {
        v = {"critical", "Observed chain temperature is at or above the configured dangerous threshold."};
    } else if (max_temp >= static_cast<float>(th.hot_temp_c)) {
        v = {"hot", "Observed chain temperature is at or above the configured hot threshold."};
    } else if (limit) {
        v = {"limited", "Dispatcher reports a thermal, sensor, or fan-clamp runtime limit."};
    } else if (max_temp >= static_cast<float>(th.target_temp_c)) {
        v = {"watch", "Observed chain temperature is at or above target but below hot."};
    }
    const bool blocker =
        v.status == "hot" || v.status == "limited" || v.status == "critical" || v.status == "sensor_limited";

    json thermal = {
        {"available", valid > 0},
        {"avg_temp_c", valid > 0 ? json(sum / static_cast<double>(valid)) : json(nullptr)},
        {"chains", std::move(chains)},
        {"hottest_chain_id", valid > 0 ? json(hottest) : json(nullptr)},
        {"max_temp_c", valid > 0 ? json(static_cast<double>(max_temp)) : json(nullptr)},
        {"missing_chain_count", miner.chains.size() - valid},
        {"reason", v.reason},
        {"thresholds",
         {{"dangerous_c", th.dangerous_temp_c},
          {"hot_c", th.hot_temp_c},
          {"hysteresis_c", th.hysteresis_c},
          {"reason", th.reason},
          {"source", th.source},
          {"target_c", th.target_temp_c}}},
        {"valid_chain_count", valid},
    };

    json per_fan = json::array();
    for (const FanEntry& f : fans.per_fan) per_fan.push_back({{"id", f.id}, {"pwm_percent", f.pwm}, {"rpm", f.rpm}});
    // A mode whose hardware holds the fans below the configured maximum
    // advertises the range they can reach.
    const std::uint8_t max_pwm = reachable_fan_max_pwm(miner, th.fan_max_pwm);
    const bool capped = max_pwm < th.fan_max_pwm;
    json fan_block = {
        {"available", rpm_feedback || fans.pwm_percent != 0},
        {"max_pwm", max_pwm},
        {"min_pwm", std::min(th.fan_min_pwm, max_pwm)},
        {"per_fan", std::move(per_fan)},
        {"pwm", fans.pwm_percent},
        {"range_source", capped ? std::string("mode_fan_cap") : th.source},
        {"reason", rpm_feedback ? "Fan feedback is present in miner state."
                                : "No fan RPM feedback is currently available; PWM is still reported from miner "
                                  "state."},
        {"rpm", fans.rpm != 0 ? json(fans.rpm) : json(nullptr)},
        {"rpm_feedback_available", rpm_feedback},
        {"tach_suspect", tach_suspect},
    };

    const bool live = c.live_power_available;
    const std::uint64_t updated = in.power_updated_at_ms;
    json power = json::object();
    power["age_s"] = updated > 0 && updated <= in.now_ms ? json((in.now_ms - updated) / 1000) : json(nullptr);
    power["available"] = live;
    power["board_watts"] = live && c.watts != 0 ? json(c.watts) : json(nullptr);
    power["btu_h"] = live && c.btu_h > 0.0 ? json(c.btu_h) : json(nullptr);
    power["calibrated"] = c.calibrated;
    power["calibration_multiplier"] = c.calibration_multiplier ? json(*c.calibration_multiplier) : json(nullptr);
    power["dispatcher_limit_count"] = in.dispatcher_limits.size();
    power["efficiency_jth"] = live && c.efficiency_jth > 0.0 ? json(c.efficiency_jth) : json(nullptr);
    power["live_power_available"] = live;
    power["modeled"] = c.modeled;
    power["note"] = c.note;
    power["reason"] = c.note;
    power["runtime_limits"] = serialize_frequency_ceiling(in.dispatcher_limits);
    power["runtime_limits_visible"] = true;
    power["source"] = c.source;
    power["source_detail"] = c.source_detail;
    power["wall_watts"] = live && c.wall_watts != 0 ? json(c.wall_watts) : json(nullptr);
    power["watt_cap"] = in.watt_cap ? serialize_power_cap_summary(*in.watt_cap) : json(nullptr);

    const std::string mode(brovand_api_types::to_string(in.mode));
    const Envelope env = envelope_of(in.mode);

    json doc = json::object();
    doc["control_actions"] = false;
    doc["curtailment"] = {
        {"available", true},
        {"read_only", true},
        {"reason", "Observed curtailment state only; no sleep or wake action was invoked."},
        {"source", "curtailment_state_read"},
        {"state", brovand_thermal::sleep_state_name(in.curtailment)},
    };
    doc["fans"] = std::move(fan_block);
    doc["fetched_at_ms"] = in.now_ms;
    doc["filesystem_mutation"] = false;
    doc["generated_at_s"] = in.now_ms / 1000;
    doc["hardware_support"] = {
        {"pmbus_measured", c.source_detail == "pmbus_measured"},
        {"power_calibrated", c.calibrated},
        {"power_source", c.source},
        {"reason", "Support flags are inferred from existing telemetry fields, not from live hardware probing."},
        {"rpm_fan_feedback", rpm_feedback},
    };
    doc["hardware_writes"] = false;
    doc["limitations"] = {
        "This endpoint is read-only and does not change fan PWM, voltage, frequency, PSU, curtailment, pool, "
        "watchdog, upgrade, or rollback state.",
        "Thermal state is classified from reported chain temperatures and configured/default thresholds; it is not "
        "proof that hardware enforcement was triggered.",
        "Power values are nullable until the live power estimator publishes a positive reading.",
    };
    doc["mode"] = mode;
    doc["power"] = std::move(power);
    doc["read_only"] = true;
    doc["runtime_ownership"] = {
        {"dispatcher_limits_visible", true},
        {"power_cap_active", power_cap_active},
        {"reason", "Runtime ownership is derived from dispatcher limits already published by the power watch channel."},
        {"thermal_related_limit", limit},
    };
    doc["safety"] = {
        {"envelope",
         {{"allow_overclock", env.allow_overclock_and_raw_registers},
          {"allow_raw_registers", env.allow_overclock_and_raw_registers},
          {"dangerous_temp_c", env.dangerous_temp_c},
          {"max_frequency_mhz", env.max_frequency_mhz},
          {"max_power_watts", env.max_power_watts},
          {"min_fan_pwm", env.min_fan_pwm}}},
        {"mode", mode},
        {"reason", "Safety posture is observational only; enforcement remains in daemon thermal and power loops."},
        {"thermal_blocker", blocker},
    };
    doc["schema"] = "brovaos.thermal.posture.v1";
    doc["source"] = "existing_status_power_config_state";
    doc["sources"] = {"state_rx",  "mode_rx", "power_rx", "curtailment_state", "active_config_or_defaults",
                      "mode_safety_envelope"};
    doc["status"] = v.status;
    doc["telemetry_source"] = "watch_state";
    doc["thermal"] = std::move(thermal);
    return doc;
}

}  // namespace brovand_api::rest
