// This system's power, cooling, tuning, sensor and failover policies, the
// diagnostics vocabularies and the hardware, mining and protocol references.

#include <brovand_api/routes/catalogs/descriptors.hpp>

#include "envelope.hpp"

#include <brovand_api_types/descriptors.hpp>

#include <algorithm>

namespace brovand_api::rest {

namespace d = brovand_api_types::descriptors;
using descriptor::document;
using descriptor::objects;
using descriptor::read_only_schema;
using descriptor::text_pairs;
using descriptor::TextPair;
using descriptor::texts;
using descriptor::widened;
using descriptor::Writer;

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

void write_preset(Writer& w, const d::PowerPreset& p) {
    w.begin_object()
        .member("hashrate_th", widened(p.hashrate_th))
        .member("j_per_th", widened(p.j_per_th))
        .member("watts", p.watts)
        .end_object();
}

void write_bounds(Writer& w, std::string_view slot, const d::TuningConstraint& c) {
    w.key(slot).begin_object();
    if (c.slot == d::ConstraintSlot::F64) {
        w.member("default", c.default_value).member("max", c.max).member("min", c.min);
    } else {
        w.member("default", static_cast<std::uint32_t>(c.default_value))
            .member("max", static_cast<std::uint32_t>(c.max))
            .member("min", static_cast<std::uint32_t>(c.min));
    }
    w.end_object();
}

void write_slot(Writer& w, std::string_view slot, d::ConstraintSlot kind, const d::TuningConstraint& c) {
    if (c.slot == kind) {
        write_bounds(w, slot, c);
    } else {
        w.key(slot).null();
    }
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
    return document([](Writer& w) {
        w.member("_source", "brovand-api-types::braiinsos_dps_configuration");
        w.member("dps_introduced_version", "1.4.0");
        w.key("dps_modes").begin_array();
        w.begin_object().member("mode", "NORMAL").member("value", 1).end_object();
        w.begin_object().member("mode", "BOOST").member("value", 2).end_object();
        w.end_array();
        w.member("note", "Dynamic-Power-Scaling reference. Read-only; changes no power state and issues no hardware I/O.");
        w.member("notes",
                 "BROVA_OS publishes the DPS mode set + per-family thermal-threshold table + scale-up conditions "
                 "transparently.");
        w.member("on_start_target_percent_introduced_version", "1.9.0");
        w.member("read_only", true);
        w.key("scale_up_conditions_default").begin_object();
        w.member("board_temp_below_hot_by_c", 5.0)
            .member("max_fan_speed_pct", 80)
            .member("sustained_below_hot_minutes", 30)
            .member("tuner_stable_minutes", 30)
            .end_object();
        w.member("schema", "brovand-api-types::dps_configuration v1");
        w.key("thermal_profiles").begin_array();
        for (const ThermalProfile& p : DPS_PROFILES) {
            w.begin_object()
                .member("dangerous_c", p.dangerous_c)
                .member("hot_c", p.hot_c)
                .member("profile", p.profile)
                .member("target_c", p.target_c);
            w.key("thresholds_c").begin_array().value(p.target_c).value(p.hot_c).value(p.dangerous_c).end_array();
            w.end_object();
        }
        w.end_array();
    });
}

std::string cooling_modes_document() {
    return document([](Writer& w) {
        struct Mode {
            std::string_view mode;
            int value;
        };
        constexpr Mode MODES[] = {{"AUTO", 1}, {"MANUAL", 2}, {"IMMERSION", 4}, {"HYDRO", 5}};
        w.member("_source", "brovand-api-types::braiinsos_cooling_mode");
        objects(w, "cooling_modes", MODES, [](Writer& o, const Mode& m) {
            o.member("fans_disabled", m.value == 4)
                .member("mode", m.mode)
                .member("requires_pid_loop", m.value == 1 || m.value == 5)
                .member("value", m.value);
        });
        w.key("fan_pause_runtimes").begin_array();
        w.begin_object().member("runtime", "LIMITED").end_object();
        w.begin_object().member("runtime", "INDEFINITE").end_object();
        w.end_array();
        w.member("hydro_mode_introduced_version", "1.4.0");
        w.member("note", "Cooling-mode taxonomy reference. Read-only; changes no cooling state and issues no hardware I/O.");
        w.member("notes",
                 "BROVA_OS publishes the full cooling-mode taxonomy (incl. immersion/hydro) + fan-pause semantics "
                 "transparently.");
        w.member("pause_mode_introduced_version", "1.6.0");
        read_only_schema(w, "cooling_mode");
    });
}

std::string tuning_constraints_document() {
    return document([](Writer& w) {
        const auto constraints = d::tuning_constraints();
        w.member("_source", "brovand-api-types::braiinsos_constraints");
        w.member("constraint_count", constraints.size());
        w.key("constraints").begin_array();
        for (const d::TuningConstraint& c : constraints) {
            w.begin_object().member("category", c.category);
            write_slot(w, "f64", d::ConstraintSlot::F64, c);
            w.member("param", c.param);
            write_slot(w, "pct", d::ConstraintSlot::Pct, c);
            write_slot(w, "u32", d::ConstraintSlot::U32, c);
            w.end_object();
        }
        w.end_array();
        w.member("note",
                 "BraiinsOS-RE'd documented tuning-constraint catalog. Read-only; changes no tuning state and issues "
                 "no hardware I/O.");
        w.member("notes",
                 "BROVA_OS transparently publishes the documented tuning-constraint envelope (param \u2192 category "
                 "\u2192 min/max).");
        read_only_schema(w, "tuning_constraints");
    });
}

std::string sensor_outlier_document() {
    return document([](Writer& w) {
        constexpr TextPair VERDICTS[] = {
            {"within tolerance \u2014 used in the thermal aggregate", "healthy"},
            {"deviates but has not crossed the consecutive-bad streak threshold", "suspect"},
            {"bad for max_bad_readings consecutive ticks \u2014 dropped from aggregate (subject to min_per_board)",
             "dropped"},
        };
        w.member("_source", "brovand-api-types::sensor_outlier");
        w.key("config_default").begin_object();
        w.member("bad_average_threshold_c", 2.0).member("max_bad_readings", 10).member("min_per_board", 1);
        w.end_object();
        w.member("note", "Canonical temp-sensor outlier-rejection policy. Read-only; no live sensor read; no hardware I/O.");
        w.member("notes",
                 "BROVA_OS rejects persistently-bad temp-sensor readings from the thermal aggregate (bounded by "
                 "min_per_board so a board never goes fully unmonitored) and publishes the policy.");
        read_only_schema(w, "sensor_outlier");
        text_pairs(w, "sensor_verdicts", {"meaning", "verdict"}, VERDICTS);
    });
}

std::string failover_policy_document() {
    return document([](Writer& w) {
        constexpr std::string_view SMART_SWITCH[] = {"checker_started",  "probe_checking",     "probe_online",
                                                     "probe_offline",    "higher_prio_online", "checker_finished",
                                                     "all_higher_disabled"};
        w.member("_source", "brovand-api-types::luxos_pool_failover");
        w.key("config_default_live_79").begin_object();
        w.member("backoff_on_error", true).member("max_errors", 5).member("smart_switch_secs", 60).member("timeout_secs", 5);
        w.end_object();
        w.key("failover_triggers").begin_array();
        for (std::size_t i = 0; i < std::size(FAILOVER_TRIGGERS); ++i) {
            w.begin_object()
                .member("drops_from_list", FAILOVER_TRIGGERS[i] == "pool_removed_by_operator")
                .member("increments_error_counter", i < 5)
                .member("reconnects_same_pool", i >= 5 && i < 8)
                .member("trigger", FAILOVER_TRIGGERS[i])
                .end_object();
        }
        w.end_array();
        w.key("linear_backoff_sample").begin_array();
        for (int attempt = 1; attempt <= 6; ++attempt) {
            w.begin_object().member("attempt", attempt).member("backoff_secs", std::min(attempt, 4)).end_object();
        }
        w.end_array();
        w.member("note",
                 "Pool-failover policy reference (LuxOS-RE-distilled). Read-only; issues no pool connection or "
                 "hardware I/O.");
        w.member("notes",
                 "BROVA_OS exposes the full pool-failover state machine + trigger taxonomy + backoff schedule "
                 "transparently. See also /api/pools.failover for the live runtime snapshot.");
        objects(w, "pool_states", POOL_STATES, [](Writer& o, std::string_view s) {
            o.member("is_in_handshake", s == "connecting" || s == "subscribed")
                .member("is_mining_ready", s == "alive")
                .member("state", s);
        });
        read_only_schema(w, "pool_failover");
        texts(w, "smart_switch_states", SMART_SWITCH);
    });
}

std::string error_vocab_document() {
    return document([](Writer& w) {
        constexpr std::string_view CHAIN[] = {"NORMAL", "SCALING_DOWN", "SHUTDOWN", "RESTART"};
        constexpr TextPair CLASSES[] = {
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
        struct RuntimeError {
            int code;
            std::string_view error;
            std::string_view msg_substr;
        };
        constexpr RuntimeError RUNTIME[] = {
            {14, "invalid_command", "Invalid command"},
            {401, "invalid_param_value", "Invalid"},
            {408, "invalid_session_field", "Invalid field 'session_id'"},
        };
        texts(w, "braiinsos_dps_scale_down_chain", CHAIN);
        text_pairs(w, "luxos_error_classes", {"class", "prefix"}, CLASSES);
        objects(w, "luxos_runtime_errors", RUNTIME, [](Writer& o, const RuntimeError& e) {
            o.member("code", e.code).member("error", e.error).member("msg_substr", e.msg_substr);
        });
        w.member("note",
                 "Cross-firmware status/error vocabulary for pyasic/hass-miner parity + honest error surfacing. "
                 "Read-only; no hardware I/O.");
        read_only_schema(w, "error_vocab");
    });
}

std::string state_machine_document() {
    return document([](Writer& w) {
        constexpr std::string_view OPS[] = {"psu_arm_disarm", "psu_heartbeat", "dspic_heartbeat"};
        w.key("mining_loop").begin_object().member("stall_nonce_age_s", 60).member("stall_notify_age_s", 120).end_object();
        w.member("note", "Canonical policy thresholds only \u2014 not live FSM state; no hardware I/O.");
        w.key("power_bringup").begin_object();
        w.member("_doc",
                 "stable_tick_gate is hard-mandated at 5 (no SET_VOLTAGE before 5 stable PIC ticks); refuse_fw_86 "
                 "default-true (BROVA_AM2_TRUST_DEGRADED_FW=1 is a lab-only override).")
            .member("psu_disarm_triple_write_count", 3)
            .member("refuse_fw_86", true)
            .member("stable_tick_gate", 5)
            .end_object();
        read_only_schema(w, "state_machine");
        w.key("watchdog").begin_object();
        w.member("disarm_gap_ms", 1000)
            .member("disarm_triple_write_count", 3)
            .member("dspic_heartbeat_interval_ms", 1000)
            .member("dspic_timeout_s", 10)
            .member("psu_heartbeat_interval_ms", 1000)
            .member("psu_timeout_s", 30)
            .member("stable_tick_gate", 5)
            .end_object();
        texts(w, "watchdog_ops", OPS);
    });
}

std::string recovery_actions_document() {
    return document([](Writer& w) {
        constexpr std::string_view ACTIONS[] = {"reboot", "uninstall", "download_cgminer_conf",
                                                "download_luxminer_toml", "browse_logs"};
        constexpr TextPair CGI[] = {{"reboot", "/cgi-bin/reboot.cgi"},
                               {"uninstall", "/cgi-bin/uninstall.cgi"},
                               {"get_logs", "/cgi-bin/get_logs.cgi"},
                               {"download_file", "/cgi-bin/download_file.cgi"}};
        constexpr std::string_view LOG_GROUPS[] = {"ramdisk_logs", "sdcard_logs", "sdcard_logs2", "nand_logs",
                                                   "config"};
        constexpr std::string_view UNINSTALL[] = {"flash_erase_mtd5",  "set_sysrq_trap", "rm_config_toplevel",
                                                  "rm_config_subdirs", "sync",           "flash_erase_mtd11"};
        objects(w, "actions", ACTIONS, [](Writer& o, std::string_view a) {
            o.member("action", a).member("is_destructive", a == "uninstall");
        });
        text_pairs(w, "cgi_routes", {"cgi", "path"}, CGI);
        texts(w, "log_groups_whitelist", LOG_GROUPS);
        w.member("luxos_recovery_requires_auth", false);
        w.member("note",
                 "BROVA_OS recovery surface is read-only by default \u2014 these routes are documented for parity "
                 "reference, not exposed as live actions.");
        w.member("schema", "brovand-api-types::luxos_recovery v1");
        texts(w, "uninstall_steps", UNINSTALL);
    });
}

std::string psu_bypass_matrix_document() {
    return document([](Writer& w) {
        constexpr std::string_view MODES[] = {"off", "psu_only", "full_bypass"};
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
        w.member("_source", "brovand-api-types::psu_bypass");
        objects(w, "brovaos_bypass_modes", MODES, [](Writer& o, std::string_view m) {
            o.member("allows_partial_hashboard_population", m == "full_bypass")
                .member("allows_psu_model_skip", m != "off")
                .member("mode", m);
        });
        objects(w, "kovu_requirement_matrix", MATRIX, [](Writer& o, const Kovu& k) {
            o.member("firmware", k.firmware)
                .member("label", k.label)
                .member("needs_hashboard_spoof", k.hashboard)
                .member("needs_psu_spoof", k.psu);
        });
        w.member("note",
                 "Kovu-board requirement matrix + BROVA_OS PSU-bypass modes. Read-only catalog; no PSU/I2C/hardware "
                 "I/O.");
        w.member("notes",
                 "BROVA_OS requires NO Kovu-PSS / Kovu-HBS board \u2014 PSU model-string and hashboard-detection "
                 "checks were designed out from day 1 (FullBypass enables 120V single-board home mining). The "
                 "kovu_requirement_matrix above is reverse-engineered interop data for cross-firmware tooling.");
        read_only_schema(w, "psu_bypass");
    });
}

std::string psu_catalog_document() {
    return document([](Writer& w) {
        const auto models = d::psu_models();
        w.member("count", models.size());
        objects(w, "models", models, [](Writer& o, const d::PsuModel& m) {
            o.member("ac_input_max_v", m.ac_input_max_v)
                .member("ac_input_min_v", m.ac_input_min_v)
                .member("compatible_miners", m.compatible_miners)
                .member("efficiency_pct", m.efficiency_pct)
                .member("has_voltage_feedback", m.has_voltage_feedback)
                .member("label", m.label)
                .member("max_current_a", m.max_current_a)
                .member("max_wattage_110v_w", m.max_wattage_110v_w)
                .member("max_wattage_220v_w", m.max_wattage_220v_w)
                .member("model", m.model)
                .member("voltage_max_v", widened(m.voltage_max_v))
                .member("voltage_min_v", widened(m.voltage_min_v));
        });
        w.member("schema", "brovand-api-types::psu_model v1");
    });
}

std::string thermal_sensors_document() {
    return document([](Writer& w) {
        constexpr std::string_view POSITIONS[] = {"TopLeft", "TopRight", "BottomLeft", "BottomRight"};
        w.member("note", "catalog only \u2014 does NOT change live thermal thresholds");
        w.member("schema", "brovand-api-types::luxos_sensor_topology v1");
        texts(w, "sensor_positions", POSITIONS);
        w.key("thresholds").begin_object();
        w.member("hot_c", widened(LUXOS_HOT_C)).member("panic_c", widened(LUXOS_PANIC_C)).member("target_c", widened(LUXOS_TARGET_C));
        w.end_object();
        constexpr float SAMPLES[] = {50.0F, 56.0F, LUXOS_HOT_C + 1.0F, LUXOS_PANIC_C + 1.0F};
        objects(w, "verdicts", SAMPLES, [](Writer& o, float sample) {
            o.member("sample_c", widened(sample))
                .member("verdict", thermal_sample_verdict(sample, LUXOS_TARGET_C, LUXOS_HOT_C, LUXOS_PANIC_C));
        });
    });
}

std::string cold_environment_document() {
    return document([](Writer& w) {
        constexpr float USER_TARGET_C = 55.0F;
        w.member("_source", "brovand-api-types::cold_environment");
        w.key("config_default").begin_object();
        w.member("cold_threshold_c", widened(COLD_THRESHOLD_C))
            .member("max_downshift_c", widened(COLD_MAX_DOWNSHIFT_C))
            .member("min_effective_target_c", widened(COLD_MIN_TARGET_C))
            .member("slope_c_per_c", widened(COLD_SLOPE))
            .end_object();
        w.member("note",
                 "Canonical cold-environment target auto-adjust policy + a deterministic sample curve (pure fn; no "
                 "live sensor read, no hardware I/O).");
        w.member("notes",
                 "BROVA_OS transparently exposes its cold-environment chip-temp-target auto-adjust "
                 "(home/space-heater first). Below cold_threshold_c the effective target steps down (bounded by "
                 "max_downshift_c / min_effective_target_c).");
        w.member("read_only", true);
        w.key("sample_curve_user_target_55c").begin_array();
        for (std::optional<float> ambient : {std::optional<float>{}, std::optional<float>{35.0F},
                                             std::optional<float>{20.0F}, std::optional<float>{10.0F},
                                             std::optional<float>{-5.0F}}) {
            w.begin_object()
                .member("ambient_c", widened(ambient))
                .member("effective_target_c", widened(cold_effective_target(USER_TARGET_C, ambient)))
                .member("user_target_c", widened(USER_TARGET_C))
                .end_object();
        }
        w.end_array();
        w.member("schema", "brovand-api-types::cold_environment v1");
    });
}

std::string stratum_protocol_document() {
    return document([](Writer& w) {
        struct Reject {
            int code;
            std::string_view name;
        };
        constexpr Reject REJECTS[] = {{21, "job_not_found"},       {22, "duplicate_share"}, {23, "low_difficulty"},
                                      {24, "unauthorized_worker"}, {25, "not_subscribed"},  {26, "reserved"},
                                      {27, "invalid_version_mask"}};
        constexpr std::string_view STEPS[] = {"client_hello", "server_hello", "client_finish"};
        w.member("_source", "brovand-api-types::{stratum_v1_messages,stratum_v2_messages}");
        w.member("note",
                 "Stratum protocol-support transparency. BROVA_OS implements a Stratum V1 client (the default) and an "
                 "opt-in Stratum V2 (Noise NX) client. Read-only; issues no pool connection.");
        w.member("notes",
                 "BROVA_OS ships a Stratum V1 client (the default) and an opt-in Stratum V2 (Noise NX encrypted) "
                 "client. SV2 is config-selected and its live accepted-share proof is still pending. See "
                 "/api/competitive/readiness.");
        read_only_schema(w, "stratum_protocol");
        w.key("stratum_v1").begin_object().key("reject_codes").begin_array();
        for (const Reject& r : REJECTS) w.begin_object().member("code", r.code).member("name", r.name).end_object();
        w.end_array().end_object();
        w.key("stratum_v2").begin_object();
        w.member("default_port", 3336)
            .member("max_payload_len", (1U << 24) - 1)
            .member("noise_cipher_suite", "Noise_NX_25519_ChaChaPoly_BLAKE2s");
        w.key("noise_nx_handshake").begin_array();
        for (std::size_t i = 0; i < std::size(STEPS); ++i) {
            w.begin_object()
                .member("direction", i == 1 ? "server_to_client" : "client_to_server")
                .member("order", i)
                .member("step", STEPS[i])
                .end_object();
        }
        w.end_array();
        w.member("standard_channel_nonce_exhaustion_ths", 1.0).end_object();
    });
}

std::string mining_ramp_document() {
    return document([](Writer& w) {
        constexpr std::string_view VERDICTS[] = {"on_track", "ahead", "stuck"};
        w.member("_source", "brovand-api-types::{ramp_curve,autotune_phase}");
        w.key("autotune_config_default").begin_object();
        w.member("dec_volt_mv10", 500)
            .member("end_change_volt_mv10", 150)
            .member("higher_volt_offset_mv10", 200)
            .member("hw_error_limit", 0)
            .member("inc_volt_mv10", 500)
            .member("phase4_max_rounds", 15)
            .member("state_lower_percent", widened(0.70F))
            .member("state_target_percent", widened(0.95F))
            .member("state_time_s", 30)
            .end_object();
        objects(w, "luxos_reference_ramp", d::luxos_reference_ramp(), [](Writer& o, const d::RampMilestone& m) {
            o.member("at_seconds", m.at_seconds)
                .member("description", m.description)
                .member("expected_hashrate_th", widened(m.expected_hashrate_th))
                .member("expected_watts", m.expected_watts)
                .member("milestone", m.milestone);
        });
        w.member("note",
                 "Canonical boot-to-mining ramp reference + autotune phase config. Read-only; "
                 "classify_ramp_progress(milestone, observed_seconds) is the runtime verdict helper. No hardware I/O.");
        w.member("ramp_reference_source",
                 "LuxOS .79 trace \u2014 S19j Pro BM1362 3x126 (O-live-performance.md); other models scale \u00b120%");
        texts(w, "ramp_verdicts", VERDICTS);
        read_only_schema(w, "mining_ramp");
    });
}

std::string power_presets_document() {
    return document([](Writer& w) {
        const auto models = d::power_preset_models();
        std::size_t total = 0;
        w.member("model_count", models.size());
        w.key("models").begin_array();
        for (const d::PresetModel& m : models) {
            w.begin_object()
                .member("chip_family", m.chip_family)
                .member("model", m.model)
                .member("preset_count", m.presets.size());
            w.key("presets").begin_array();
            for (const d::PowerPreset& p : m.presets) write_preset(w, p);
            w.end_array();
            w.key("sweet_spot");
            if (const d::PowerPreset* best = d::sweet_spot(m.presets)) {
                write_preset(w, *best);
            } else {
                w.null();
            }
            w.end_object();
            total += m.presets.size();
        }
        w.end_array();
        w.member("schema", "brovand-api-types::power_profile_preset v1");
        w.member("total_presets", total);
    });
}

std::string cgminer_catalog_document() {
    return document([](Writer& w) {
        const auto catalog = d::cgminer_catalog();
        std::size_t gets = 0;
        std::size_t destructive = 0;
        std::size_t luxor = 0;
        w.key("commands").begin_array();
        for (const d::CgminerCatalogEntry& c : catalog) {
            w.begin_object()
                .member("destructive", c.destructive)
                .member("doc", c.doc)
                .member("kind", c.kind)
                .member("luxor_extension", c.luxor_extension)
                .member("name", c.name)
                .end_object();
            gets += c.kind == "get" ? 1 : 0;
            destructive += c.destructive ? 1 : 0;
            luxor += c.luxor_extension ? 1 : 0;
        }
        w.end_array();
        w.member("count", catalog.size())
            .member("destructive", destructive)
            .member("get_count", gets)
            .member("luxor_extensions", luxor)
            .member("schema", "brovand-api-types::cgminer_catalog v1")
            .member("set_count", catalog.size() - gets)
            .member("total", catalog.size());
    });
}

}  // namespace brovand_api::rest
