/*
 * Builds the MQTT discovery messages that make the miner show up in Home Assistant as one device.
 * Each entity gets a configuration topic and a JSON document whose templates pick values out of
 * the shared state topic, so a renamed state field must be renamed in the templates too. Sensors
 * are always announced. A control is announced with its limits if it is offered and withdrawn by
 * an empty payload if it is not, so the returned list covers every entity in either case.
 */
#include <brovand_api/mqtt/discovery.hpp>

#include <brovand_common/text.hpp>

#include <nlohmann/json.hpp>

namespace brovand_api::mqtt {

namespace {

using nlohmann::json;

// Home Assistant needs a JSON object from an attributes template; tojson writes the quotes,
// booleans and nulls in valid form, where the plain rendering of a dictionary would not.
constexpr std::string_view ATTRIBUTES_TEMPLATE =
    "{{ {'power_source': value_json.power_source, 'power_source_detail': value_json.power_source_detail, "
    "'power_modeled': value_json.power_modeled, 'power_calibrated': value_json.power_calibrated, "
    "'power_note': value_json.power_note} | tojson }}";
// The hottest board with a reading; none when no board has one (no chains,
// the first board left off, sensors silent): a literal 0 would be recorded
// by Home Assistant as a real 0 °C.
constexpr std::string_view TEMPERATURE_TEMPLATE =
    "{{ value_json.chains | map(attribute='temp_c') | select('number') | max | default(none, true) "
    "if value_json.chains else none }}";

// An empty unit or device_class means the field is left out of the document. The key becomes part
// of the topic and the unique_id, so changing one creates a new entity and leaves the old retained
// configuration on the broker.
struct SensorRow {
    std::string_view key;
    std::string_view name;
    std::string_view unit;
    std::string_view device_class;
    std::string_view icon;
    std::string_view value_template;
};

// Units are converted in the templates: a hashrate_ghs of 13500 shows as 13.5 TH/s. The power,
// heat and efficiency rows give none while live power is unavailable, so no made-up figure enters
// the history.
constexpr SensorRow SENSORS[] = {
    {"hashrate", "Hashrate", "TH/s", "", "mdi:pickaxe", "{{ (value_json.hashrate_ghs / 1000) | round(2) }}"},
    {"temperature", "Temperature", "°C", "temperature", "mdi:thermometer", TEMPERATURE_TEMPLATE},
    {"power", "Power", "W", "power", "mdi:flash",
     "{{ (value_json.wall_watts | round(0)) if value_json.live_power_available else none }}"},
    {"btu", "BTU/h", "BTU/h", "", "mdi:fire",
     "{{ (value_json.btu_h | round(0)) if value_json.live_power_available else none }}"},
    {"fan_rpm", "Fan RPM", "RPM", "", "mdi:fan", "{{ value_json.fans.rpm }}"},
    {"efficiency", "Efficiency", "J/TH", "", "mdi:lightning-bolt",
     // 0 is the state's "no efficiency" (no hashrate: asleep, work gone),
     // which would read as a perfect figure.
     "{{ (value_json.efficiency_jth | round(1)) if value_json.live_power_available and value_json.efficiency_jth "
     "else none }}"},
    {"accepted", "Accepted Shares", "", "", "mdi:check-circle", "{{ value_json.accepted }}"},
    {"rejected", "Rejected Shares", "", "", "mdi:close-circle", "{{ value_json.rejected }}"},
    {"uptime", "Uptime", "s", "duration", "mdi:clock-outline", "{{ value_json.uptime_s | default(0) }}"},
};

std::string configuration_url(const DiscoveryDeviceInfo& info) {
    for (const auto* host : {&info.configuration_host, &info.host_name}) {
        if (!*host) continue;
        const std::string_view stripped = brovand_common::text::trim(**host);
        if (!stripped.empty()) return "http://" + std::string(stripped);
    }
    return "http://" + std::string(DEFAULT_CONFIGURATION_HOST);
}

}  // namespace

std::vector<DiscoveryMessage> build_discovery_messages(std::string_view topic_prefix, std::string_view node_suffix,
                                                       const OfferedControls& controls,
                                                       const DiscoveryDeviceInfo& device_info) {
    // Ties the entities to one device and must stay the same across restarts. The suffix "a1"
    // gives "brovand_a1", the power topic "homeassistant/sensor/brovand_a1/power/config" and the
    // unique_id "brovand_a1_power".
    const std::string node_id = "brovand_" + std::string(node_suffix);
    const std::string prefix(topic_prefix);
    const std::string state_topic = prefix + "/state";
    const std::string availability_topic = prefix + "/availability";

    const json device = {
        {"configuration_url", configuration_url(device_info)},
        {"identifiers", json::array({node_id})},
        {"manufacturer", "Zelvane"},
        {"model", device_info.device_model ? *device_info.device_model : std::string("Antminer")},
        {"name", "BROVA_OS Miner " + std::string(node_suffix)},
        {"sw_version", "0.9.0"},
    };

    std::vector<DiscoveryMessage> out;
    auto config_topic = [&](std::string_view component, std::string_view key) {
        return "homeassistant/" + std::string(component) + "/" + node_id + "/" + std::string(key) + "/config";
    };
    // Adds the fields common to all entities. The document is taken by value, so these writes
    // touch only this entity's copy.
    auto append = [&](std::string_view component, std::string_view key, json doc) {
        doc["availability_topic"] = availability_topic;
        doc["device"] = device;
        doc["unique_id"] = node_id + "_" + std::string(key);
        // The default error handler throws on invalid UTF-8, which a device model or host name
        // might contain. The replace handler puts U+FFFD there and the announcement still goes
        // out.
        out.push_back({config_topic(component, key), doc.dump(-1, ' ', false, json::error_handler_t::replace)});
    };
    // An empty payload on a configuration topic makes Home Assistant drop the entity. Sent
    // retained, as the connect plan does, it also clears the stored document, which would
    // otherwise bring the control back.
    auto withdraw = [&](std::string_view component, std::string_view key) {
        out.push_back({config_topic(component, key), std::string()});
    };

    for (const SensorRow& row : SENSORS) {
        json doc = {{"name", row.name},   {"state_topic", state_topic},        {"value_template", row.value_template},
                    {"icon", row.icon}};
        if (!row.unit.empty()) doc["unit_of_measurement"] = row.unit;
        // Both fields go together: a row with a device class, such as temperature, is also marked
        // as a measurement, which lets Home Assistant keep long-term statistics for it.
        if (!row.device_class.empty()) {
            doc["device_class"] = row.device_class;
            doc["state_class"] = "measurement";
        }
        // These three figures rest on the power reading, so they carry attributes telling its
        // source and whether it is modeled or calibrated.
        if (row.key == "power" || row.key == "efficiency" || row.key == "btu") {
            doc["json_attributes_topic"] = state_topic;
            doc["json_attributes_template"] = ATTRIBUTES_TEMPLATE;
        }
        append("sensor", row.key, std::move(doc));
    }
    // Kept out of the table because a running total needs total_increasing: Home Assistant then
    // takes a fall, such as 12.5 to 0, as a meter reset and not as negative use.
    append("sensor", "energy",
           {{"device_class", "energy"},
            {"icon", "mdi:lightning-bolt-circle"},
            {"json_attributes_template", ATTRIBUTES_TEMPLATE},
            {"json_attributes_topic", state_topic},
            {"name", "Energy"},
            {"state_class", "total_increasing"},
            {"state_topic", state_topic},
            {"unit_of_measurement", "kWh"},
            {"value_template", "{{ (value_json.energy_kwh | default(0)) | round(4) }}"}});
    append("sensor", "power_provenance",
           {{"entity_category", "diagnostic"},
            {"icon", "mdi:information-outline"},
            {"name", "Power Provenance"},
            {"state_topic", state_topic},
            {"value_template", "{{ value_json.power_note }}"}});
    append("binary_sensor", "mining",
           {{"device_class", "running"},
            {"icon", "mdi:pickaxe"},
            {"name", "Mining Active"},
            {"state_topic", state_topic},
            {"value_template", "{{ 'ON' if value_json.hashrate_5s_ghs > 0 else 'OFF' }}"}});
    append("binary_sensor", "pool",
           {{"device_class", "connectivity"},
            {"icon", "mdi:lan-connect"},
            {"name", "Pool Connected"},
            {"state_topic", state_topic},
            // The modes write their status words in either case (the hybrid
            // mode's "mining", the default mode's "Alive").
            {"value_template",
             "{{ 'ON' if value_json.pool.status | lower in ['alive', 'donating', 'connected', 'authorized', "
             "'active', 'mining'] else 'OFF' }}"}});
    // The limits come from the offered control and bound the slider. The two topics must equal the
    // fan pair in the command task's topic array, or the slider would publish where nobody
    // listens.
    if (const auto& fan = controls.fan_pwm) {
        append("number", "fan_pwm_set",
               {{"command_topic", prefix + "/fan_pwm/set"},
                {"icon", "mdi:fan"},
                {"max", fan->max},
                {"min", fan->min},
                {"mode", "slider"},
                {"name", "Fan PWM"},
                {"state_topic", prefix + "/fan_pwm/state"},
                {"step", 1},
                {"unit_of_measurement", "%"}});
    } else {
        withdraw("number", "fan_pwm_set");
    }
    // The limits and the step of 10 only shape the input box. Other MQTT clients can publish any
    // number, so the command side cannot rely on them.
    if (const auto& watts = controls.target_watts) {
        append("number", "target_watts_set",
               {{"command_topic", prefix + "/target_watts/set"},
                {"device_class", "power"},
                {"icon", "mdi:flash"},
                {"max", watts->max},
                {"min", watts->min},
                {"mode", "box"},
                {"name", "Target Power"},
                {"state_topic", prefix + "/target_watts/state"},
                {"step", 10},
                {"unit_of_measurement", "W"}});
    } else {
        withdraw("number", "target_watts_set");
    }
    // Shown as a thermostat whose single mode is "heat" and which has no mode command topic, so
    // only the target temperature can be set from it. The current reading uses the same template
    // as the temperature sensor, so the two agree.
    if (const auto& temp = controls.target_temp) {
        append("climate", "heater",
               {{"current_temperature_template", TEMPERATURE_TEMPLATE},
                {"current_temperature_topic", state_topic},
                {"icon", "mdi:radiator"},
                {"max_temp", temp->max},
                {"min_temp", temp->min},
                {"modes", json::array({"heat"})},
                {"name", "Space Heater"},
                {"temp_step", 1},
                {"temperature_command_topic", prefix + "/target_temp/set"},
                {"temperature_state_topic", prefix + "/target_temp/state"},
                {"temperature_unit", "C"}});
    } else {
        withdraw("climate", "heater");
    }
    return out;
}

}  // namespace brovand_api::mqtt
