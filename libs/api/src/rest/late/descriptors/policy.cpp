// This system's power, cooling, tuning, sensor and failover policies, the
// diagnostics vocabularies and the hardware, mining and protocol references.

#include <brovand_api/rest/late/descriptors.hpp>

#include "envelope.hpp"

#include <brovand_api_types/descriptors.hpp>

#include <algorithm>

namespace brovand_api::rest::late {

namespace d = brovand_api_types::descriptors;
using descriptor::envelope;
using descriptor::NOTES;
using descriptor::texts;
using descriptor::widened;
using nlohmann::json;

namespace {

struct ThermalProfile {
    std::string_view profile;
    double target_c;
    double hot_c;
    double dangerous_c;
};
constexpr ThermalProfile DPS_PROFILES[] = {
    {"s9", 89.0, 100.0, 110.0},
    {"s17_family", 72.0, 85.0, 92.0},
    {"s19_family", 75.0, 85.0, 95.0},
    {"s21_family", 75.0, 85.0, 95.0},
};

constexpr std::string_view POOL_STATES[] = {"idle", "connecting", "subscribed", "alive", "dead"};
constexpr std::string_view FAILOVER_TRIGGERS[] = {
    "tcp_connect_timeout",  "url_parse_error",     "io_error",        "auth_error",
    "tls_error",            "stratum_read_failure", "too_many_rejections", "pool_inactivity",
    "pool_disabled_by_operator", "pool_removed_by_operator",
};

constexpr float LUXOS_TARGET_C = 55.0F;
constexpr float LUXOS_HOT_C = 65.0F;
constexpr float LUXOS_PANIC_C = 70.0F;

constexpr float COLD_THRESHOLD_C = 27.0F;
constexpr float COLD_MAX_DOWNSHIFT_C = 10.0F;
constexpr float COLD_MIN_TARGET_C = 35.0F;
constexpr float COLD_SLOPE = 1.0F;

json preset_value(const d::PowerPreset& p) {
    return {{"hashrate_th", widened(p.hashrate_th)}, {"j_per_th", widened(p.j_per_th)}, {"watts", p.watts}};
}

json bounds(double min, double max, double default_value, bool integral) {
    if (integral) {
        return {{"default", static_cast<std::uint32_t>(default_value)},
                {"max", static_cast<std::uint32_t>(max)},
                {"min", static_cast<std::uint32_t>(min)}};
    }
    return {{"default", default_value}, {"max", max}, {"min", min}};
}

}  // namespace

std::string_view thermal_sample_verdict(float sample_c, float target_c, float hot_c, float panic_c) {
    if (sample_c >= panic_c) return "emergency_shutdown";
    if (sample_c >= hot_c) return "throttle_power";
    if (sample_c >= target_c) return "hold";
    return "mine";
}

float cold_effective_target(float user_target_c, std::optional<float> ambient_c) {
    if (!ambient_c || !(*ambient_c < COLD_THRESHOLD_C)) return user_target_c;
    const float downshift = std::min(COLD_THRESHOLD_C - *ambient_c, COLD_MAX_DOWNSHIFT_C);
    return std::min(std::max(user_target_c - downshift, COLD_MIN_TARGET_C), user_target_c);
}

std::string dps_document() {
    json doc = envelope("dps_configuration",
                        "Dynamic-Power-Scaling reference. Read-only; changes no power state and issues no hardware I/O.",
                        NOTES,
                        "BROVA_OS publishes the DPS mode set + per-family thermal-threshold table + scale-up conditions "
                        "transparently.",
                        "braiinsos_dps_configuration");
    doc["dps_introduced_version"] = "1.4.0";
    doc["dps_modes"] = json::array({{{"mode", "NORMAL"}, {"value", 1}}, {{"mode", "BOOST"}, {"value", 2}}});
    doc["on_start_target_percent_introduced_version"] = "1.9.0";
    doc["scale_up_conditions_default"] = {{"board_temp_below_hot_by_c", 5.0},
                                          {"max_fan_speed_pct", 80},
                                          {"sustained_below_hot_minutes", 30},
                                          {"tuner_stable_minutes", 30}};
    json profiles = json::array();
    for (const ThermalProfile& p : DPS_PROFILES) {
        profiles.push_back({{"dangerous_c", p.dangerous_c},
                            {"hot_c", p.hot_c},
                            {"profile", p.profile},
                            {"target_c", p.target_c},
                            {"thresholds_c", json::array({p.target_c, p.hot_c, p.dangerous_c})}});
    }
    doc["thermal_profiles"] = std::move(profiles);
    return descriptor::body(doc);
}

std::string cooling_modes_document() {
    json doc = envelope("cooling_mode",
                        "Cooling-mode taxonomy reference. Read-only; changes no cooling state and issues no hardware "
                        "I/O.",
                        NOTES,
                        "BROVA_OS publishes the full cooling-mode taxonomy (incl. immersion/hydro) + fan-pause "
                        "semantics transparently.",
                        "braiinsos_cooling_mode");
    struct Mode {
        std::string_view mode;
        int value;
    };
    constexpr Mode MODES[] = {{"AUTO", 1}, {"MANUAL", 2}, {"IMMERSION", 4}, {"HYDRO", 5}};
    json modes = json::array();
    for (const Mode& m : MODES) {
        modes.push_back({{"fans_disabled", m.value == 4},
                         {"mode", m.mode},
                         {"requires_pid_loop", m.value == 1 || m.value == 5},
                         {"value", m.value}});
    }
    doc["cooling_modes"] = std::move(modes);
    doc["fan_pause_runtimes"] = json::array({{{"runtime", "LIMITED"}}, {{"runtime", "INDEFINITE"}}});
    doc["hydro_mode_introduced_version"] = "1.4.0";
    doc["pause_mode_introduced_version"] = "1.6.0";
    return descriptor::body(doc);
}

std::string tuning_constraints_document() {
    json doc = envelope("tuning_constraints",
                        "BraiinsOS-RE'd documented tuning-constraint catalog. Read-only; changes no tuning state and "
                        "issues no hardware I/O.",
                        NOTES,
                        "BROVA_OS transparently publishes the documented tuning-constraint envelope (param \u2192 "
                        "category \u2192 min/max).",
                        "braiinsos_constraints");
    json constraints = json::array();
    for (const d::TuningConstraint& c : d::tuning_constraints()) {
        json entry = {{"category", c.category}, {"f64", nullptr}, {"param", c.param}, {"pct", nullptr}, {"u32", nullptr}};
        switch (c.slot) {
            case d::ConstraintSlot::U32: entry["u32"] = bounds(c.min, c.max, c.default_value, true); break;
            case d::ConstraintSlot::F64: entry["f64"] = bounds(c.min, c.max, c.default_value, false); break;
            case d::ConstraintSlot::Pct: entry["pct"] = bounds(c.min, c.max, c.default_value, true); break;
        }
        constraints.push_back(std::move(entry));
    }
    doc["constraint_count"] = constraints.size();
    doc["constraints"] = std::move(constraints);
    return descriptor::body(doc);
}

std::string sensor_outlier_document() {
    json doc = envelope("sensor_outlier",
                        "Canonical temp-sensor outlier-rejection policy. Read-only; no live sensor read; no hardware "
                        "I/O.",
                        NOTES,
                        "BROVA_OS rejects persistently-bad temp-sensor readings from the thermal aggregate (bounded by "
                        "min_per_board so a board never goes fully unmonitored) and publishes the policy.",
                        "sensor_outlier");
    doc["config_default"] = {{"bad_average_threshold_c", 2.0}, {"max_bad_readings", 10}, {"min_per_board", 1}};
    json verdicts = json::array();
    verdicts.push_back({{"meaning", "within tolerance \u2014 used in the thermal aggregate"}, {"verdict", "healthy"}});
    verdicts.push_back(
        {{"meaning", "deviates but has not crossed the consecutive-bad streak threshold"}, {"verdict", "suspect"}});
    verdicts.push_back({{"meaning", "bad for max_bad_readings consecutive ticks \u2014 dropped from aggregate (subject "
                                    "to min_per_board)"},
                        {"verdict", "dropped"}});
    doc["sensor_verdicts"] = std::move(verdicts);
    return descriptor::body(doc);
}

std::string failover_policy_document() {
    json doc = envelope("pool_failover",
                        "Pool-failover policy reference (LuxOS-RE-distilled). Read-only; issues no pool connection or "
                        "hardware I/O.",
                        NOTES,
                        "BROVA_OS exposes the full pool-failover state machine + trigger taxonomy + backoff schedule "
                        "transparently. See also /api/pools.failover for the live runtime snapshot.",
                        "luxos_pool_failover");
    doc["config_default_live_79"] = {
        {"backoff_on_error", true}, {"max_errors", 5}, {"smart_switch_secs", 60}, {"timeout_secs", 5}};
    json triggers = json::array();
    for (std::size_t i = 0; i < std::size(FAILOVER_TRIGGERS); ++i) {
        triggers.push_back({{"drops_from_list", FAILOVER_TRIGGERS[i] == "pool_removed_by_operator"},
                            {"increments_error_counter", i < 5},
                            {"reconnects_same_pool", i >= 5 && i < 8},
                            {"trigger", FAILOVER_TRIGGERS[i]}});
    }
    doc["failover_triggers"] = std::move(triggers);
    json backoff = json::array();
    for (int attempt = 1; attempt <= 6; ++attempt) {
        backoff.push_back({{"attempt", attempt}, {"backoff_secs", std::min(attempt, 4)}});
    }
    doc["linear_backoff_sample"] = std::move(backoff);
    json states = json::array();
    for (std::string_view s : POOL_STATES) {
        states.push_back({{"is_in_handshake", s == "connecting" || s == "subscribed"},
                          {"is_mining_ready", s == "alive"},
                          {"state", s}});
    }
    doc["pool_states"] = std::move(states);
    constexpr std::string_view SMART_SWITCH[] = {"checker_started",    "probe_checking",   "probe_online",
                                                 "probe_offline",      "higher_prio_online", "checker_finished",
                                                 "all_higher_disabled"};
    doc["smart_switch_states"] = texts(SMART_SWITCH);
    return descriptor::body(doc);
}

std::string error_vocab_document() {
    json doc = json::object();
    doc["schema"] = descriptor::schema("error_vocab");
    doc["read_only"] = true;
    doc["note"] =
        "Cross-firmware status/error vocabulary for pyasic/hass-miner parity + honest error surfacing. Read-only; no "
        "hardware I/O.";
    constexpr std::string_view CHAIN[] = {"NORMAL", "SCALING_DOWN", "SHUTDOWN", "RESTART"};
    doc["braiinsos_dps_scale_down_chain"] = texts(CHAIN);
    struct ErrorClass {
        std::string_view cls;
        std::string_view prefix;
    };
    constexpr ErrorClass CLASSES[] = {
        {"os_error", "OS Error:"},
        {"internal_error", "Internal Error:"},
        {"unknown_error", "Unknown Error:"},
        {"json_deserialize", "Failed to deserialize the JSON body"},
        {"json_parse", "Failed to parse the request body as JSON"},
        {"missing_extension", "Missing request extension:"},
        {"content_type_missing", "Expected request with `Content-Type: application/json`"},
        {"file_not_found", "file not found"},
        {"file_read", "error reading file contents"},
        {"persistent_log_fetch", "Failed to fetch persistent log entry:"},
        {"persistent_file_fetch", "Failed to fetch persistent file:"},
        {"upload_read", "error reading file upload content"},
        {"profile_download", "Internal error when downloading profile"},
        {"api_shutdown", "HTTP API shutting down"},
    };
    json classes = json::array();
    for (const ErrorClass& c : CLASSES) classes.push_back({{"class", c.cls}, {"prefix", c.prefix}});
    doc["luxos_error_classes"] = std::move(classes);
    json runtime = json::array();
    runtime.push_back({{"code", 14}, {"error", "invalid_command"}, {"msg_substr", "Invalid command"}});
    runtime.push_back({{"code", 401}, {"error", "invalid_param_value"}, {"msg_substr", "Invalid"}});
    runtime.push_back({{"code", 408}, {"error", "invalid_session_field"}, {"msg_substr", "Invalid field 'session_id'"}});
    doc["luxos_runtime_errors"] = std::move(runtime);
    return descriptor::body(doc);
}

std::string state_machine_document() {
    json doc = json::object();
    doc["schema"] = descriptor::schema("state_machine");
    doc["read_only"] = true;
    doc["note"] = "Canonical policy thresholds only \u2014 not live FSM state; no hardware I/O.";
    doc["mining_loop"] = {{"stall_nonce_age_s", 60}, {"stall_notify_age_s", 120}};
    doc["power_bringup"] = {
        {"_doc",
         "stable_tick_gate is hard-mandated at 5 (no SET_VOLTAGE before 5 stable PIC ticks); refuse_fw_86 "
         "default-true (BROVA_AM2_TRUST_DEGRADED_FW=1 is a lab-only override)."},
        {"psu_disarm_triple_write_count", 3},
        {"refuse_fw_86", true},
        {"stable_tick_gate", 5}};
    doc["watchdog"] = {{"disarm_gap_ms", 1000},
                       {"disarm_triple_write_count", 3},
                       {"dspic_heartbeat_interval_ms", 1000},
                       {"dspic_timeout_s", 10},
                       {"psu_heartbeat_interval_ms", 1000},
                       {"psu_timeout_s", 30},
                       {"stable_tick_gate", 5}};
    constexpr std::string_view OPS[] = {"psu_arm_disarm", "psu_heartbeat", "dspic_heartbeat"};
    doc["watchdog_ops"] = texts(OPS);
    return descriptor::body(doc);
}

std::string recovery_actions_document() {
    json doc = json::object();
    doc["schema"] = descriptor::schema("luxos_recovery");
    doc["note"] =
        "BROVA_OS recovery surface is read-only by default \u2014 these routes are documented for parity reference, "
        "not exposed as live actions.";
    constexpr std::string_view ACTIONS[] = {"reboot", "uninstall", "download_cgminer_conf", "download_luxminer_toml",
                                            "browse_logs"};
    json actions = json::array();
    for (std::string_view a : ACTIONS) actions.push_back({{"action", a}, {"is_destructive", a == "uninstall"}});
    doc["actions"] = std::move(actions);
    json cgi = json::array();
    cgi.push_back({{"cgi", "reboot"}, {"path", "/cgi-bin/reboot.cgi"}});
    cgi.push_back({{"cgi", "uninstall"}, {"path", "/cgi-bin/uninstall.cgi"}});
    cgi.push_back({{"cgi", "get_logs"}, {"path", "/cgi-bin/get_logs.cgi"}});
    cgi.push_back({{"cgi", "download_file"}, {"path", "/cgi-bin/download_file.cgi"}});
    doc["cgi_routes"] = std::move(cgi);
    constexpr std::string_view LOG_GROUPS[] = {"ramdisk_logs", "sdcard_logs", "sdcard_logs2", "nand_logs", "config"};
    doc["log_groups_whitelist"] = texts(LOG_GROUPS);
    doc["luxos_recovery_requires_auth"] = false;
    constexpr std::string_view UNINSTALL[] = {"flash_erase_mtd5",   "set_sysrq_trap", "rm_config_toplevel",
                                              "rm_config_subdirs", "sync",           "flash_erase_mtd11"};
    doc["uninstall_steps"] = texts(UNINSTALL);
    return descriptor::body(doc);
}

std::string psu_bypass_matrix_document() {
    json doc = envelope("psu_bypass",
                        "Kovu-board requirement matrix + BROVA_OS PSU-bypass modes. Read-only catalog; no "
                        "PSU/I2C/hardware I/O.",
                        NOTES,
                        "BROVA_OS requires NO Kovu-PSS / Kovu-HBS board \u2014 PSU model-string and hashboard-detection "
                        "checks were designed out from day 1 (FullBypass enables 120V single-board home mining). The "
                        "kovu_requirement_matrix above is reverse-engineered interop data for cross-firmware tooling.",
                        "psu_bypass");
    constexpr std::string_view MODES[] = {"off", "psu_only", "full_bypass"};
    json modes = json::array();
    for (std::string_view m : MODES) {
        modes.push_back({{"allows_partial_hashboard_population", m == "full_bypass"},
                         {"allows_psu_model_skip", m != "off"},
                         {"mode", m}});
    }
    doc["brovaos_bypass_modes"] = std::move(modes);
    struct Kovu {
        std::string_view firmware;
        std::string_view label;
        bool hashboard;
        bool psu;
    };
    constexpr Kovu MATRIX[] = {
        {"bitmain_stock", "Bitmain stock \u2014 Kovu-PSS required", false, true},
        {"braiins_os", "BraiinsOS \u2014 Kovu-Duo (PSS + HBS) required", true, true},
        {"vnish", "VNish \u2014 Kovu-Duo (PSS + HBS) required", true, true},
        {"lux_os", "LuxOS \u2014 has built-in PSU bypass mode", false, false},
        {"brova_os", "BROVA_OS \u2014 solves both in firmware (no Kovu needed)", false, false},
    };
    json matrix = json::array();
    for (const Kovu& k : MATRIX) {
        matrix.push_back({{"firmware", k.firmware},
                          {"label", k.label},
                          {"needs_hashboard_spoof", k.hashboard},
                          {"needs_psu_spoof", k.psu}});
    }
    doc["kovu_requirement_matrix"] = std::move(matrix);
    return descriptor::body(doc);
}

std::string psu_catalog_document() {
    auto optional = [](const std::optional<std::uint32_t>& v) { return v ? json(*v) : json(nullptr); };
    json models = json::array();
    for (const d::PsuModel& m : d::psu_models()) {
        models.push_back({{"ac_input_max_v", m.ac_input_max_v},
                          {"ac_input_min_v", m.ac_input_min_v},
                          {"compatible_miners", m.compatible_miners},
                          {"efficiency_pct", m.efficiency_pct},
                          {"has_voltage_feedback", m.has_voltage_feedback},
                          {"label", m.label},
                          {"max_current_a", optional(m.max_current_a)},
                          {"max_wattage_110v_w", optional(m.max_wattage_110v_w)},
                          {"max_wattage_220v_w", optional(m.max_wattage_220v_w)},
                          {"model", m.model},
                          {"voltage_max_v", widened(m.voltage_max_v)},
                          {"voltage_min_v", widened(m.voltage_min_v)}});
    }
    json doc = json::object();
    doc["count"] = models.size();
    doc["models"] = std::move(models);
    doc["schema"] = descriptor::schema("psu_model");
    return descriptor::body(doc);
}

std::string thermal_sensors_document() {
    json doc = json::object();
    doc["note"] = "catalog only \u2014 does NOT change live thermal thresholds";
    doc["schema"] = descriptor::schema("luxos_sensor_topology");
    constexpr std::string_view POSITIONS[] = {"TopLeft", "TopRight", "BottomLeft", "BottomRight"};
    doc["sensor_positions"] = texts(POSITIONS);
    doc["thresholds"] = {
        {"hot_c", widened(LUXOS_HOT_C)}, {"panic_c", widened(LUXOS_PANIC_C)}, {"target_c", widened(LUXOS_TARGET_C)}};
    json verdicts = json::array();
    for (float sample : {50.0F, 56.0F, LUXOS_HOT_C + 1.0F, LUXOS_PANIC_C + 1.0F}) {
        verdicts.push_back(
            {{"sample_c", widened(sample)},
             {"verdict", thermal_sample_verdict(sample, LUXOS_TARGET_C, LUXOS_HOT_C, LUXOS_PANIC_C)}});
    }
    doc["verdicts"] = std::move(verdicts);
    return descriptor::body(doc);
}

std::string cold_environment_document() {
    json doc = envelope("cold_environment",
                        "Canonical cold-environment target auto-adjust policy + a deterministic sample curve (pure fn; "
                        "no live sensor read, no hardware I/O).",
                        NOTES,
                        "BROVA_OS transparently exposes its cold-environment chip-temp-target auto-adjust "
                        "(home/space-heater first). Below cold_threshold_c the effective target steps down (bounded by "
                        "max_downshift_c / min_effective_target_c).",
                        "cold_environment");
    doc["config_default"] = {{"cold_threshold_c", widened(COLD_THRESHOLD_C)},
                             {"max_downshift_c", widened(COLD_MAX_DOWNSHIFT_C)},
                             {"min_effective_target_c", widened(COLD_MIN_TARGET_C)},
                             {"slope_c_per_c", widened(COLD_SLOPE)}};
    constexpr float USER_TARGET_C = 55.0F;
    json curve = json::array();
    for (std::optional<float> ambient : {std::optional<float>{}, std::optional<float>{35.0F},
                                         std::optional<float>{20.0F}, std::optional<float>{10.0F},
                                         std::optional<float>{-5.0F}}) {
        curve.push_back({{"ambient_c", widened(ambient)},
                         {"effective_target_c", widened(cold_effective_target(USER_TARGET_C, ambient))},
                         {"user_target_c", widened(USER_TARGET_C)}});
    }
    doc["sample_curve_user_target_55c"] = std::move(curve);
    return descriptor::body(doc);
}

std::string stratum_protocol_document() {
    json doc = envelope("stratum_protocol",
                        "Stratum protocol-support transparency. BROVA_OS implements a Stratum V1 client (the default) "
                        "and an opt-in Stratum V2 (Noise NX) client. Read-only; issues no pool connection.",
                        NOTES,
                        "BROVA_OS ships a Stratum V1 client (the default) and an opt-in Stratum V2 (Noise NX encrypted) "
                        "client. SV2 is config-selected and its live accepted-share proof is still pending. See "
                        "/api/competitive/readiness.",
                        "{stratum_v1_messages,stratum_v2_messages}");
    struct Reject {
        int code;
        std::string_view name;
    };
    constexpr Reject REJECTS[] = {{21, "job_not_found"},       {22, "duplicate_share"}, {23, "low_difficulty"},
                                  {24, "unauthorized_worker"}, {25, "not_subscribed"},  {26, "reserved"},
                                  {27, "invalid_version_mask"}};
    json rejects = json::array();
    for (const Reject& r : REJECTS) rejects.push_back({{"code", r.code}, {"name", r.name}});
    doc["stratum_v1"] = {{"reject_codes", std::move(rejects)}};
    constexpr std::string_view STEPS[] = {"client_hello", "server_hello", "client_finish"};
    json handshake = json::array();
    for (std::size_t i = 0; i < std::size(STEPS); ++i) {
        handshake.push_back({{"direction", i == 1 ? "server_to_client" : "client_to_server"},
                             {"order", i},
                             {"step", STEPS[i]}});
    }
    doc["stratum_v2"] = {{"default_port", 3336},
                         {"max_payload_len", (1U << 24) - 1},
                         {"noise_cipher_suite", "Noise_NX_25519_ChaChaPoly_BLAKE2s"},
                         {"noise_nx_handshake", std::move(handshake)},
                         {"standard_channel_nonce_exhaustion_ths", 1.0}};
    return descriptor::body(doc);
}

std::string mining_ramp_document() {
    json doc = json::object();
    doc["_source"] = "brovand-api-types::{ramp_curve,autotune_phase}";
    doc["schema"] = descriptor::schema("mining_ramp");
    doc["read_only"] = true;
    doc["note"] =
        "Canonical boot-to-mining ramp reference + autotune phase config. Read-only; "
        "classify_ramp_progress(milestone, observed_seconds) is the runtime verdict helper. No hardware I/O.";
    doc["autotune_config_default"] = {{"dec_volt_mv10", 500},
                                      {"end_change_volt_mv10", 150},
                                      {"higher_volt_offset_mv10", 200},
                                      {"hw_error_limit", 0},
                                      {"inc_volt_mv10", 500},
                                      {"phase4_max_rounds", 15},
                                      {"state_lower_percent", widened(0.70F)},
                                      {"state_target_percent", widened(0.95F)},
                                      {"state_time_s", 30}};
    json ramp = json::array();
    for (const d::RampMilestone& m : d::luxos_reference_ramp()) {
        ramp.push_back({{"at_seconds", m.at_seconds},
                        {"description", m.description},
                        {"expected_hashrate_th", widened(m.expected_hashrate_th)},
                        {"expected_watts", m.expected_watts},
                        {"milestone", m.milestone}});
    }
    doc["luxos_reference_ramp"] = std::move(ramp);
    doc["ramp_reference_source"] =
        "LuxOS .79 trace \u2014 S19j Pro BM1362 3x126 (O-live-performance.md); other models scale \u00b120%";
    constexpr std::string_view VERDICTS[] = {"on_track", "ahead", "stuck"};
    doc["ramp_verdicts"] = texts(VERDICTS);
    return descriptor::body(doc);
}

std::string power_presets_document() {
    json models = json::array();
    std::size_t total = 0;
    for (const d::PresetModel& m : d::power_preset_models()) {
        json presets = json::array();
        for (const d::PowerPreset& p : m.presets) presets.push_back(preset_value(p));
        const d::PowerPreset* best = d::sweet_spot(m.presets);
        models.push_back({{"chip_family", m.chip_family},
                          {"model", m.model},
                          {"preset_count", m.presets.size()},
                          {"presets", std::move(presets)},
                          {"sweet_spot", best != nullptr ? preset_value(*best) : json(nullptr)}});
        total += m.presets.size();
    }
    json doc = json::object();
    doc["model_count"] = models.size();
    doc["models"] = std::move(models);
    doc["schema"] = descriptor::schema("power_profile_preset");
    doc["total_presets"] = total;
    return descriptor::body(doc);
}

std::string cgminer_catalog_document() {
    json commands = json::array();
    std::size_t gets = 0;
    std::size_t sets = 0;
    std::size_t destructive = 0;
    std::size_t luxor = 0;
    for (const d::CgminerCatalogEntry& c : d::cgminer_catalog()) {
        commands.push_back({{"destructive", c.destructive},
                            {"doc", c.doc},
                            {"kind", c.kind},
                            {"luxor_extension", c.luxor_extension},
                            {"name", c.name}});
        (c.kind == "get" ? gets : sets) += 1;
        destructive += c.destructive ? 1 : 0;
        luxor += c.luxor_extension ? 1 : 0;
    }
    json doc = json::object();
    doc["count"] = commands.size();
    doc["commands"] = std::move(commands);
    doc["destructive"] = destructive;
    doc["get_count"] = gets;
    doc["luxor_extensions"] = luxor;
    doc["schema"] = descriptor::schema("cgminer_catalog");
    doc["set_count"] = sets;
    doc["total"] = gets + sets;
    return descriptor::body(doc);
}

}  // namespace brovand_api::rest::late
