#include <brovand_api/config/config_checks.hpp>
#include <brovand_api/config/config_patch.hpp>
#include "ascii_case.hpp"
#include <brovand_common/mqtt.hpp>
#include <brovand_common/net.hpp>

#include <brovand_common/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>


namespace brovand_api::rest {

namespace {

namespace text = brovand_common::text;

constexpr const auto& ALLOWED_SECTIONS = CONFIG_SECTIONS;
constexpr std::int64_t MAX_THERMAL_HYSTERESIS_C = 10;

const TomlValue* section(const TomlValue& root, std::string_view name) {
    const TomlValue* v = table_get(root, name);
    return v != nullptr && is_table(*v) ? v : nullptr;
}

const TomlValue* key_in(const TomlValue* table, std::string_view key) {
    return table == nullptr ? nullptr : table_get(*table, key);
}

// Integers as they are; floats truncated toward zero (NaN is 0, beyond the
// range the nearest bound); anything else absent.
std::optional<std::int64_t> whole(const TomlValue* v) {
    if (v == nullptr) return std::nullopt;
    if (is_integer(*v)) return v->integer;
    if (v->kind == TomlKind::Float) return brovand_common::num::saturating_cast<std::int64_t>(v->number);
    return std::nullopt;
}

std::optional<double> real(const TomlValue* v) {
    if (v == nullptr) return std::nullopt;
    if (is_integer(*v)) return static_cast<double>(v->integer);
    if (v->kind == TomlKind::Float) return v->number;
    return std::nullopt;
}

const std::string* string_value(const TomlValue* v) {
    return v != nullptr && is_string(*v) ? &v->text : nullptr;
}


std::optional<std::string> thermal_rules(const TomlValue* thermal) {
    const auto target = whole(key_in(thermal, "target_temp_c"));
    const auto hot = whole(key_in(thermal, "hot_temp_c"));
    const auto dangerous = whole(key_in(thermal, "dangerous_temp_c"));
    if (target && hot && *target >= *hot) {
        return fmt::format("thermal.target_temp_c ({}) must be less than thermal.hot_temp_c ({})", *target, *hot);
    }
    if (hot && dangerous && *hot >= *dangerous) {
        return fmt::format("thermal.hot_temp_c ({}) must be less than thermal.dangerous_temp_c ({})", *hot,
                           *dangerous);
    }
    if (dangerous && *dangerous > 90) {
        return fmt::format("thermal.dangerous_temp_c ({}) must be <= 90 (residential safety limit)", *dangerous);
    }
    if (const auto interval = real(key_in(thermal, "pid_interval_s"));
        interval && (!std::isfinite(*interval) || *interval <= 0.0 || *interval > 60.0)) {
        return fmt::format(
            "thermal.pid_interval_s ({}) must be finite and in (0, 60] s — a non-finite/<=0/too-large value panics "
            "or defeats the thermal PID loop (config validate()). Default is 5.0.",
            text::display_f64(*interval));
    }
    return std::nullopt;
}

std::optional<std::string> mode_rules(const TomlValue* mode) {
    const TomlValue* hacker = key_in(mode, "hacker");
    if (hacker != nullptr && !is_table(*hacker)) hacker = nullptr;
    if (const auto over = whole(key_in(hacker, "dangerous_temp_override")); over && *over > 90) {
        return fmt::format("mode.hacker.dangerous_temp_override ({}) must be <= 90 (residential safety limit)", *over);
    }
    if (const std::string* active = string_value(key_in(mode, "active"))) {
        const std::string word = ascii_case::to_lower(text::trim(*active));
        if (word != "home" && word != "standard" && word != "hacker" && word != "mining") {
            return fmt::format(
                "mode.active ('{}') is not a known mode — expected one of home | standard | hacker (alias: mining). "
                "An unknown value is silently coerced to Standard, discarding operator intent on the field that "
                "gates the quiet/home thermal posture.",
                *active);
        }
    }
    return std::nullopt;
}

bool is_true(const TomlValue* v) { return v != nullptr && v->kind == TomlKind::Bool && v->boolean; }

// Every port fault that would leave a server without its port at the next
// start: 0 lets the kernel pick one nobody knows, and a port another of the
// daemon's servers takes first fails the HTTP server's bind.
std::vector<std::string> api_port_faults(const TomlValue* api) {
    constexpr std::int64_t HTTP_DEFAULT = 8080;
    constexpr std::int64_t CGMINER_DEFAULT = 4028;
    constexpr std::int64_t GRPC_DEFAULT = 50051;
    const std::int64_t http = whole(key_in(api, "http_port")).value_or(HTTP_DEFAULT);
    const std::int64_t cgminer = whole(key_in(api, "cgminer_port")).value_or(CGMINER_DEFAULT);
    std::vector<std::string> faults;
    if (http == 0) {
        faults.emplace_back("api.http_port must not be 0: the HTTP API would listen on a port the kernel picks");
    }
    if (cgminer == 0) {
        faults.emplace_back("api.cgminer_port must not be 0: the cgminer API would listen on a port the kernel picks");
    }
    if (cgminer != 0 && http == cgminer) {
        faults.push_back(fmt::format(
            "api.cgminer_port ({}) must differ from api.http_port: both servers cannot listen on it", cgminer));
    }
    const TomlValue* grpc = key_in(api, "grpc");
    if (grpc == nullptr || !is_table(*grpc) || !is_true(key_in(grpc, "enabled"))) return faults;
    const std::int64_t port = whole(key_in(grpc, "port")).value_or(GRPC_DEFAULT);
    if (port == 0) {
        faults.emplace_back("api.grpc.port must not be 0: the gRPC API would listen on a port the kernel picks");
    } else if (port == http || port == cgminer) {
        faults.push_back(fmt::format(
            "api.grpc.port ({}) must differ from api.http_port and api.cgminer_port: two servers cannot listen on it",
            port));
    }
    return faults;
}

std::optional<std::string> hysteresis_rule(const TomlValue* thermal) {
    const auto band = whole(key_in(thermal, "hysteresis_c"));
    if (!band || *band <= MAX_THERMAL_HYSTERESIS_C) return std::nullopt;
    return fmt::format(
        "thermal.hysteresis_c ({}) must be at most {}: a throttled unit speeds up again only below hot_temp_c minus "
        "it, and restarts after an emergency stop only below dangerous_temp_c minus it",
        *band, MAX_THERMAL_HYSTERESIS_C);
}

// Every MQTT topic is built on the prefix.
std::optional<std::string> mqtt_prefix_rule(const TomlValue* mqtt) {
    const std::string* prefix = string_value(key_in(mqtt, "topic_prefix"));
    if (prefix == nullptr) return std::nullopt;
    return brovand_common::mqtt::prefix_problem(*prefix, "mqtt.topic_prefix");
}

// TOML spells nan and inf; every range check of a setting is a comparison,
// and each is false for NaN, so a NaN limit (a supervisor's panic
// temperature) would pass them all and never act. A number past the float
// range (JSON's 1e39) becomes inf in the settings held as floats.
void non_finite_faults(const TomlValue& node, const std::string& path, std::vector<std::string>& found) {
    if (node.kind == TomlKind::Float &&
        !(std::fabs(node.number) <= static_cast<double>(std::numeric_limits<float>::max()))) {
        found.push_back(fmt::format("{} must be a finite number", path));
    }
    for (const auto& e : node.entries) non_finite_faults(e.value, path.empty() ? e.key : path + "." + e.key, found);
    for (std::size_t i = 0; i < node.items.size(); ++i) {
        non_finite_faults(node.items[i], fmt::format("{}[{}]", path, i), found);
    }
}

std::optional<std::string> api_and_donation_rules(const TomlValue* api, const TomlValue* donation) {
    if (const std::string* bind = string_value(key_in(api, "http_bind")); bind != nullptr && !brovand_common::net::parse_ip_addr(*bind)) {
        return fmt::format("api.http_bind ('{}') must be an IP address such as 0.0.0.0, 127.0.0.1, or ::", *bind);
    }
    if (const auto percent = real(key_in(donation, "percent")); percent && !(*percent >= 0.0 && *percent <= 5.0)) {
        return fmt::format("donation.percent ({}) must be between 0.0 and 5.0", text::display_f64(*percent));
    }
    if (const auto cycle = whole(key_in(donation, "cycle_duration_s")); cycle && (*cycle < 60 || *cycle > 86400)) {
        return fmt::format("donation.cycle_duration_s ({}) must be between 60 and 86400", *cycle);
    }
    return std::nullopt;
}

std::optional<std::string> power_rules(const TomlValue* power) {
    const auto target = whole(key_in(power, "target_watts"));
    const auto max = whole(key_in(power, "max_watts"));
    if (target && max && *target > *max) {
        return fmt::format("power.target_watts ({}) cannot exceed power.max_watts ({})", *target, *max);
    }
    const TomlValue* psu = key_in(power, "psu_override");
    if (psu != nullptr && !is_table(*psu)) psu = nullptr;
    if (const auto volts = real(key_in(psu, "voltage_v")); volts && (*volts <= 5.0 || *volts > 20.0)) {
        return fmt::format("power.psu_override.voltage_v ({}) is outside the sane PSU rail range (5.0-20.0 V)",
                           text::fixed_f64(*volts, 2));
    }
    return std::nullopt;
}

// The [mining] range rules: chip-rail voltage, frequency and the serial
// chain geometry. The ceiling message sets its aside off with `dash`.
std::optional<std::string> mining_rules(const TomlValue* mining, std::string_view dash) {
    constexpr std::int64_t MIN_MV = 5000;
    constexpr std::int64_t MAX_MV = 20000;
    constexpr std::int64_t AM2_CEILING_MV = 14500;
    constexpr std::int64_t MIN_MHZ = 50;
    constexpr std::int64_t MAX_MHZ = 1200;
    if (const auto mv = whole(key_in(mining, "voltage_mv")); mv && *mv > 0) {
        if (*mv < MIN_MV || *mv > MAX_MV) {
            return fmt::format("mining.voltage_mv {} out of range. Valid: {}-{} mV.", *mv, MIN_MV, MAX_MV);
        }
        if (*mv > AM2_CEILING_MV) {
            return fmt::format(
                "mining.voltage_mv ({}) exceeds the {} mV am2 chip-rail ceiling. An imported config cannot safely "
                "know the target platform; the am2 beta-gate hardware refuses any chip-rail above {} mV (risk of "
                "dsPIC corruption / EEPROM damage {} see .74 hb2 incident 2026-04-29). Reduce mining.voltage_mv to "
                "<= {}.",
                *mv, AM2_CEILING_MV, AM2_CEILING_MV, dash, AM2_CEILING_MV);
        }
    }
    if (const auto mhz = whole(key_in(mining, "frequency_mhz"));
        mhz && *mhz > 0 && (*mhz < MIN_MHZ || *mhz > MAX_MHZ)) {
        return fmt::format("mining.frequency_mhz {} out of range. Valid: {}-{} MHz.", *mhz, MIN_MHZ, MAX_MHZ);
    }
    if (const auto chips = whole(key_in(mining, "serial_chip_count")); chips && *chips == 0) {
        return std::string(
            "mining.serial_chip_count must be >= 1 (0 chips is not a valid chain geometry; it divide-by-zero panics "
            "chain address assignment at init)");
    }
    return std::nullopt;
}

std::optional<std::string> watchdog_rules(const TomlValue* watchdog) {
    const TomlValue* enabled = key_in(watchdog, "enabled");
    if (enabled != nullptr && enabled->kind == TomlKind::Bool && !enabled->boolean) return std::nullopt;
    const auto kick = whole(key_in(watchdog, "kick_interval_s"));
    if (!kick) return std::nullopt;
    if (*kick <= 0) {
        return fmt::format(
            "watchdog.kick_interval_s ({}) must be > 0 when watchdog.enabled is true — a zero/negative kick interval "
            "panics the watchdog kicker (the runtime's periodic timer rejects a zero period, so the daemon aborts "
            "right after the hardware watchdog is armed). Default is 5.",
            *kick);
    }
    if (const auto timeout = whole(key_in(watchdog, "timeout_s")); timeout && *kick >= *timeout) {
        return fmt::format(
            "watchdog.kick_interval_s ({}) must be less than watchdog.timeout_s ({}) — a kick interval at or above "
            "the hardware timeout means even a healthy daemon cannot kick before the watchdog fires, so the SoC "
            "reboots a working unit. Default is kick=5 / timeout=30.",
            *kick, *timeout);
    }
    return std::nullopt;
}


}  // namespace

std::optional<std::string> protection_change_refusal(const TomlValue& before, const TomlValue& after) {
    const TomlValue* skip_after = key_in(section(after, "mining"), "skip_board_temp");
    if (is_true(skip_after) && !is_true(key_in(section(before, "mining"), "skip_board_temp"))) {
        return std::string(
            "mining.skip_board_temp cannot be switched on through the API: it stops the hash-board temperature "
            "reads that the thermal protection acts on, and the control board's die temperature says nothing of the "
            "boards. Set it in the configuration file on the unit only for boards whose sensors are known dead.");
    }
    const auto fan_max_after = whole(key_in(section(after, "thermal"), "fan_max_pwm"));
    const auto fan_max_before = whole(key_in(section(before, "thermal"), "fan_max_pwm"));
    if (fan_max_after && *fan_max_after < MIN_PROTECTIVE_FAN_MAX_PWM && fan_max_after != fan_max_before) {
        return fmt::format(
            "thermal.fan_max_pwm ({}) must be at least {} when set through the API: it is the duty the thermal "
            "protection runs the fans at while the boards run hot or cool down after a shutdown, and with the fans "
            "at 0 a failed fan cannot be detected",
            *fan_max_after, MIN_PROTECTIVE_FAN_MAX_PWM);
    }
    return std::nullopt;
}

std::optional<std::string> new_fault_refusal(const TomlValue& before, const TomlValue& after) {
    // The loader refuses a section that is a plain value, but reads one
    // written as an array field by field, where no rule here sees it.
    for (const auto& e : after.entries) {
        const bool is_section = std::find(IMPORTABLE_CONFIG_SECTIONS.begin(), IMPORTABLE_CONFIG_SECTIONS.end(),
                                          e.key) != IMPORTABLE_CONFIG_SECTIONS.end();
        const TomlValue* was = table_get(before, e.key);
        const bool was_array = was != nullptr && was->kind == TomlKind::Array;
        if (is_section && e.value.kind == TomlKind::Array && !was_array) return section_shape_refusal(e.key);
    }
    const auto faults = [](const TomlValue& doc) {
        std::vector<std::string> found = api_port_faults(section(doc, "api"));
        if (auto band = hysteresis_rule(section(doc, "thermal"))) found.push_back(std::move(*band));
        if (auto prefix = mqtt_prefix_rule(section(doc, "mqtt"))) found.push_back(std::move(*prefix));
        non_finite_faults(doc, "", found);
        return found;
    };
    const std::vector<std::string> had = faults(before);
    for (std::string& fault : faults(after)) {
        if (std::find(had.begin(), had.end(), fault) == had.end()) return std::move(fault);
    }
    return std::nullopt;
}

std::optional<std::string> find_disallowed_config_section(const TomlValue& root) {
    for (const auto& e : root.entries) {
        if (std::find(ALLOWED_SECTIONS.begin(), ALLOWED_SECTIONS.end(), e.key) == ALLOWED_SECTIONS.end()) {
            return e.key;
        }
    }
    return std::nullopt;
}

// The save paths' text of the same rules writes the aside with a hyphen.
std::optional<std::string> check_mining_value_ranges(const TomlValue& document) {
    return mining_rules(section(document, "mining"), "-");
}

std::string section_shape_refusal(std::string_view key_path) {
    return fmt::format(
        "{} must be a table of settings (an object in JSON): the array form is read by position, past every "
        "range check",
        key_path);
}

std::optional<std::string> validate_config(const TomlValue& root) {
    if (auto m = thermal_rules(section(root, "thermal"))) return m;
    if (auto m = mode_rules(section(root, "mode"))) return m;
    if (auto m = api_and_donation_rules(section(root, "api"), section(root, "donation"))) return m;
    if (auto m = power_rules(section(root, "power"))) return m;
    if (auto m = mining_rules(section(root, "mining"), "—")) return m;
    return watchdog_rules(section(root, "watchdog"));
}

namespace {

std::atomic<LoaderCheck>& installed_loader_check() {
    static std::atomic<LoaderCheck> check{nullptr};
    return check;
}

}  // namespace

void install_loader_check(LoaderCheck check) { installed_loader_check().store(check); }

std::optional<std::string> loader_refusal_of_text(const brovand_common::fs::Root& root, std::string_view toml_text) {
    const LoaderCheck check = installed_loader_check().load();
    if (check == nullptr) return std::nullopt;
    return check(root, toml_text);
}

std::optional<std::string> loader_refusal(const brovand_common::fs::Root& root, const TomlValue& document) {
    if (installed_loader_check().load() == nullptr) return std::nullopt;
    auto text = config_to_toml(document);
    if (!text) return "Failed to serialize config: " + text.error();
    return loader_refusal_of_text(root, *text);
}

}  // namespace brovand_api::rest
