// The home-heater routes: the status screen, the presets and the power
// target, night mode (and the wizard's quiet hours), the room temperature and
// the home history.
#include "handlers.hpp"
#include "routes/setup/answers.hpp"
#include "routes/posture/observation.hpp"

#include <brovand_api/capability_gate.hpp>
#include <brovand_api/config/config_checks.hpp>
#include <brovand_common/unix_time.hpp>
#include <brovand_api/fs_util.hpp>
#include <brovand_api/history.hpp>
#include <brovand_api/http/readers.hpp>
#include <brovand_api/config/config_cache.hpp>
#include <brovand_api/config/config_document.hpp>
#include <brovand_api/config/config_table.hpp>
#include <brovand_api/nullable_json.hpp>
#include <brovand_api/router/host_utils.hpp>
#include <brovand_api/routes/status/power_summary.hpp>
#include <brovand_api/config/power_target.hpp>
#include <brovand_api/routes/history/stats.hpp>
#include <brovand_api/routes/history/audit_log.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/decode.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>

namespace brovand_api::rest {

// Body of POST /api/home/target. Both fields are optional to the decoder, so an empty object
// decodes; home_set_target then insists on at least one of them and lets watts win when both are
// present.
struct HomeTargetRequest {
    std::optional<std::string> preset;
    std::optional<std::uint32_t> watts;
};

// Body of the night-mode and quiet-hours POST. The optional fields tell an omitted key from a sent
// one, and home_set_night_mode fills an omitted one with its fixed default, not with the value
// already stored.
struct NightModeRequest {
    bool enabled = false;
    std::optional<std::uint8_t> start_hour;
    std::optional<std::uint8_t> end_hour;
    std::optional<std::uint8_t> max_fan_pwm;
    std::optional<std::uint8_t> power_reduction_pct;
};

// The temperature is a required key, so the 0.0 here is just an initial value and not a default a
// client can get by leaving the key out.
struct RoomTempRequest {
    float temp_c = 0.0F;
};

namespace decode = brovand_common::decode;

// The type_identity argument carries no data; it selects the overload for one request type. The
// spec is a function-local static, built once on the first call, so the returned reference stays
// valid for later decodes. The other two overloads follow the same pattern.
const decode::RecordSpec<HomeTargetRequest>& decode_spec(std::type_identity<HomeTargetRequest>) {
    using R = HomeTargetRequest;
    static const decode::RecordSpec<R> spec = decode::record<R>(
        "HomeTargetRequest", decode::UnknownKeys::Skip,
        {decode::field<&R::preset>("preset"), decode::field<&R::watts>("watts")});
    return spec;
}

const decode::RecordSpec<NightModeRequest>& decode_spec(std::type_identity<NightModeRequest>) {
    using R = NightModeRequest;
    // Only enabled is required. Unknown keys are skipped, so a client may send extra fields
    // without being refused.
    static const decode::RecordSpec<R> spec = decode::record<R>(
        "NightModeRequest", decode::UnknownKeys::Skip,
        {decode::field<&R::enabled>("enabled", decode::Need::Required), decode::field<&R::start_hour>("start_hour"),
         decode::field<&R::end_hour>("end_hour"), decode::field<&R::max_fan_pwm>("max_fan_pwm"),
         decode::field<&R::power_reduction_pct>("power_reduction_pct")});
    return spec;
}

const decode::RecordSpec<RoomTempRequest>& decode_spec(std::type_identity<RoomTempRequest>) {
    using R = RoomTempRequest;
    static const decode::RecordSpec<R> spec = decode::record<R>(
        "RoomTempRequest", decode::UnknownKeys::Skip, {decode::field<&R::temp_c>("temp_c", decode::Need::Required)});
    return spec;
}

namespace {

namespace blog = brovand_common::log;
using answers::TARGET;
using nlohmann::json;
using brovand_api::nullable_json::finite_or_null;

constexpr std::string_view HOME_ACTOR = "rest_dashboard";
// These bounds apply to a wattage sent by the client. A preset's wattage is taken from the table
// without this check, so the table's entries have to stay within 50 to 1800 themselves.
constexpr std::uint32_t MIN_HOME_WATTS = 50;
constexpr std::uint32_t MAX_HOME_WATTS = 1800;
// Used when the configuration has no integer power.circuit_capacity_watts. It is a separate
// constant from the target maximum although both are 1800, so changing one does not move the
// other.
constexpr std::uint32_t DEFAULT_CIRCUIT_WATTS = 1800;

// One selectable heat level. Only name and watts take part in setting a target; the noise, hash
// rate and texts are fixed figures shown by the presets route and are not compared with live
// readings.
struct HomePreset {
    std::string_view name;
    std::uint32_t watts;
    float noise_db_s9;
    float hashrate_ths;
    std::string_view display_name;
    std::string_view description;
};

// home_presets lists the entries in this order and home_set_target looks them up by exact name.
// The refusal text for an unknown preset spells the five names out by hand, so adding or renaming
// an entry means changing that text too.
constexpr std::array<HomePreset, 5> HOME_PRESETS{{
    {"whisper", 300, 35.0F, 4.5F, "Low Power (300W)",
     "Minimal heat; acoustic result requires live RPM/noise verification"},
    {"low", 500, 40.0F, 7.5F, "Low Heat (500W)", "Gentle warmth; noise is RPM-dependent"},
    {"medium", 800, 48.0F, 10.5F, "Comfortable (800W)", "Balanced heat target; verify fan RPM for acoustic result"},
    {"high", 1200, 58.0F, 13.5F, "Toasty (1200W)", "Strong heat output; noise depends on platform fan floor"},
    {"max", 1400, 65.0F, 14.0F, "Max Heat (1400W)", "Full heat output; verify live fan RPM and room noise"},
}};

http::Response ok_json(const json& body) { return answers::json(200, body); }

// Returns the refusal to send, or nullopt when both capabilities are granted. The configuration
// check comes first, so a unit lacking both is refused for configuration access. The path is
// handed on to the gate with each check.
std::optional<http::Response> config_and_power_gates(const AppState& state, std::string_view path) {
    if (auto refused = require_capability(state, Capability::ConfigRw, path)) return refused;
    return require_capability(state, Capability::PowerControl, path);
}

// Load, change, save "/data/brovand.toml" under the configuration-file lock.
// `change` refuses a document whose tables are in the way; nothing is
// written then.
std::expected<void, std::string> persist_config_change(
    const brovand_common::fs::Root& root, const std::function<std::expected<void, std::string>(TomlValue&)>& change) {
    // The lock is held from the load to the write. Taken any later, two requests could load the
    // same document and the second write would drop the first one's change. Callers run this
    // through run_blocking, since it waits on the lock and on the disk.
    std::lock_guard lock(config_file_lock());
    auto doc = load_config_document(root);
    if (!doc) return std::unexpected(doc.error());
    if (auto made = brovand_common::fs::create_dir_all(root, "/data"); !made) {
        return std::unexpected("Failed to create config directory: " + made.error().chain().back());
    }
    // The change applies to the in-memory document, so an error returned here or by the later
    // checks leaves the file as it was.
    if (auto changed = change(*doc); !changed) return changed;
    // The changed document is put to the loader's own test before it is serialized, so a
    // configuration the loader would refuse is never written over the current one.
    if (auto refused = loader_refusal(root, *doc)) return std::unexpected(std::move(*refused));
    auto text = config_to_toml(*doc);
    if (!text) return std::unexpected("Serialize error: " + text.error());
    // This is the one step that touches the configuration file, and it comes after every check.
    // The file is replaced in one go, so a reader should not meet a half-written document.
    if (auto written = fs_util::atomic_write_bytes(root, PRIMARY_CONFIG_PATH, *text); !written) {
        return std::unexpected("Write error: " + written.error().message);
    }
    return {};
}

// ---- GET /api/home/status ----

std::uint64_t subsidy_sats(std::int64_t unix_s) {
    // Block subsidy in satoshis, chosen by wall-clock time because no block height is at hand.
    // Each step is half the one before, and the last value applies to all later times. The
    // boundaries are fixed times, so near a halving the choice is approximate.
    if (unix_s < 1839000000) return 312500000;
    if (unix_s < 1965000000) return 156250000;
    if (unix_s < 2091000000) return 78125000;
    return 39062500;
}

// Falls back to 1800 W when the power table or the key is missing, or when the value is not an
// integer. A stored 0 is passed through, and home_status_answer then skips the usage division.
std::uint32_t circuit_capacity(const TomlValue& table) {
    const TomlValue* power = table_get(table, "power");
    const TomlValue* cap = power != nullptr ? table_get(*power, "circuit_capacity_watts") : nullptr;
    if (cap == nullptr || cap->kind != TomlKind::Integer) return DEFAULT_CIRCUIT_WATTS;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(cap->integer));
}

// The band the power-target summary compares a measurement with: 3 % of the
// target, at least 25 W.
double target_tolerance_watts(std::uint32_t target) {
    // The 25 W minimum governs small targets: 500 W gives 15 and so 25, while 1200 W gives 36.
    return std::max(std::round(static_cast<double>(target) * 0.03), 25.0);
}

}  // namespace

std::optional<HomeTargetReach> home_target_reach(std::uint32_t target_watts, const LivePowerState& live) {
    // Both floor figures must be published and the wattage finite; otherwise the answer is none,
    // which callers must keep apart from "unreachable".
    if (!live.floor_wall_watts || !live.floor_frequency_mhz || !std::isfinite(*live.floor_wall_watts)) return std::nullopt;
    HomeTargetReach reach;
    reach.floor_wall_watts = *live.floor_wall_watts;
    reach.floor_frequency_mhz = *live.floor_frequency_mhz;
    // The floor may exceed the target by the tolerance and still count as reachable. For a 500 W
    // target the limit is 525 W: a floor of 520 W passes, one of 530 W does not.
    reach.reachable = reach.floor_wall_watts <= static_cast<double>(target_watts) + target_tolerance_watts(target_watts);
    return reach;
}

std::string home_status_answer(const AppState& state) {
    // Miner state, mode and live power are copied up front, so the figures below are computed from
    // one set of values while the running system moves on. The copies are taken one after another,
    // not as a single joint snapshot.
    const MinerState miner = observation::miner_copy(state);
    const brovand_api_types::OperatingMode mode = observation::current_mode(state);
    const LivePowerState live = observation::live_power_copy(state);
    std::string chip_type;
    if (state.hardware_info) {
        // The chip type stays empty when no hardware information is present, and the power
        // classification below still runs with that empty string.
        if (auto info = state.hardware_info->get()) chip_type = std::move(info->chip_type);
    }
    // An absent counter and a stored 0 both end up as 0, which the answer reports as a null room
    // temperature. Relaxed order is enough because the number guards no other data.
    const std::uint32_t room_tenths = state.room_temp_tenths ? state.room_temp_tenths->load(std::memory_order_relaxed) : 0;
    // Without a configuration cache an empty table stands in, so the readers below work from their
    // defaults; the circuit capacity, for one, becomes 1800 W.
    const TomlValue table = state.config_cache ? load_daemon_config(state.root, *state.config_cache) : toml_table();
    const std::optional<NetworkStatsSnapshot> network = network_stats_snapshot();
    const std::int64_t now_s = static_cast<std::int64_t>(observation::now_ms(state) / 1000);

    const cgminer_luxos::PowerReading power = cgminer_luxos::classify_power_source(live, miner, chip_type);
    // A local fallback for a state without a clock. It is declared in this scope, not inside the
    // conditional, so that the reference bound to it below stays valid for the rest of the
    // function.
    const brovand_common::clock::RealClock system_clock;
    const brovand_common::clock::Clock& clock =
        state.clock ? *state.clock : static_cast<const brovand_common::clock::Clock&>(system_clock);
    const rest::WallPowerReading wall{power.wall_watts, power.live_power_available, power.source_detail};
    // The table above came through the same cache the follower reads.
    const PowerTargetSummary targeting = evaluate_power_target(
        &table, mode, static_cast<std::int64_t>(brovand_common::clock::unix_seconds(clock.wall_now())), wall);
    const ElectricityRateSettings rate = read_electricity_rate(table);
    const std::uint32_t capacity = circuit_capacity(table);

    const bool live_available = power.live_power_available;
    // Cost and circuit load count live power only. Without it the wattage is 0 and the note chosen
    // below explains why, so the zero cost is not mistaken for a measurement.
    const std::uint32_t cost_watts = live_available ? power.wall_watts : 0;
    const bool cost_modeled = live_available && power.modeled;
    std::string_view cost_note =
        "Live power has not published a positive wall reading; cost and circuit estimates are suppressed instead of "
        "using static fallback power.";
    if (live_available) {
        cost_note = cost_modeled ? "Cost and circuit estimates are computed from live modeled wall power, not a "
                                   "direct wall-meter measurement."
                                 : "Cost and circuit estimates are computed from live measured wall power.";
    }
    // A negative rate counts as 0. Watts times 24 hours over 1000 gives kilowatt-hours per day, so
    // 1000 W at a rate of 0.10 costs 2.40. The figure assumes the present draw lasts the whole
    // day.
    const double cost = std::max(rate.electricity_rate, 0.0) * (static_cast<double>(cost_watts) * 24.0) / 1000.0;
    const double cost_rounded = brovand_common::num::round_f64(cost * 100.0) / 100.0;
    double usage = 0.0;
    // A capacity of 0 would divide by zero; usage then stays 0.
    if (capacity != 0) {
        const double cap = static_cast<double>(capacity);
        // Usage is 100 minus the headroom left, and headroom is held at 0 or more, so an
        // overloaded circuit shows 100 and not more. On 1800 W, a draw of 1300 W leaves 27.8 % and
        // gives 72.2, while 2000 W gives 100.
        usage = 100.0 - std::max((cap - static_cast<double>(cost_watts)) / cap * 100.0, 0.0);
    }
    std::string_view circuit_status = "ok";
    // Tested before the thresholds: without live power the usage is 0 and would otherwise pass as
    // "ok". Both limits are strict, so 1300 W on an 1800 W circuit is a warning and 1600 W, about
    // 88.9 %, is danger.
    if (!live_available) {
        circuit_status = "unavailable";
    } else if (usage > 85.0) {
        circuit_status = "danger";
    } else if (usage > 70.0) {
        circuit_status = "warning";
    }

    // Takes the fastest reading among the summary value and the individual fans, so one working
    // tachometer is enough for a noise estimate when the summary reads 0.
    std::uint32_t max_rpm = miner.fans.rpm;
    for (const FanEntry& f : miner.fans.per_fan) max_rpm = std::max(max_rpm, f.rpm);

    json o = json::object();
    // A linear estimate from fan speed, with the fraction cut off: 3000 RPM gives 100.
    o["airflow_cfm"] = static_cast<std::uint64_t>(static_cast<double>(max_rpm) / 30.0);
    o["btu_h"] = brovand_common::num::saturating_cast<std::uint64_t>(power.btu_h);
    o["calibrated"] = power.calibrated;
    o["calibration_multiplier"] = power.calibration_multiplier ? finite_or_null(*power.calibration_multiplier) : json();
    o["circuit_note"] = cost_note;
    o["circuit_power_live_available"] = live_available;
    o["circuit_power_modeled"] = cost_modeled;
    o["circuit_power_source_detail"] = power.source_detail;
    o["circuit_power_watts"] = cost_watts;
    o["circuit_status"] = circuit_status;
    // Sent as a string without decimals, while the circuit status above was decided on the
    // unrounded value. A usage of 70.3 therefore shows as 70 together with "warning".
    o["circuit_usage_pct"] = fmt::format("{:.0f}", usage);
    o["cost_today_usd"] = finite_or_null(cost_rounded);
    o["currency"] = rate.currency;
    o["daily_cost_note"] = cost_note;
    o["daily_cost_power_live_available"] = live_available;
    o["daily_cost_power_modeled"] = cost_modeled;
    o["daily_cost_power_source_detail"] = power.source_detail;
    o["daily_cost_power_watts"] = cost_watts;
    o["daily_cost_usd"] = finite_or_null(cost_rounded);
    o["electricity_rate"] = finite_or_null(rate.electricity_rate);
    o["electricity_rate_calibrated"] = rate.electricity_rate_calibrated;
    o["fans"] = json{{"max_rpm", max_rpm},
                     {"pwm", miner.fans.pwm_percent},
                     {"rpm", miner.fans.rpm},
                     {"rpm_feedback_available", max_rpm > 0}};
    o["hashrate_ghs"] = finite_or_null(miner.hashrate_ghs);
    o["hashrate_ths"] = finite_or_null(miner.hashrate_ghs / 1000.0);
    o["live_power_available"] = live_available;
    o["night_mode_active"] = false;
    o["night_mode_starts_in_s"] = nullptr;
    if (max_rpm > 0) {
        // Integer division, with the added part capped at 45: 3000 RPM gives 30 + 25 = 55, and
        // from 5400 RPM upward the estimate stays at 75.
        o["noise_db"] = 30 + std::min<std::uint32_t>(max_rpm / 120, 45);
        o["noise_note"] = "Estimated from live fan RPM; verify room dB for AM2 low-PWM floor diagnosis";
        o["noise_source"] = "tach_estimate";
    } else {
        // With no RPM reading the level is null and not 30, since the base value would look like a
        // very quiet unit.
        o["noise_db"] = nullptr;
        o["noise_note"] = "No noise estimate: PWM command alone is not acoustic proof";
        o["noise_source"] = "unavailable_no_rpm_feedback";
    }
    o["power_modeled"] = power.modeled;
    o["power_note"] = power.note;
    o["power_source_detail"] = power.source_detail;
    o["power_watts"] = power.watts;
    o["preset"] = "medium";
    o["room_temp_c"] = room_tenths != 0 ? json(static_cast<double>(static_cast<float>(room_tenths) / 10.0F)) : json();
    // Demanding a positive difficulty also keeps the division below away from zero.
    const bool calibrated = network && network->difficulty > 0.0;
    if (calibrated) {
        const double ths = miner.hashrate_ghs / 1000.0;
        std::uint64_t sats = 0;
        if (ths > 0.0) {
            // Expected daily income is the subsidy times the hashes done in 86400 seconds, divided
            // by the hashes a block takes on average, which is difficulty times 2^32. At 10 TH/s,
            // a difficulty of 1e14 and a subsidy of 312500000, that is about 628.6, rounded to
            // 629. Transaction fees are not counted.
            const double v = static_cast<double>(subsidy_sats(now_s)) * (ths * 1e12 * 86400.0) /
                             (network->difficulty * 4294967296.0);
            // A non-finite result leaves the count at 0 instead of reaching the integer cast.
            if (std::isfinite(v) && v >= 0.0) {
                sats = brovand_common::num::saturating_cast<std::uint64_t>(brovand_common::num::round_f64(v));
            }
        }
        o["network_difficulty"] = finite_or_null(network->difficulty);
        o["sats_today"] = sats;
        o["sats_today_note"] =
            "Modeled from live network difficulty and the current block subsidy at this hashrate — a statistical "
            "projection, not measured payout.";
    } else {
        o["network_difficulty"] = nullptr;
        o["sats_today"] = 0;
        o["sats_today_note"] =
            "Uncalibrated estimate: live network difficulty is unavailable (offline or not yet fetched), so a "
            "daily-sats figure cannot be computed. Shown as 0 rather than a fabricated number.";
    }
    o["sats_today_calibrated"] = calibrated;
    o["source"] = power.source;
    o["targeting"] = serialize_power_target_summary(targeting);
    o["wall_watts"] = power.wall_watts;
    return brovand_common::json::to_string(o);
}

Task<http::Response> home_status(http::Request request, std::shared_ptr<AppState> state) {
    (void)request;
    // The schedule evaluator reads the file afresh: off the reactor.
    auto build = [state] { return home_status_answer(*state); };
    // The job holds its own shared pointer to the state, so the state outlives the read even while
    // this coroutine is suspended. A failure of the job itself comes back as an error and is
    // answered separately from the status body.
    auto answer = co_await brovand_common::runtime::run_blocking(std::move(build));
    if (!answer) co_return answers::join_failure(answer.error());
    co_return http::Response::json(200, std::move(*answer));
}

// ---- presets and target ----

http::Response home_presets(http::Request request, std::shared_ptr<AppState> state) {
    (void)request;
    (void)state;
    json presets = json::array();
    for (const HomePreset& p : HOME_PRESETS) {
        // Two figures are derived per preset: 300 W gives 1023.6 and so 1024 BTU/h, rounded, and
        // 300 / 0.88 = 340.9 gives 340 wall watts, cut off by the cast. noise_db is null because
        // the table has only the S9 estimate.
        presets.push_back(json{
            {"btu_h", static_cast<std::uint32_t>(brovand_common::num::round_f64(p.watts * 3.412))},
            {"description", p.description},
            {"display_name", p.display_name},
            {"estimated_noise_db_s9", static_cast<double>(p.noise_db_s9)},
            {"hashrate_ths", static_cast<double>(p.hashrate_ths)},
            {"name", p.name},
            {"noise_db", nullptr},
            {"noise_note", "S9 estimate only; AM2 acoustic result requires live RPM/noise verification"},
            {"wall_watts", static_cast<std::uint32_t>(p.watts / 0.88)},
            {"watts", p.watts},
        });
    }
    json scope{{"chip_type", "BM1387"}, {"family", "s9"}, {"kind", "family"}, {"label", "S9 / BM1387"},
               {"universal", false}};
    return ok_json(json{{"presets", std::move(presets)}, {"scope", std::move(scope)}});
}

Task<http::Response> home_set_target(http::Request request, std::shared_ptr<AppState> state) {
    auto body = http::read_json<HomeTargetRequest>(request);
    // The body is decoded before the capability check, so a malformed request gets the decoding
    // error even on a unit that would refuse the change.
    if (!body) co_return std::move(body.error());
    if (auto refused = config_and_power_gates(*state, "/api/home/target")) co_return std::move(*refused);
    BROVAND_INFO(TARGET, "Home target change requested", blog::debug("preset", body->preset),
                 blog::debug("watts", body->watts));
    std::uint32_t watts = 0;
    // Watts take precedence. With both fields present the preset name is not looked up, but it
    // still goes to the save and into the answer.
    if (body->watts) {
        watts = *body->watts;
        if (watts < MIN_HOME_WATTS || watts > MAX_HOME_WATTS) {
            // Refused values and failed saves are answered with HTTP status 200 and an error body,
            // here and in the other setters, so a client has to read the body to learn the
            // outcome.
            co_return answers::status_error(
                200, fmt::format("watts {} out of range. Valid: {}-{} W.", watts, MIN_HOME_WATTS, MAX_HOME_WATTS));
        }
    } else if (!body->preset) {
        co_return answers::status_error(200, "Either 'preset' or 'watts' must be provided");
    } else {
        const auto it = std::find_if(HOME_PRESETS.begin(), HOME_PRESETS.end(),
                                     [&body](const HomePreset& p) { return p.name == *body->preset; });
        if (it == HOME_PRESETS.end()) {
            co_return answers::status_error(
                200, fmt::format("Unknown preset '{}'. Valid: whisper, low, medium, high, max", *body->preset));
        }
        watts = it->watts;
    }
    // Root, wattage and preset are captured by value because the job runs on another thread. The
    // inner lambda can capture by reference, as persist_config_change calls it before returning.
    auto save = [root = state->root, watts, preset = body->preset] {
        return persist_config_change(root, [&](TomlValue& doc) { return write_home_target_settings(doc, watts, preset); });
    };
    auto saved = co_await brovand_common::runtime::run_blocking(std::move(save));
    // Two layers can fail: the outer result tells whether the blocking job ran, the inner one
    // whether the configuration was saved. Both have to hold before the change is logged as saved
    // and audited.
    if (!saved) co_return answers::join_failure(saved.error());
    if (!*saved) {
        BROVAND_ERROR(TARGET, "Failed to save home target", blog::text("error", saved->error()));
        co_return answers::status_error(200, "Failed to save: " + saved->error());
    }
    BROVAND_INFO(TARGET, "Home power target saved — in home mode the wall-power cap follows it within 5 s",
                 blog::display("target_watts", watts));
    // Temporaries stay out of the co_await expression (GCC 12 destroys them
    // twice).
    Task<void> audit = routes::audit_log::record_audit_event(
        state, std::string(HOME_ACTOR),
        brovand_api_types::audit_log::Free{"home", fmt::format("Home power target set: {} W", watts)});
    co_await std::move(audit);
    json ok{{"message", "Home power target updated"},
            {"preset", body->preset ? json(*body->preset) : json()},
            {"status", "ok"},
            {"target_watts", watts}};
    // The cap throttles by frequency alone and stops at the chips' floor: a
    // target below what the unit draws there is saved, and the answer says
    // where the unit will settle instead.
    if (const auto reach = home_target_reach(watts, observation::live_power_copy(*state))) {
        ok["reachable"] = reach->reachable;
        if (!reach->reachable) {
            const auto floor_w = static_cast<std::int64_t>(std::llround(reach->floor_wall_watts));
            ok["settles_at_watts"] = floor_w;
            ok["note"] = fmt::format(
                "This unit cannot reach {} W: with its chains at their lowest frequency ({} MHz) the estimated wall "
                "power is {} W, and the power cap holds it there",
                watts, reach->floor_frequency_mhz, floor_w);
            BROVAND_WARN(TARGET, "Home power target is below what this unit can reach at its frequency floor",
                         blog::display("target_watts", watts), blog::display("settles_at_watts", floor_w),
                         blog::display("floor_frequency_mhz", reach->floor_frequency_mhz));
        }
    }
    co_return ok_json(ok);
}

// ---- night mode ----

struct NightModeValues {
    // The defaults returned when no stored table can be read. The same numbers are repeated as
    // fallbacks in read_night_mode_table and home_set_night_mode, so a change has to be made in
    // all three.
    bool enabled = false;
    std::uint8_t start_hour = 22;
    std::uint8_t end_hour = 7;
    std::uint8_t max_fan_pwm = 30;
    std::uint8_t power_reduction_pct = 40;
};

namespace {

// Upper limit for the night fan setting on both paths: a larger value is lowered to 30 when read
// and when posted, not refused.
constexpr std::uint8_t NIGHT_FAN_CAP = 30;

std::uint8_t low8(const TomlValue* v, std::uint8_t fallback) {
    if (v == nullptr || v->kind != TomlKind::Integer) return fallback;
    return static_cast<std::uint8_t>(static_cast<std::uint64_t>(v->integer) & 0xFF);
}

}  // namespace

// The stored night-mode settings and where they came from.
std::pair<NightModeValues, std::string_view> read_night_mode_table(const brovand_common::fs::Root& root) {
    NightModeValues v;
    // An unreadable file and one that does not parse both yield the defaults with source
    // "defaults", so the caller sees no error for either.
    auto text = brovand_common::fs::read_to_string(root, config_read_path(root));
    if (!text) return {v, "defaults"};
    auto doc = parse_config_text(*text);
    if (!doc) return {v, "defaults"};
    const TomlValue* table = nullptr;
    std::string_view source = "defaults";
    // Passes null through, so lookups can be chained without a test at each level: a missing or
    // non-table step makes the whole path null.
    auto nested = [](const TomlValue* t, std::string_view key) -> const TomlValue* {
        if (t == nullptr) return nullptr;
        const TomlValue* n = table_get(*t, key);
        return n != nullptr && is_table(*n) ? n : nullptr;
    };
    // The table under mode.home wins over the older home.night_mode one, and the two are not
    // merged: a key missing from the chosen table takes its default even if the other table has
    // it.
    if (const TomlValue* t = nested(nested(nested(&*doc, "mode"), "home"), "night_mode")) {
        table = t;
        source = "mode.home.night_mode";
    } else if (const TomlValue* legacy = nested(nested(&*doc, "home"), "night_mode")) {
        table = legacy;
        source = "legacy.home.night_mode";
    }
    if (table == nullptr) return {v, source};
    if (const TomlValue* e = table_get(*table, "enabled"); e != nullptr && e->kind == TomlKind::Bool) v.enabled = e->boolean;
    v.start_hour = low8(table_get(*table, "start_hour"), 22);
    v.end_hour = low8(table_get(*table, "end_hour"), 7);
    v.power_reduction_pct = low8(table_get(*table, "power_reduction_pct"), 40);
    if (const TomlValue* f = table_get(*table, "max_fan_pwm"); f != nullptr && f->kind == TomlKind::Integer) {
        // The comparison uses the full integer, before it is narrowed to eight bits. A stored 256
        // thus becomes 30; narrowed first, it would have become 0.
        v.max_fan_pwm = f->integer >= NIGHT_FAN_CAP ? NIGHT_FAN_CAP : low8(f, NIGHT_FAN_CAP);
    }
    return {v, source};
}

Task<http::Response> home_get_night_mode(http::Request request, std::shared_ptr<AppState> state) {
    (void)request;
    auto read = [root = state->root] { return read_night_mode_table(root); };
    auto got = co_await brovand_common::runtime::run_blocking(std::move(read));
    if (!got) co_return answers::join_failure(got.error());
    // The source is a view of a string literal, so it remains valid after the file text and the
    // parsed document are gone.
    const auto& [v, source] = *got;
    json o{{"active", false},
           {"activeKnown", false},
           {"activeSource", "unavailable_saved_only"},
           {"enabled", v.enabled},
           {"end_hour", v.end_hour},
           {"max_fan_pwm", v.max_fan_pwm},
           {"pendingRestart", false},
           {"power_reduction_pct", v.power_reduction_pct},
           {"runtimeAdopted", false},
           {"runtimeSource", "thermal.night_mode"},
           {"savedOnly", source != "defaults"},
           {"schemaSource", source},
           {"start_hour", v.start_hour}};
    co_return ok_json(o);
}

Task<http::Response> home_set_night_mode(http::Request request, std::shared_ptr<AppState> state) {
    auto body = http::read_json<NightModeRequest>(request);
    if (!body) co_return std::move(body.error());
    // Both the home screen and the wizard's quiet-hours step ask under the
    // home route's name.
    if (auto refused = config_and_power_gates(*state, "/api/home/night-mode")) co_return std::move(*refused);
    NightModeValues v;
    v.enabled = body->enabled;
    // An omitted field is set to its default and then saved, so a request with just enabled set
    // also writes hours 22 and 7, fan cap 30 and reduction 40 over whatever was stored. Clients
    // should send all the fields they want kept.
    v.start_hour = body->start_hour.value_or(22);
    v.end_hour = body->end_hour.value_or(7);
    v.max_fan_pwm = std::min(body->max_fan_pwm.value_or(NIGHT_FAN_CAP), NIGHT_FAN_CAP);
    v.power_reduction_pct = body->power_reduction_pct.value_or(40);
    BROVAND_INFO(TARGET, "Night mode configuration update", blog::field("enabled", v.enabled),
                 blog::display("start", v.start_hour), blog::display("end", v.end_hour),
                 blog::display("max_fan_pwm", v.max_fan_pwm), blog::display("power_reduction_pct", v.power_reduction_pct));
    // The hours are unsigned, so the upper bound is the only test needed. Start may be later than
    // end, as in the default span from 22 to 7, which crosses midnight.
    if (v.start_hour > 23 || v.end_hour > 23) co_return answers::status_error(200, "Hours must be 0-23");
    auto save = [root = state->root, v] {
        return persist_config_change(root, [&](TomlValue& doc) {
            return write_night_mode_settings(doc, v.enabled, v.start_hour, v.end_hour, v.max_fan_pwm,
                                             v.power_reduction_pct);
        });
    };
    auto saved = co_await brovand_common::runtime::run_blocking(std::move(save));
    if (!saved) co_return answers::join_failure(saved.error());
    if (!*saved) {
        BROVAND_ERROR(TARGET, "Failed to save night mode config", blog::text("error", saved->error()));
        co_return answers::status_error(200, "Failed to save: " + saved->error());
    }
    BROVAND_INFO(TARGET, "Night mode config saved to disk — saved only; live thermal enforcement uses thermal.night_mode");
    json o{{"enabled", v.enabled},
           {"end_hour", v.end_hour},
           {"max_fan_pwm", v.max_fan_pwm},
           {"message", "Night mode configuration saved only; live thermal enforcement still uses thermal.night_mode"},
           {"pendingRestart", false},
           {"power_reduction_pct", v.power_reduction_pct},
           {"runtimeAdopted", false},
           {"runtimeSource", "thermal.night_mode"},
           {"savedOnly", true},
           {"schemaSource", "mode.home.night_mode"},
           {"start_hour", v.start_hour},
           {"status", "ok"}};
    co_return ok_json(o);
}

// ---- room temperature and home history ----

Task<http::Response> home_set_room_temp(http::Request request, std::shared_ptr<AppState> state) {
    auto body = http::read_json<RoomTempRequest>(request);
    if (!body) co_return std::move(body.error());
    // Only the configuration capability is asked for; unlike the target and night-mode setters,
    // this one does not need power control.
    if (auto refused = require_capability(*state, Capability::ConfigRw, "/api/home/room-temp")) {
        co_return std::move(*refused);
    }
    const float t = body->temp_c;
    BROVAND_INFO(TARGET, "Room temperature updated via API", blog::display("temp_c", t));
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused as well.
    if (!(t >= 0.0F && t <= 80.0F)) co_return answers::status_error(200, "temp_c must be in range [0.0, 80.0]");
    const auto tenths = brovand_common::num::saturating_cast<std::uint32_t>(t * 10.0F);
    // The reading is kept in memory as tenths of a degree, so 21.5 is stored as 215 and
    // home_status_answer divides by 10 again. This handler writes no configuration file, so the
    // value does not survive a restart by its means.
    state->room_temp_tenths->store(tenths, std::memory_order_relaxed);
    BROVAND_INFO(TARGET, "Room temperature stored in shared state", blog::display("temp_c", t),
                 blog::display("temp_c10", tenths));
    Task<void> audit = routes::audit_log::record_audit_event(
        state, std::string(HOME_ACTOR),
        brovand_api_types::audit_log::Free{"room_temperature",
                                           fmt::format("Home room temperature updated: temp_c={:.1f}", t)});
    co_await std::move(audit);
    json o{{"message", "Room temperature updated — shown by the home status and swarm views; thermal control does not read it"},
           {"room_temp_c", static_cast<double>(t)},
           {"status", "ok"}};
    co_return ok_json(o);
}

http::Response home_history(http::Request request, std::shared_ptr<AppState> state) {
    (void)request;
    // With no history store the answer is built from an empty sample list, so the client gets the
    // usual form of reply and not an error.
    if (!state->history_rows) return history_collection_status({});
    return history_collection_status(load_history_samples(*state->history_rows));
}

}  // namespace brovand_api::rest
