// The configuration check: every rule in its fixed order, first failure wins.
// Pool rules live in validate_pool.cpp, the autotuner's in
// validate_autotuner.cpp.

#include <brovand/config/validate.hpp>
#include <brovand_thermal/offgrid.hpp>

#include "validate_rules.hpp"

#include <brovand/config/offgrid.hpp>
#include <brovand/config/validate_autotuner.hpp>
#include <brovand_api/routes/energy/solar_support.hpp>
#include <brovand_common/ascii_case.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/net.hpp>
#include <brovand_common/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace brovand::config {

namespace {

namespace ascii_case = brovand_common::ascii_case;

namespace env = brovand_common::env;
namespace fs = brovand_common::fs;
namespace text = brovand_common::text;
using brovand_common::fail;
using brovand_common::Status;
using detail::is_blank;

// ---- platform inputs --------------------------------------------------------

// Trimmed content of an identity file; an unreadable one reads as empty,
// which matches no board.
std::string identity_file(const fs::Root& root, std::string_view path) {
    auto content = fs::read_to_string(root, path);
    if (!content) return {};
    return std::string(text::trim(*content));
}

bool env_is_exactly_one(std::string_view name) {
    const auto v = env::var(name);
    return v && *v == "1";
}

bool is_am1_s9_board(const fs::Root& root) {
    if (env_is_exactly_one("BROVA_FORCE_AM1_S9_VOLTAGE_CLAMP")) return true;
    if (ascii_case::equals_ignoring_case(identity_file(root, "/etc/brovaos/board_target"), "am1-s9")) return true;
    const std::string platform = ascii_case::to_lower(identity_file(root, "/etc/brovaos/platform"));
    return platform == "am1-s9" || platform.find("bm1-s9") != std::string::npos;
}

bool is_am2_board(const fs::Root& root) {
    if (env_is_exactly_one("BROVA_FORCE_AM2_VOLTAGE_CLAMP")) return true;
    if (ascii_case::equals_ignoring_case(identity_file(root, "/etc/brovaos/board_family"), "am2")) return true;
    return identity_file(root, "/etc/brovaos/platform").starts_with("zynq-bm3-am2");
}

// The operator's opt-in to the long cold-reset hold of the AM2 chains.
bool long_reset_hold_allowed() {
    const auto v = env::var("BROVA_AM2_HB_RESET_LONG_HOLD");
    return v && text::is_truthy(text::trim(*v));
}

// ---- temperatures and donation share ----------------------------------------

// Above this a unit is no longer safe to run in a living space.
constexpr unsigned RESIDENTIAL_MAX_TEMP_C = 90;

// The name goes to the host and into every notification and discovery
// record, so it keeps to RFC 1123 labels; empty means none was set.
Status check_hostname(const GeneralConfig& g) {
    if (g.hostname.empty()) return {};
    auto name = brovand_common::net::validate_hostname(g.hostname);
    if (!name) return fail(fmt::format("general.hostname is invalid: {}", name.error()));
    return {};
}

Status check_temperatures(const BrovandConfig& cfg) {
    const ThermalConfig& t = cfg.thermal;
    if (t.target_temp_c >= t.hot_temp_c) {
        return fail(fmt::format("thermal.target_temp_c ({}) must be less than thermal.hot_temp_c ({})",
                                unsigned{t.target_temp_c}, unsigned{t.hot_temp_c}));
    }
    if (t.hot_temp_c >= t.dangerous_temp_c) {
        return fail(fmt::format("thermal.hot_temp_c ({}) must be less than thermal.dangerous_temp_c ({})",
                                unsigned{t.hot_temp_c}, unsigned{t.dangerous_temp_c}));
    }
    if (t.dangerous_temp_c > RESIDENTIAL_MAX_TEMP_C) {
        return fail(fmt::format("thermal.dangerous_temp_c ({}) must be <= 90 (residential safety limit)",
                                unsigned{t.dangerous_temp_c}));
    }
    const unsigned hacker_override = cfg.mode.hacker.dangerous_temp_override;
    if (hacker_override > RESIDENTIAL_MAX_TEMP_C) {
        return fail(fmt::format("mode.hacker.dangerous_temp_override ({}) must be <= 90 (residential safety limit)",
                                hacker_override));
    }
    return {};
}

Status check_donation_share(const DonationConfig& d) {
    if (d.percent < 0.0F || d.percent > 5.0F) {
        return fail(fmt::format("donation.percent ({}) must be between 0.0 and 5.0", text::display_f32(d.percent)));
    }
    if (d.cycle_duration_s < 60 || d.cycle_duration_s > 86400) {
        return fail(fmt::format("donation.cycle_duration_s ({}) must be between 60 and 86400", d.cycle_duration_s));
    }
    return {};
}

// ---- network_block (checked even while disabled) ----------------------------

Status check_network_block(const NetworkBlockConfig& nb) {
    const std::string_view url = text::trim(nb.local_node_rpc_url);
    if (url.empty()) return fail("network_block.local_node_rpc_url must not be empty");
    if (url.size() < 7 || !(url.starts_with("http://") || url.starts_with("https://"))) {
        return fail("network_block.local_node_rpc_url must start with http:// or https://");
    }
    // Credentials in the URL would end up in logs and API replies; an "@"
    // further on, in the path, is harmless.
    std::string_view authority = url.substr(url.find("://") + 3);
    authority = authority.substr(0, authority.find('/'));
    if (authority.find('@') != std::string_view::npos) {
        return fail("network_block.local_node_rpc_url must not embed credentials; use user/password fields instead");
    }
    if (nb.request_timeout_ms < 250 || nb.request_timeout_ms > 3000) {
        return fail("network_block.request_timeout_ms must be between 250 and 3000");
    }
    if (nb.cache_ttl_ms < 5000 || nb.cache_ttl_ms > 300000) {
        return fail("network_block.cache_ttl_ms must be between 5000 and 300000");
    }
    if (nb.public_fallback_enabled) {
        return fail("network_block.public_fallback_enabled is not supported until an allowlisted provider design "
                    "exists");
    }
    return {};
}

// ---- API bind address and pipeline snapshot ---------------------------------

Status check_http_bind(const ApiConfig& api) {
    // Only numeric text: a host name would be resolved at bind time and could
    // expose the API on an address nobody chose.
    if (!brovand_common::net::parse_ip_addr(api.http_bind)) {
        return fail(fmt::format("api.http_bind ('{}') must be an IP address such as 0.0.0.0, 127.0.0.1, or ::",
                                api.http_bind));
    }
    return {};
}

Status check_pipeline_snapshot(const MiningPipelineSnapshotConfig& s) {
    if (s.enabled && s.stale_after_ms == 0) {
        return fail("mining.pipeline_snapshot.stale_after_ms must be > 0 when mining.pipeline_snapshot.enabled is "
                    "true");
    }
    return {};
}

// ---- recovery ladder, serial devices, chips, power --------------------------

Status check_recovery_ladder(const HashrateRecoveryLadderConfig& l) {
    if (!l.enabled) return {};
    if (l.max_attempts == 0) return fail("recovery_ladder.max_attempts must be >= 1 when enabled");
    if (l.cooldown_s == 0) return fail("recovery_ladder.cooldown_s must be >= 1 when enabled");
    if (l.startup_grace_s == 0) return fail("recovery_ladder.startup_grace_s must be >= 1 when enabled");
    if (l.recovered_hold_s == 0) return fail("recovery_ladder.recovered_hold_s must be >= 1 when enabled");
    return {};
}

Status check_serial_devices(const MiningConfig& m) {
    if (!m.serial_devices) return {};
    const auto& devices = *m.serial_devices;
    if (devices.empty()) {
        return fail("mining.serial_devices cannot be empty; remove it or list at least one tty path");
    }
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const std::string& entry = devices[i];
        const std::string_view trimmed = text::trim(entry);
        if (trimmed.empty()) return fail(fmt::format("mining.serial_devices[{}] cannot be empty", i));
        // The prefix is tested on the text as written: a leading blank would
        // make the open fail later, on the mining thread.
        if (!entry.starts_with("/dev/ttyS")) {
            return fail(fmt::format("mining.serial_devices[{}] ('{}') must be a /dev/ttyS* chain UART path", i, entry));
        }
        if (!seen.insert(trimmed).second) {
            return fail(fmt::format("mining.serial_devices contains duplicate path '{}'", trimmed));
        }
    }
    return {};
}

Status check_chips(const MiningConfig& m) {
    if (m.serial_chip_count && *m.serial_chip_count == 0) {
        return fail("mining.serial_chip_count must be >= 1 (0 chips is not a valid chain geometry; it divide-by-zero "
                    "panics chain address assignment at init)");
    }
    if (m.min_chip_fraction) {
        const float f = *m.min_chip_fraction;
        if (!std::isfinite(f) || f < 0.0F || f > 1.0F) {
            return fail(fmt::format("mining.min_chip_fraction ({}) must be a finite fraction between 0.0 and 1.0",
                                    text::display_f32(f)));
        }
    }
    return {};
}

Status check_power(const PowerConfig& p) {
    if (p.target_watts > p.max_watts) {
        return fail(fmt::format("power.target_watts ({}) cannot exceed power.max_watts ({})", p.target_watts,
                                p.max_watts));
    }
    // Checked even when the override is off, so switching it on later cannot
    // bring a typo into force.
    if (p.psu_override) {
        const double v = p.psu_override->voltage_v;
        if (v <= 5.0 || v > 20.0) {
            return fail(fmt::format(
                "power.psu_override.voltage_v ({}) is outside the sane PSU rail range (5.0-20.0 V). This is the PSU "
                "OUTPUT rail (APW3/APW7 ~12.0-14.0 V), NOT the ~1.3 V chip voltage. A value this far out is almost "
                "always a typo; set it to the PSU's physically-set output (default 12.0).",
                text::fixed_f64(v, 2)));
        }
    }
    return {};
}

// ---- off-grid battery thresholds --------------------------------------------

Status check_offgrid(const PowerConfig& p) {
    if (!p.offgrid || !p.offgrid->enabled) return {};
    const OffGridConfig& og = *p.offgrid;
    const BatteryThresholds t = battery_thresholds(og);
    auto volts = [](float v) { return text::fixed_f32(v, 1); };
    // Written as "not below" so that a threshold that is not a number fails.
    if (!(t.critical_v < t.low_v)) {
        return fail(fmt::format("offgrid: critical_v ({}) must be less than low_v ({})", volts(t.critical_v),
                                volts(t.low_v)));
    }
    if (!(t.low_v < t.high_v)) {
        return fail(
            fmt::format("offgrid: low_v ({}) must be less than high_v ({})", volts(t.low_v), volts(t.high_v)));
    }
    if (!(t.high_v < t.full_v)) {
        return fail(
            fmt::format("offgrid: high_v ({}) must be less than full_v ({})", volts(t.high_v), volts(t.full_v)));
    }
    if (!(t.recovery_v > t.critical_v)) {
        return fail(fmt::format("offgrid: recovery_v ({}) must be greater than critical_v ({}) to prevent permanent "
                                "sleep",
                                volts(t.recovery_v), volts(t.critical_v)));
    }
    if (t.critical_v < 5.0F) {
        return fail(fmt::format("offgrid: critical_v ({}) is dangerously low \u2014 no battery can safely discharge "
                                "below 5V",
                                volts(t.critical_v)));
    }
    if (og.loop_interval_ms < 500 || og.loop_interval_ms > brovand_thermal::OFFGRID_LOOP_INTERVAL_MAX_MS) {
        return fail(brovand_thermal::offgrid_loop_interval_refusal(og.loop_interval_ms));
    }
    return {};
}

// ---- fans and thermal night mode --------------------------------------------

// Highest duty the fan-control block is verified for, and the cap on the
// idle duty that keeps a home unit quiet.
constexpr unsigned FAN_PWM_MAX = 100;
constexpr unsigned FAN_IDLE_PWM_SAFETY_MAX = 30;

bool hour_out_of_range(std::uint8_t h) { return h > 23; }
bool utc_offset_out_of_range(std::int8_t h) { return h < -12 || h > 14; }

Status check_fans(const ThermalConfig& t) {
    const unsigned min = t.fan_min_pwm;
    const unsigned max = t.fan_max_pwm;
    const unsigned idle = t.fan_idle_pwm;
    if (min > max) return fail(fmt::format("thermal.fan_min_pwm ({}) must be <= thermal.fan_max_pwm ({})", min, max));
    if (max > FAN_PWM_MAX) {
        return fail(fmt::format("thermal.fan_max_pwm ({}) must be <= {} (verified fan-control PWM range)", max,
                                FAN_PWM_MAX));
    }
    if (idle > max) {
        return fail(fmt::format("thermal.fan_idle_pwm ({}) must be <= thermal.fan_max_pwm ({})", idle, max));
    }
    if (idle > FAN_IDLE_PWM_SAFETY_MAX) {
        return fail(fmt::format(
            "thermal.fan_idle_pwm ({}) must be <= {} (PWM_SAFETY_MAX \u2014 home-mining absolute fan cap)", idle,
            FAN_IDLE_PWM_SAFETY_MAX));
    }
    const NightModeConfig& n = t.night_mode;
    if (!n.enabled) return {};
    if (hour_out_of_range(n.start_hour) || hour_out_of_range(n.end_hour)) {
        return fail(fmt::format("thermal.night_mode start_hour ({}) / end_hour ({}) must each be 0-23 (24h clock) "
                                "when night_mode is enabled \u2014 an out-of-range hour silently disables the night "
                                "fan/frequency cap.",
                                unsigned{n.start_hour}, unsigned{n.end_hour}));
    }
    if (utc_offset_out_of_range(n.timezone_offset_hours)) {
        return fail(fmt::format("thermal.night_mode.timezone_offset_hours ({}) must be in [-12, 14] (whole-hour UTC "
                                "offset, e.g. -5 for EST).",
                                int{n.timezone_offset_hours}));
    }
    return {};
}

// ---- curtailment ------------------------------------------------------------

Status check_curtailment(const PowerConfig& p) {
    if (!p.curtailment || !p.curtailment->enabled) return {};
    const CurtailmentScheduleConfig& c = *p.curtailment;
    if (hour_out_of_range(c.start_hour) || hour_out_of_range(c.end_hour)) {
        return fail(fmt::format("power.curtailment start_hour ({}) / end_hour ({}) must each be 0-23 (24h clock) "
                                "when curtailment is enabled.",
                                unsigned{c.start_hour}, unsigned{c.end_hour}));
    }
    if (c.start_hour == c.end_hour) {
        return fail(fmt::format("power.curtailment start_hour and end_hour are both {} \u2014 an empty window never "
                                "curtails. Set distinct hours (the window may wrap past midnight, e.g. "
                                "start_hour=22, end_hour=6).",
                                unsigned{c.start_hour}));
    }
    if (utc_offset_out_of_range(c.timezone_offset_hours)) {
        return fail(fmt::format("power.curtailment.timezone_offset_hours ({}) must be in [-12, 14] (whole-hour UTC "
                                "offset, e.g. -5 for EST).",
                                int{c.timezone_offset_hours}));
    }
    if (c.poll_interval_s < 5 || c.poll_interval_s > 3600) {
        return fail(fmt::format("power.curtailment.poll_interval_s ({}) must be between 5 and 3600 seconds.",
                                c.poll_interval_s));
    }
    return {};
}

// ---- reject rate, PSU, hash board, solar ------------------------------------

Status check_psu_and_hashboard(const BrovandConfig& cfg) {
    if (cfg.pool.reject_rate_failover_pct && *cfg.pool.reject_rate_failover_pct > 100) {
        return fail(fmt::format("pool.reject_rate_failover_pct ({}) must be between 0 and 100 (0 = disabled)",
                                unsigned{*cfg.pool.reject_rate_failover_pct}));
    }
    const PsuConfig& psu = cfg.psu;
    if (psu.transport != "kernel_i2c" && psu.transport != "gpio_bitbang") {
        return fail(fmt::format("psu.transport ('{}') must be 'kernel_i2c' or 'gpio_bitbang'", psu.transport));
    }
    if (psu.voltage_mv < 10000 || psu.voltage_mv > 16000) {
        return fail(fmt::format(
            "psu.voltage_mv ({}) is outside the sane PSU rail range (10000-16000 mV). This is the PSU OUTPUT rail "
            "(APW121215a = 15200 mV), NOT the per-chain mining.voltage_mv. A value this far out is almost always a "
            "typo (dropped or extra decimal); the HAL would silently clamp it to 11.96-15.20 V at write time. Set "
            "psu.voltage_mv to the real rail target (default 15200).",
            psu.voltage_mv));
    }
    const std::string& parser = cfg.hashboard.eeprom_parser;
    if (parser != "auto" && parser != "bhb42" && parser != "x21_aes") {
        return fail(fmt::format("hashboard.eeprom_parser ('{}') must be one of: auto, bhb42, x21_aes", parser));
    }
    return {};
}

constexpr std::array<std::string_view, 7> SOLAR_PROVIDERS = {"manual",  "victron",   "bridge", "ecoflow",
                                                             "enphase", "solaredge", "tesla"};
constexpr std::array<std::string_view, 6> ECOFLOW_ENDPOINT_SCHEMES = {"http://",  "https://", "mqtt://",
                                                                      "mqtts://", "ws://",    "wss://"};

Status check_solar(const PowerConfig& p) {
    if (!p.solar) return {};
    const SolarConfig& s = *p.solar;
    const std::string_view provider = text::trim(s.inverterBrand);
    const auto support = brovand_api::rest::SolarProvider::parse(provider);

    const unsigned threshold = s.batteryThresholdPct;
    const unsigned hysteresis = s.batteryWakeHysteresisPct;
    if (threshold > 100) {
        return fail(fmt::format("power.solar.battery_threshold_pct ({}) must be between 0 and 100", threshold));
    }
    if (hysteresis > 50) {
        return fail(fmt::format("power.solar.battery_wake_hysteresis_pct ({}) must be between 0 and 50", hysteresis));
    }
    if (threshold + hysteresis > 100) {
        return fail(fmt::format("power.solar battery threshold {}% plus wake hysteresis {}% must stay at or below 100%",
                                threshold, hysteresis));
    }
    if (s.providerMaxSampleAgeMs > 300000) {
        return fail(fmt::format("power.solar.provider_max_sample_age_ms ({}) must be 0-300000 ms",
                                s.providerMaxSampleAgeMs));
    }
    const unsigned samples = s.providerFailureHysteresisSamples;
    if (samples < 1 || samples > 10) {
        return fail(
            fmt::format("power.solar.provider_failure_hysteresis_samples ({}) must be between 1 and 10", samples));
    }
    if (s.hybridImportDeadbandWatts > 5000) {
        return fail(fmt::format("power.solar.hybrid_import_deadband_watts ({}) must be between 0 and 5000 W",
                                s.hybridImportDeadbandWatts));
    }
    if (provider.empty()) return fail("power.solar.inverter_brand cannot be empty");
    if (std::find(SOLAR_PROVIDERS.begin(), SOLAR_PROVIDERS.end(), provider) == SOLAR_PROVIDERS.end()) {
        return fail(fmt::format("power.solar provider '{}' is not supported; use manual, victron, bridge, ecoflow, "
                                "enphase, solaredge, or tesla",
                                provider));
    }
    if (s.enabled && !support.live_backend) {
        return fail(fmt::format("power.solar provider '{}' cannot be enabled for active enforcement yet. {}", provider,
                                support.stage_reason.value_or("This provider is staged only.")));
    }
    if (provider != "manual" && is_blank(s.apiEndpoint)) {
        return fail("power.solar.api_endpoint is required for non-manual solar providers");
    }
    if (provider == "ecoflow") {
        const std::string_view endpoint = s.apiEndpoint;
        const bool accepted = std::any_of(ECOFLOW_ENDPOINT_SCHEMES.begin(), ECOFLOW_ENDPOINT_SCHEMES.end(),
                                          [&](std::string_view scheme) { return endpoint.starts_with(scheme); });
        if (!accepted) {
            return fail("power.solar provider 'ecoflow' requires an HTTP(S) or MQTT/WS endpoint that serves one of the "
                        "supported normalized EcoFlow bridge payload shapes; direct EcoFlow auth/protocol coverage is "
                        "intentionally out of scope");
        }
    }
    return {};
}

// ---- chip clock and chip-rail voltage ---------------------------------------

constexpr unsigned AM1_S9_RAIL_MAX_MV = 9400;
constexpr unsigned AM2_RAIL_MAX_MV = 14500;

Status check_chip_rail(const MiningConfig& m, const fs::Root& root) {
    const unsigned freq = m.frequency_mhz;
    const unsigned mv = m.voltage_mv;
    // 0 leaves the value to the board profile.
    if (freq != 0 && (freq < 50 || freq > 1200)) {
        return fail(fmt::format("mining.frequency_mhz ({}) is outside safe range (50-1200 MHz)", freq));
    }
    if (mv != 0 && (mv < 5000 || mv > 20000)) {
        return fail(fmt::format("mining.voltage_mv ({}) is outside safe range (5000-20000 mV)", mv));
    }
    if (mv > AM1_S9_RAIL_MAX_MV && is_am1_s9_board(root)) {
        return fail(fmt::format("mining.voltage_mv ({}) exceeds am1-s9 PIC16 chip-rail ceiling {} mV. S9/BM1387 "
                                "voltage is commanded through a PIC DAC whose safe maximum is 9.40 V; reduce "
                                "voltage_mv to <= {} or leave it at 0 for profile auto-detect.",
                                mv, AM1_S9_RAIL_MAX_MV, AM1_S9_RAIL_MAX_MV));
    }
    const double floor = m.degraded_hashrate_alert_floor_ghs;
    // A negative zero compares equal to zero and passes.
    if (!std::isfinite(floor) || floor < 0.0) {
        return fail(fmt::format("mining.degraded_hashrate_alert_floor_ghs ({}) must be a finite, non-negative GH/s "
                                "value (0 = disabled)",
                                text::display_f64(floor)));
    }
    const double pct = m.degraded_hashrate_alert_pct;
    if (!std::isfinite(pct) || pct < 0.0 || pct > 100.0) {
        return fail(fmt::format("mining.degraded_hashrate_alert_pct ({}) must be a finite value in 0-100 (0 = "
                                "disabled)",
                                text::display_f64(pct)));
    }
    if (mv > AM2_RAIL_MAX_MV && is_am2_board(root)) {
        return fail(fmt::format(
            "mining.voltage_mv ({}) exceeds am2 chip-rail ceiling 14500 mV. BHB42xxx hashboards via APW121215a/dsPIC "
            "regulators are not specified above 14.5 V chip-rail and exceeding it risks dsPIC corruption and EEPROM "
            "damage (see .74 hb2 incident 2026-04-29). Reduce voltage_mv to <= 14500. Note: voltage_mv is the "
            "per-CHAIN chip rail the dsPIC regulates to \u2014 NOT the PSU rail (which is set via [psu].voltage_mv at "
            "~15.2 V upstream).",
            mv));
    }
    return {};
}

// ---- AM2 timings, PID interval, operating mode ------------------------------

constexpr std::uint64_t AM2_SLEEP_CEILING_MS = 10000;
constexpr std::uint64_t AM2_LONG_RESET_HOLD_CEILING_MS = 120000;

Status check_am2_timings_and_mode(const BrovandConfig& cfg) {
    const MiningConfig& m = cfg.mining;
    if (m.am2_post_eeprom_dspic_grace_ms > AM2_SLEEP_CEILING_MS) {
        return fail(fmt::format(
            "mining.am2_post_eeprom_dspic_grace_ms ({}) exceeds the 10_000 ms (10 s) safety ceiling \u2014 values "
            "above this stall the hybrid-mining run thread for an unbounded window and are almost always a typo. "
            "The default is 2000 ms (4\u00d7 BraiinsOS RESET_DELAY); set to 0 to disable the grace sleep entirely. "
            "See CE review `docs/reviews/2026-05-22-wave22-expert-review/CE-architecture-review.md` \u00a75.",
            m.am2_post_eeprom_dspic_grace_ms));
    }
    const std::uint64_t hold_ceiling =
        long_reset_hold_allowed() ? AM2_LONG_RESET_HOLD_CEILING_MS : AM2_SLEEP_CEILING_MS;
    if (m.am2_reset_hold_ms > hold_ceiling) {
        return fail(fmt::format(
            "mining.am2_reset_hold_ms ({}) exceeds the {} ms safety ceiling \u2014 it holds all four chain RESET "
            "lines LOW for that long on the cold-boot run thread and is almost always a typo. Default 4000; 0 "
            "disables the extended hold. For the bosminer-faithful ~92 s cold-reset hold (W1 RE 2026-06-13), set "
            "BROVA_AM2_HB_RESET_LONG_HOLD=1 to raise the ceiling to 120_000 ms.",
            m.am2_reset_hold_ms, hold_ceiling));
    }
    if (m.am2_post_enable_settle_ms > AM2_SLEEP_CEILING_MS) {
        return fail(fmt::format(
            "mining.am2_post_enable_settle_ms ({}) exceeds the 10_000 ms (10 s) safety ceiling \u2014 values above "
            "this stall the run thread AFTER the chip rail is energized (Phase 3c), leaving boards at 13.7 V with no "
            "nonce-timeout feedback for the stall window. Default 4000; 0 to disable.",
            m.am2_post_enable_settle_ms));
    }
    const float pid = cfg.thermal.pid_interval_s;
    if (!std::isfinite(pid) || pid <= 0.0F || pid > 60.0F) {
        return fail(fmt::format("thermal.pid_interval_s ({}) must be finite and in (0, 60] s. A non-finite or "
                                "overflowing interval aborts the daemon while the boards are powered, and a longer "
                                "one defeats the thermal loop's reaction time. Default is 5.0 (the BM1387 time "
                                "constant is ~2-4 s).",
                                text::display_f32(pid)));
    }
    const std::string mode = ascii_case::to_lower(text::trim(cfg.mode.active));
    if (mode != "home" && mode != "standard" && mode != "hacker" && mode != "mining") {
        return fail(fmt::format("mode.active ('{}') is not a known mode \u2014 expected one of home | standard | "
                                "hacker (alias: mining). An unknown value is silently coerced to Standard, discarding "
                                "operator intent on the field that gates the quiet/home thermal posture.",
                                cfg.mode.active));
    }
    return {};
}

// ---- watchdog ---------------------------------------------------------------

Status check_watchdog(const WatchdogConfig& w) {
    if (!w.enabled) return {};
    if (w.kick_interval_s == 0) {
        return fail("watchdog.kick_interval_s must be > 0 when watchdog.enabled is true. A zero interval aborts the "
                    "daemon right after the hardware watchdog is armed, and the SoC then reboots by itself. Default "
                    "is 5.");
    }
    if (w.kick_interval_s >= w.timeout_s) {
        return fail(fmt::format("watchdog.kick_interval_s ({}) must be less than watchdog.timeout_s ({}) \u2014 a "
                                "kick interval at or above the hardware timeout means even a healthy daemon cannot "
                                "kick before the watchdog fires, so the SoC reboots on a working unit. Default is "
                                "kick=5 / timeout=30.",
                                w.kick_interval_s, w.timeout_s));
    }
    return {};
}

}  // namespace

Status validate(const BrovandConfig& cfg, const fs::Root& root) {
    if (auto s = check_hostname(cfg.general); !s) return s;
    if (auto s = check_temperatures(cfg); !s) return s;
    if (auto s = check_donation_share(cfg.donation); !s) return s;
    if (auto s = check_network_block(cfg.network_block); !s) return s;
    if (auto s = check_http_bind(cfg.api); !s) return s;
    if (auto s = check_pipeline_snapshot(cfg.mining.pipeline_snapshot); !s) return s;
    if (auto s = check_recovery_ladder(cfg.mining.recovery_ladder); !s) return s;
    if (auto s = check_serial_devices(cfg.mining); !s) return s;
    if (auto s = check_chips(cfg.mining); !s) return s;
    if (auto s = check_power(cfg.power); !s) return s;
    if (auto s = validate_autotuner_settings(cfg.autotuner); !s) return s;
    if (auto s = check_offgrid(cfg.power); !s) return s;
    if (auto s = check_fans(cfg.thermal); !s) return s;
    if (auto s = check_curtailment(cfg.power); !s) return s;
    if (auto s = detail::check_mining_gate(cfg); !s) return s;
    if (auto s = detail::check_pool_entries(cfg.pool); !s) return s;
    if (auto s = detail::check_pool_routing(cfg.pool); !s) return s;
    if (auto s = check_psu_and_hashboard(cfg); !s) return s;
    if (auto s = check_solar(cfg.power); !s) return s;
    if (auto s = detail::check_donation_pools(cfg.donation); !s) return s;
    if (auto s = check_chip_rail(cfg.mining, root); !s) return s;
    if (auto s = check_am2_timings_and_mode(cfg); !s) return s;
    return check_watchdog(cfg.watchdog);
}

std::optional<board_identity::ModelChipInfo> configured_model(const MiningConfig& mining) {
    if (!mining.model) return std::nullopt;
    return board_identity::chip_label_for_model(*mining.model);
}

std::vector<std::string> serial_device_list(const MiningConfig& mining) {
    if (mining.serial_devices && !mining.serial_devices->empty()) return *mining.serial_devices;
    if (mining.serial_device) return {*mining.serial_device};
    return {"/dev/ttyS2"};
}

}  // namespace brovand::config
