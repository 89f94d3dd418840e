// This system's power, cooling, tuning, sensor and failover policies, the
// diagnostics vocabularies and the hardware, mining and protocol references.

#include <brovand_api/routes/catalogs/descriptors.hpp>

#include "envelopes.hpp"

#include <brovand_api_types/descriptors.hpp>

#include <algorithm>

namespace brovand_api::rest {

namespace d = brovand_api_types::descriptors;
using namespace descriptor;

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
    return document(DPS, [](Body& w) {
        struct Mode {
            std::string_view mode;
            int value;
        };
        constexpr Mode MODES[] = {{"NORMAL", 1}, {"BOOST", 2}};
        w.member("dps_introduced_version", "1.4.0");
        objects(w, "dps_modes", MODES, [](Writer& o, const Mode& m) { o.member("mode", m.mode).member("value", m.value); });
        w.member("on_start_target_percent_introduced_version", "1.9.0");
        object(w, "scale_up_conditions_default", [](Writer& o) {
            o.member("board_temp_below_hot_by_c", 5.0)
                .member("max_fan_speed_pct", 80)
                .member("sustained_below_hot_minutes", 30)
                .member("tuner_stable_minutes", 30);
        });
        objects(w, "thermal_profiles", DPS_PROFILES, [](Writer& o, const ThermalProfile& p) {
            o.member("dangerous_c", p.dangerous_c)
                .member("hot_c", p.hot_c)
                .member("profile", p.profile)
                .member("target_c", p.target_c);
            o.key("thresholds_c").begin_array().value(p.target_c).value(p.hot_c).value(p.dangerous_c).end_array();
        });
    });
}

std::string cooling_modes_document() {
    return document(COOLING_MODES, [](Body& w) {
        struct Mode {
            std::string_view mode;
            int value;
        };
        constexpr Mode MODES[] = {{"AUTO", 1}, {"MANUAL", 2}, {"IMMERSION", 4}, {"HYDRO", 5}};
        constexpr std::string_view PAUSE_RUNTIMES[] = {"LIMITED", "INDEFINITE"};
        objects(w, "cooling_modes", MODES, [](Writer& o, const Mode& m) {
            o.member("fans_disabled", m.value == 4)
                .member("mode", m.mode)
                .member("requires_pid_loop", m.value == 1 || m.value == 5)
                .member("value", m.value);
        });
        objects(w, "fan_pause_runtimes", PAUSE_RUNTIMES, [](Writer& o, std::string_view r) { o.member("runtime", r); });
        w.member("hydro_mode_introduced_version", "1.4.0");
        w.member("pause_mode_introduced_version", "1.6.0");
    });
}

std::string tuning_constraints_document() {
    return document(TUNING_CONSTRAINTS, [](Body& w) {
        const auto constraints = d::tuning_constraints();
        const auto row = [](Writer& o, const d::TuningConstraint& c) {
            o.member("category", c.category);
            write_slot(o, "f64", d::ConstraintSlot::F64, c);
            o.member("param", c.param);
            write_slot(o, "pct", d::ConstraintSlot::Pct, c);
            write_slot(o, "u32", d::ConstraintSlot::U32, c);
        };
        counted_objects(w, "constraint_count", "constraints", constraints, row);
    });
}

std::string sensor_outlier_document() {
    return document(SENSOR_OUTLIER, [](Body& w) {
        constexpr TextPair VERDICTS[] = {
            {"within tolerance \u2014 used in the thermal aggregate", "healthy"},
            {"deviates but has not crossed the consecutive-bad streak threshold", "suspect"},
            {"bad for max_bad_readings consecutive ticks \u2014 dropped from aggregate (subject to min_per_board)",
             "dropped"},
        };
        object(w, "config_default", [](Writer& o) {
            o.member("bad_average_threshold_c", 2.0).member("max_bad_readings", 10).member("min_per_board", 1);
        });
        text_pairs(w, "sensor_verdicts", {"meaning", "verdict"}, VERDICTS);
    });
}

std::string failover_policy_document() {
    return document(FAILOVER_POLICY, [](Body& w) {
        constexpr std::string_view SMART_SWITCH[] = {"checker_started",  "probe_checking",     "probe_online",
                                                     "probe_offline",    "higher_prio_online", "checker_finished",
                                                     "all_higher_disabled"};
        object(w, "config_default_live_79", [](Writer& o) {
            o.member("backoff_on_error", true).member("max_errors", 5).member("smart_switch_secs", 60).member("timeout_secs", 5);
        });
        Writer& triggers = w.key("failover_triggers").begin_array();
        for (std::size_t i = 0; i < std::size(FAILOVER_TRIGGERS); ++i) {
            triggers.begin_object()
                .member("drops_from_list", FAILOVER_TRIGGERS[i] == "pool_removed_by_operator")
                .member("increments_error_counter", i < 5)
                .member("reconnects_same_pool", i >= 5 && i < 8)
                .member("trigger", FAILOVER_TRIGGERS[i])
                .end_object();
        }
        triggers.end_array();
        Writer& backoff = w.key("linear_backoff_sample").begin_array();
        for (int attempt = 1; attempt <= 6; ++attempt) {
            backoff.begin_object().member("attempt", attempt).member("backoff_secs", std::min(attempt, 4)).end_object();
        }
        backoff.end_array();
        objects(w, "pool_states", POOL_STATES, [](Writer& o, std::string_view s) {
            o.member("is_in_handshake", s == "connecting" || s == "subscribed")
                .member("is_mining_ready", s == "alive")
                .member("state", s);
        });
        texts(w, "smart_switch_states", SMART_SWITCH);
    });
}

std::string error_vocab_document() {
    return document(ERROR_VOCAB, [](Body& w) {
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
    });
}

std::string state_machine_document() {
    return document(STATE_MACHINE, [](Body& w) {
        constexpr std::string_view OPS[] = {"psu_arm_disarm", "psu_heartbeat", "dspic_heartbeat"};
        object(w, "mining_loop", [](Writer& o) {
            o.member("stall_nonce_age_s", 60).member("stall_notify_age_s", 120);
        });
        object(w, "power_bringup", [](Writer& o) {
            o.member("_doc",
                     "stable_tick_gate is hard-mandated at 5 (no SET_VOLTAGE before 5 stable PIC ticks); refuse_fw_86 "
                     "default-true (BROVA_AM2_TRUST_DEGRADED_FW=1 is a lab-only override).")
                .member("psu_disarm_triple_write_count", 3)
                .member("refuse_fw_86", true)
                .member("stable_tick_gate", 5);
        });
        object(w, "watchdog", [](Writer& o) {
            o.member("disarm_gap_ms", 1000)
                .member("disarm_triple_write_count", 3)
                .member("dspic_heartbeat_interval_ms", 1000)
                .member("dspic_timeout_s", 10)
                .member("psu_heartbeat_interval_ms", 1000)
                .member("psu_timeout_s", 30)
                .member("stable_tick_gate", 5);
        });
        texts(w, "watchdog_ops", OPS);
    });
}

std::string recovery_actions_document() {
    return document(RECOVERY_ACTIONS, [](Body& w) {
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
        texts(w, "uninstall_steps", UNINSTALL);
    });
}

std::string psu_bypass_matrix_document() {
    return document(PSU_BYPASS_MATRIX, [](Body& w) {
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
    });
}

std::string psu_catalog_document() {
    return document({.read_only = std::nullopt, .schema = "psu_model"}, [](Body& w) {
        const auto models = d::psu_models();
        counted_objects(w, "count", "models", models, [](Writer& o, const d::PsuModel& m) {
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
    });
}

std::string thermal_sensors_document() {
    return document(THERMAL_SENSORS, [](Body& w) {
        constexpr std::string_view POSITIONS[] = {"TopLeft", "TopRight", "BottomLeft", "BottomRight"};
        texts(w, "sensor_positions", POSITIONS);
        object(w, "thresholds", [](Writer& o) {
            o.member("hot_c", widened(LUXOS_HOT_C))
                .member("panic_c", widened(LUXOS_PANIC_C))
                .member("target_c", widened(LUXOS_TARGET_C));
        });
        constexpr float SAMPLES[] = {50.0F, 56.0F, LUXOS_HOT_C + 1.0F, LUXOS_PANIC_C + 1.0F};
        objects(w, "verdicts", SAMPLES, [](Writer& o, float sample) {
            o.member("sample_c", widened(sample))
                .member("verdict", thermal_sample_verdict(sample, LUXOS_TARGET_C, LUXOS_HOT_C, LUXOS_PANIC_C));
        });
    });
}

std::string cold_environment_document() {
    return document(COLD_ENVIRONMENT, [](Body& w) {
        constexpr float USER_TARGET_C = 55.0F;
        constexpr std::optional<float> AMBIENTS[] = {std::nullopt, 35.0F, 20.0F, 10.0F, -5.0F};
        object(w, "config_default", [](Writer& o) {
            o.member("cold_threshold_c", widened(COLD_THRESHOLD_C))
                .member("max_downshift_c", widened(COLD_MAX_DOWNSHIFT_C))
                .member("min_effective_target_c", widened(COLD_MIN_TARGET_C))
                .member("slope_c_per_c", widened(COLD_SLOPE));
        });
        objects(w, "sample_curve_user_target_55c", AMBIENTS, [](Writer& o, std::optional<float> ambient) {
            o.member("ambient_c", widened(ambient))
                .member("effective_target_c", widened(cold_effective_target(USER_TARGET_C, ambient)))
                .member("user_target_c", widened(USER_TARGET_C));
        });
    });
}

std::string stratum_protocol_document() {
    return document(STRATUM_PROTOCOL, [](Body& w) {
        struct Reject {
            int code;
            std::string_view name;
        };
        constexpr Reject REJECTS[] = {{21, "job_not_found"},       {22, "duplicate_share"}, {23, "low_difficulty"},
                                      {24, "unauthorized_worker"}, {25, "not_subscribed"},  {26, "reserved"},
                                      {27, "invalid_version_mask"}};
        constexpr std::string_view STEPS[] = {"client_hello", "server_hello", "client_finish"};
        object(w, "stratum_v1", [&REJECTS](Writer& v1) {
            objects(v1, "reject_codes", REJECTS,
                    [](Writer& o, const Reject& r) { o.member("code", r.code).member("name", r.name); });
        });
        object(w, "stratum_v2", [&STEPS](Writer& v2) {
            v2.member("default_port", 3336)
                .member("max_payload_len", (1U << 24) - 1)
                .member("noise_cipher_suite", "Noise_NX_25519_ChaChaPoly_BLAKE2s");
            Writer& steps = v2.key("noise_nx_handshake").begin_array();
            for (std::size_t i = 0; i < std::size(STEPS); ++i) {
                steps.begin_object()
                    .member("direction", i == 1 ? "server_to_client" : "client_to_server")
                    .member("order", i)
                    .member("step", STEPS[i])
                    .end_object();
            }
            steps.end_array();
            v2.member("standard_channel_nonce_exhaustion_ths", 1.0);
        });
    });
}

std::string mining_ramp_document() {
    return document(MINING_RAMP, [](Body& w) {
        constexpr std::string_view VERDICTS[] = {"on_track", "ahead", "stuck"};
        object(w, "autotune_config_default", [](Writer& o) {
            o.member("dec_volt_mv10", 500)
                .member("end_change_volt_mv10", 150)
                .member("higher_volt_offset_mv10", 200)
                .member("hw_error_limit", 0)
                .member("inc_volt_mv10", 500)
                .member("phase4_max_rounds", 15)
                .member("state_lower_percent", widened(0.70F))
                .member("state_target_percent", widened(0.95F))
                .member("state_time_s", 30);
        });
        objects(w, "luxos_reference_ramp", d::luxos_reference_ramp(), [](Writer& o, const d::RampMilestone& m) {
            o.member("at_seconds", m.at_seconds)
                .member("description", m.description)
                .member("expected_hashrate_th", widened(m.expected_hashrate_th))
                .member("expected_watts", m.expected_watts)
                .member("milestone", m.milestone);
        });
        w.member("ramp_reference_source",
                 "LuxOS .79 trace \u2014 S19j Pro BM1362 3x126 (O-live-performance.md); other models scale \u00b120%");
        texts(w, "ramp_verdicts", VERDICTS);
    });
}

std::string power_presets_document() {
    return document({.read_only = std::nullopt, .schema = "power_profile_preset"}, [](Body& w) {
        const auto models = d::power_preset_models();
        std::size_t total = 0;
        counted_objects(w, "model_count", "models", models, [&total](Writer& o, const d::PresetModel& m) {
            o.member("chip_family", m.chip_family).member("model", m.model).member("preset_count", m.presets.size());
            o.key("presets").begin_array();
            for (const d::PowerPreset& p : m.presets) write_preset(o, p);
            o.end_array();
            o.key("sweet_spot");
            if (const d::PowerPreset* best = d::sweet_spot(m.presets)) {
                write_preset(o, *best);
            } else {
                o.null();
            }
            total += m.presets.size();
        });
        w.member("total_presets", total);
    });
}

std::string cgminer_catalog_document() {
    return document({.read_only = std::nullopt, .schema = "cgminer_catalog"}, [](Body& w) {
        const auto catalog = d::cgminer_catalog();
        std::size_t gets = 0;
        std::size_t destructive = 0;
        std::size_t luxor = 0;
        objects(w, "commands", catalog, [&](Writer& o, const d::CgminerCatalogEntry& c) {
            o.member("destructive", c.destructive)
                .member("doc", c.doc)
                .member("kind", c.kind)
                .member("luxor_extension", c.luxor_extension)
                .member("name", c.name);
            gets += c.kind == "get" ? 1 : 0;
            destructive += c.destructive ? 1 : 0;
            luxor += c.luxor_extension ? 1 : 0;
        });
        w.member("count", catalog.size());
        w.member("destructive", destructive);
        w.member("get_count", gets);
        w.member("luxor_extensions", luxor);
        w.member("set_count", catalog.size() - gets);
        w.member("total", catalog.size());
    });
}

}  // namespace brovand_api::rest
