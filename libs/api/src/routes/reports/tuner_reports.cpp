// The autotuner's reading routes over the saved profile directory and the
// published records: the chips view, chip health, the fleet export, the
// tuned profiles with the resume-state evidence, the saved status and the
// visibility report. They only read.

#include <brovand_api/routes/reports/tuner_reports.hpp>

#include "routes/setup/answers.hpp"

#include <brovand_api/http/readers.hpp>
#include <brovand_api/mode_middleware.hpp>
#include <brovand_api/nullable_json.hpp>
#include <brovand_api/router/host_utils.hpp>
#include <brovand_api/routes/autotuner/saved_preset_status.hpp>
#include <brovand_api/routes/diagnostics/report_snapshot.hpp>
#include <brovand_api/state.hpp>
#include <brovand_autotuner/chip_health.hpp>
#include <brovand_autotuner/power_budget.hpp>
#include <brovand_autotuner/telemetry.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/unix_time.hpp>
#include <brovand_diagnostics/builders.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace brovand_api::rest {

namespace at = brovand_autotuner;
namespace dx = brovand_diagnostics;
using brovand_common::runtime::Task;
using nlohmann::json;

http::RouteList calculator_routes();
http::RouteList telemetry_routes();

namespace {

using brovand_api::nullable_json::finite_or_null;
using brovand_api::nullable_json::optional_or_null;

constexpr std::string_view STATE_FILE = "state.toml";
constexpr std::uint64_t STALE_AFTER_S = 15;

std::chrono::system_clock::time_point wall_now(const AppState& state) {
    return brovand_common::clock::wall_now_or_system(state.clock);
}

std::optional<std::uint64_t> unix_s(std::chrono::system_clock::time_point t) {
    const auto since = t.time_since_epoch();
    if (since.count() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t age_of(std::uint64_t last, std::optional<std::uint64_t> now) {
    if (last == 0 || !now || *now < last) return 0;
    return *now - last;
}

std::optional<http::Response> mode_refusal(const AppState& state, std::string_view path) {
    if (!state.operating_mode) return std::nullopt;
    return mode_middleware::check_mode_allowed(path, state.operating_mode->get());
}

json no_profiles() { return {{"error", "no_profiles"}, {"message", "No autotuner profiles found — run tuning first"}}; }

std::string join_path(std::string_view dir, std::string_view name) {
    std::string path(dir);
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

// ---- GET /api/chips ----------------------------------------------------------------

std::string_view colour_name(std::uint8_t colour_class) {
    static constexpr std::array<std::string_view, 5> NAMES{"Green", "Yellow", "Orange", "Red", "Gray"};
    return colour_class < NAMES.size() ? NAMES[colour_class] : NAMES[4];
}

dx::chip_health::ChipHealthContext chip_context(const ChipBoardSnapshot& s, std::chrono::system_clock::time_point now) {
    dx::chip_health::ChipHealthContext c;
    c.report_id = s.report_id;
    c.generated_at = fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(now));
    c.eeprom_model = s.model;
    c.eeprom_serial = s.serial;
    c.chip_type = s.chip_type;
    for (const ChainSummary& chain : s.chains) {
        c.chains.push_back(dx::chip_health::ChainSnapshot{.hashrate_ghs = chain.hashrate_ghs,
                                                          .status = chain.status,
                                                          .temperature_c = chain.temp_c,
                                                          .errors = chain.errors,
                                                          .frequency_mhz = chain.frequency_mhz,
                                                          .voltage_mv = chain.voltage_mv,
                                                          .chain_id = chain.id,
                                                          .responding_chips = chain.chips,
                                                          .chip_frequency_mhz = chain.chip_frequency_mhz});
    }
    for (const ChipHealthRow& row : s.chip_health) {
        c.chip_records.push_back(dx::chip_health::RuntimeChipRecord{.health_ratio = row.record.health_score,
                                                                    .error_figure = row.record.error_rate_pct,
                                                                    .frequency_mhz = row.record.freq_mhz,
                                                                    .chain_id = row.record.chain_id,
                                                                    .chip_index = row.record.chip_index});
    }
    for (const ProfileBaseline& p : s.profile_baselines) {
        dx::chip_health::ProfileChainRecord chain{.chips = {}, .chain_id = p.chain_id, .expected_chip_count = p.chip_count};
        for (const ProfileChipBaseline& chip : p.chips) {
            chain.chips.push_back(dx::chip_health::ProfileChipRecord{
                .error_rate = chip.error_rate,
                .nonce_count = chip.nonces_counted,
                .grade = chip.grade.empty() ? '?' : chip.grade.front(),
                .frequency_mhz = chip.operating_mhz,
                .chip_index = chip.chip_index});
        }
        c.profile_chains.push_back(std::move(chain));
    }
    return c;
}

void write_f32(brovand_common::json::Writer& w, float v) { w.value(static_cast<double>(v)); }

void write_f32(brovand_common::json::Writer& w, const std::optional<float>& v) {
    if (v) {
        write_f32(w, *v);
    } else {
        w.null();
    }
}

std::string chips_view(const dx::chip_health::ChipHealthReport& r) {
    std::string out;
    brovand_common::json::Writer w(out);
    w.begin_object()
        .member("report_id", r.report_id.hyphenated())
        .member("generated_at", r.generated_at)
        .member("report_type", r.report_kind)
        .member("source", r.data_source)
        .member("total_boards", r.board_count)
        .member("total_chips", r.total_chips);
    w.key("warnings").begin_array();
    for (const std::string& n : r.notes) w.value(n);
    w.end_array();
    w.key("recommendations").begin_array();
    for (const std::string& n : r.recommendations) w.value(n);
    w.end_array();
    w.key("chains").begin_array();
    for (const dx::chip_health::ChipHealthRow& row : r.rows) {
        w.begin_object()
            .member("chain_id", row.chain_id)
            .member("source", row.source)
            .member("chip_count", row.chip_count)
            .member("responding_chips", row.responding_chips);
        w.key("board_temp_c");
        write_f32(w, row.board_temp_c);
        w.member("board_hashrate_ghs", row.board_hashrate_ghs)
            .member("board_health_score", row.board_health_score)
            .member("frequency_mhz", row.frequency_mhz)
            .member("voltage_mv", row.voltage_mv)
            .member("errors", row.errors)
            .member("status", row.status);
        w.key("chipmap")
            .begin_object()
            .member("chain_id", row.grid.chain_id)
            .member("chip_count", row.grid.chip_count)
            .member("columns", row.grid.columns)
            .member("rows", row.grid.rows);
        w.key("cells").begin_array();
        for (const dx::chip_health::ChipCell& cell : row.grid.cells) {
            w.begin_object().member("index", cell.index).member("address", cell.address);
            w.key("health_score");
            write_f32(w, cell.health_score);
            w.member("grade", std::string_view(&cell.grade, 1))
                .member("color", colour_name(cell.colour_class))
                .member("frequency_mhz", cell.frequency_mhz)
                .member("nonce_count", cell.nonce_count)
                .member("crc_errors", cell.crc_errors);
            if (cell.expected_nonce_rate_hz) {
                w.key("expected_nonce_rate_hz");
                write_f32(w, *cell.expected_nonce_rate_hz);
            }
            if (cell.health_ts) w.member("health_ts", *cell.health_ts);
            if (cell.die_temp_c) {
                w.key("die_temp_c");
                write_f32(w, *cell.die_temp_c);
            }
            w.end_object();
        }
        w.end_array().end_object().end_object();
    }
    w.end_array().end_object();
    return out;
}

// ---- GET /api/autotuner/chip-health ------------------------------------------------

http::Response get_chip_health(http::Request, std::shared_ptr<AppState> state) {
    if (auto refusal = mode_refusal(*state, "/api/autotuner/chip-health")) return std::move(*refusal);
    std::optional<at::telemetry::ChipHealthSnapshot> live;
    if (state->chip_health) {
        const at::telemetry::ChipHealthSnapshot copy = *state->chip_health->borrow();
        // The channel's seed (never stamped, no chips) is no publication.
        if (copy.updated_at_unix_s != 0 || !copy.chips.empty()) live = copy;
    }
    json body = json::object();
    json chips = json::array();
    if (live) {
        const std::uint64_t updated = live->updated_at_unix_s;
        const std::uint64_t age = age_of(updated, unix_s(wall_now(*state)));
        for (const auto& chip : live->chips) chips.push_back(at::telemetry::to_json(chip));
        body["source"] = "runtime";
        body["live_runtime"] = updated != 0;
        body["stale"] = age > STALE_AFTER_S;
        body["age_s"] = age;
        body["last_update_s"] = updated;
        body["message"] = "Chip health is sourced from the live autotuner background monitor.";
    } else {
        const auto profiles = load_saved_tuning_profile(state->root, state->autotuner_data_dir);
        if (profiles.empty()) return answers::json(404, no_profiles());
        for (const auto& chip : at::chip_health::ChipHealthTracker::from_profiles(profiles).snapshot()) {
            chips.push_back(at::telemetry::to_json(chip));
        }
        body["source"] = "saved_profile_baseline";
        body["live_runtime"] = false;
        body["stale"] = false;
        body["age_s"] = 0;
        body["last_update_s"] = 0;
        body["message"] =
            "Chip health is reconstructed from saved profiles because no live autotuner background data is available.";
    }
    body["total_chips"] = chips.size();
    body["chips"] = std::move(chips);
    return answers::json(200, body);
}

// ---- POST /api/autotuner/fleet-profile/export --------------------------------------

http::Response post_fleet_export(http::Request, std::shared_ptr<AppState> state) {
    const auto profiles = load_saved_tuning_profile(state->root, state->autotuner_data_dir);
    if (profiles.empty()) return answers::json(404, no_profiles());
    const std::string hostname = read_hostname(state->root);
    // The lowest chain speaks for the machine.
    const at::profile::TuningProfile& first = profiles.begin()->second;
    std::string out;
    brovand_common::json::Writer w(out);
    w.begin_object()
        .member("version", 1)
        .member("chip_type", first.chip_type)
        .member("chip_count", first.chip_count)
        .member("voltage_mv", first.voltage_mv)
        .member("source_hostname", hostname)
        .member("exported_at", unix_s(wall_now(*state)).value_or(0));
    w.key("chains").begin_array();
    for (const auto& [chain_id, p] : profiles) {
        w.begin_object().member("chain_id", chain_id).member("chip_count", p.chip_count);
        w.key("chip_freqs_mhz").begin_array();
        for (const at::profile::ChipProfile& chip : p.chips) w.value(chip.operating_mhz);
        w.end_array();
        w.member("avg_freq_mhz", p.stats.avg_freq_mhz)
            .member("min_freq_mhz", p.stats.min_freq_mhz)
            .member("max_freq_mhz", p.stats.max_freq_mhz)
            .end_object();
    }
    w.end_array().end_object();
    return http::Response::json(200, std::move(out));
}

// ---- tuned profiles ------------------------------------------------------------------

json fingerprint_json(const at::tuner::ChainHardwareFingerprint& f) {
    return {{"chain_id", f.chain_id},
            {"chip_count", f.chip_count},
            {"chip_id", f.chip_id},
            {"dspic_fw_byte", optional_or_null(f.dspic_fw_byte)},
            {"eeprom_fingerprint", optional_or_null(f.eeprom_fingerprint)},
            {"eeprom_serial", optional_or_null(f.eeprom_serial)}};
}

json mcr_fit_summary(const at::profile::TuningProfile& p) {
    std::size_t with_fit = 0;
    double rms_sum = 0.0;
    double predicted_sum = 0.0;
    std::uint16_t min_mv = 0;
    std::uint16_t max_mv = 0;
    const double volts = static_cast<double>(p.optimal_voltage_mv.value_or(p.voltage_mv)) / 1000.0;
    for (const at::profile::ChipProfile& chip : p.chips) {
        if (!chip.vf_curve) continue;
        std::vector<at::power_budget::VfSample> points;
        points.reserve(chip.vf_curve->size());
        for (const at::profile::VfPoint& point : *chip.vf_curve) {
            points.push_back({.value = static_cast<double>(point.max_stable_mhz), .voltage_mv = point.voltage_mv});
        }
        const std::optional<at::power_budget::VfCurveFit> fit = at::power_budget::fit_vf_curve(points);
        if (!fit) continue;
        min_mv = with_fit == 0 ? fit->min_voltage_mv : std::min(min_mv, fit->min_voltage_mv);
        max_mv = with_fit == 0 ? fit->max_voltage_mv : std::max(max_mv, fit->max_voltage_mv);
        ++with_fit;
        rms_sum += fit->rms_error_mhz;
        predicted_sum += fit->a * volts * volts + fit->b * volts + fit->c;
    }
    json o = json::object();
    o["available"] = with_fit > 0;
    o["chips_with_fit"] = with_fit;
    o["chip_count"] = p.chips.size();
    if (with_fit == 0) {
        o["avg_rms_error_mhz"] = nullptr;
        o["min_voltage_mv"] = nullptr;
        o["max_voltage_mv"] = nullptr;
        o["avg_predicted_mhz_at_profile_voltage"] = nullptr;
        o["reason"] = "Saved profile has no V/F characterization points.";
        return o;
    }
    const auto n = static_cast<double>(with_fit);
    o["avg_rms_error_mhz"] = finite_or_null(rms_sum / n);
    o["min_voltage_mv"] = min_mv;
    o["max_voltage_mv"] = max_mv;
    o["avg_predicted_mhz_at_profile_voltage"] = finite_or_null(predicted_sum / n);
    o["reason"] = "One or more chips have enough V/F points for MCR(V) fitting.";
    return o;
}

http::Response get_tuned_profiles(http::Request, std::shared_ptr<AppState> state) {
    if (auto refusal = mode_refusal(*state, "/api/autotuner/tuned_profiles")) return std::move(*refusal);
    const auto profiles = load_saved_tuning_profile(state->root, state->autotuner_data_dir);
    ResumeStateEvidence resume = resume_state_evidence(state->root, state->autotuner_data_dir);
    json chains = json::array();
    for (const auto& [chain_id, profile] : profiles) {
        chains.push_back(tuned_profile_chain_summary(chain_id, profile, resume.state));
    }
    json body = json::object();
    body["status"] = chains.empty() ? "saved_profile_unavailable" : "ok";
    body["profile_path"] = state->autotuner_data_dir;
    body["resume_state"] = std::move(resume.evidence);
    body["chains"] = std::move(chains);
    return answers::json(200, body);
}

// ---- saved status ----------------------------------------------------------------

json grades_json(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d) {
    return {{"A", a}, {"B", b}, {"C", c}, {"D", d}};
}

std::optional<at::telemetry::AutotunerPolicyStatus> identity_policy(const AppState& state) {
    if (!state.hardware_info) return std::nullopt;
    const auto info = state.hardware_info->get();
    if (!info || !info->autotuner) return std::nullopt;
    return saved_preset_status_of(*info->autotuner);
}

http::Response get_saved_status(http::Request, std::shared_ptr<AppState> state) {
    if (auto refusal = mode_refusal(*state, "/api/autotuner/saved-status")) return std::move(*refusal);
    const auto profiles = load_saved_tuning_profile(state->root, state->autotuner_data_dir);
    json body = json::object();
    body["live_runtime"] = false;
    if (profiles.empty()) {
        body["status"] = "saved_profile_unavailable";
        body["message"] = "No saved autotuner profiles found. Use /api/autotuner/status for live runtime state.";
        body["policy"] = serialize_saved_preset_status(identity_policy(*state));
        body["chains"] = json::array();
        return answers::json(200, body);
    }
    std::uint16_t total_chips = 0;
    double weighted = 0.0;
    std::array<std::uint16_t, 4> grades{};
    json chains = json::array();
    for (const auto& [chain_id, p] : profiles) {
        total_chips = static_cast<std::uint16_t>(total_chips + p.chip_count);
        weighted += p.stats.avg_freq_mhz * static_cast<double>(p.chip_count);
        grades[0] = static_cast<std::uint16_t>(grades[0] + p.stats.grade_a);
        grades[1] = static_cast<std::uint16_t>(grades[1] + p.stats.grade_b);
        grades[2] = static_cast<std::uint16_t>(grades[2] + p.stats.grade_c);
        grades[3] = static_cast<std::uint16_t>(grades[3] + p.stats.grade_d);
        chains.push_back({{"avg_freq_mhz", finite_or_null(p.stats.avg_freq_mhz)},
                          {"chain_id", chain_id},
                          {"chip_count", p.chip_count},
                          {"estimated_efficiency_jth", finite_or_null(p.estimated_efficiency_jth)},
                          {"estimated_power_w", finite_or_null(p.estimated_power_w)},
                          {"grades", grades_json(p.stats.grade_a, p.stats.grade_b, p.stats.grade_c, p.stats.grade_d)},
                          {"max_freq_mhz", p.stats.max_freq_mhz},
                          {"min_freq_mhz", p.stats.min_freq_mhz},
                          {"optimal_voltage_mv", optional_or_null(p.optimal_voltage_mv)},
                          {"tuned_at", p.tuned_at},
                          {"voltage_mv", p.voltage_mv}});
    }
    // The published status's policy first, else the identity's.
    std::optional<at::telemetry::AutotunerPolicyStatus> policy = published_autotuner_status(*state).policy;
    if (!policy) policy = identity_policy(*state);
    body["status"] = "saved_profile_summary";
    body["message"] = "This endpoint summarizes saved autotuner profiles from disk, not live runtime tuner state.";
    body["policy"] = serialize_saved_preset_status(policy);
    body["total_chips"] = total_chips;
    body["chains_tuned"] = chains.size();
    body["avg_freq_mhz"] = finite_or_null(total_chips == 0 ? 0.0 : weighted / static_cast<double>(total_chips));
    body["grades"] = grades_json(grades[0], grades[1], grades[2], grades[3]);
    body["chains"] = std::move(chains);
    return answers::json(200, body);
}

// ---- visibility ----------------------------------------------------------------------

http::Response get_visibility(http::Request, std::shared_ptr<AppState> state) {
    if (auto refusal = mode_refusal(*state, "/api/autotuner/visibility")) return std::move(*refusal);
    const at::telemetry::AutotunerStatus status = published_autotuner_status(*state);
    // The ceilings the dispatcher published with its power estimate.
    const std::size_t dispatcher_limits = state->live_power ? state->live_power->borrow()->runtime_limits.size() : 0;
    const at::telemetry::CharacterizationTelemetry telemetry = published_telemetry(*state);
    const auto profiles = load_saved_tuning_profile(state->root, state->autotuner_data_dir);
    ResumeStateEvidence resume = resume_state_evidence(state->root, state->autotuner_data_dir);

    const std::uint64_t age = age_of(status.last_update_s, unix_s(wall_now(*state)));
    const bool overdue = status.last_update_s != 0 && age > STALE_AFTER_S;
    json runtime = {{"available", status.live_runtime && !overdue},
                    {"stale", status.live_runtime && overdue},
                    {"age_s", age},
                    {"enabled", status.enabled},
                    {"state", status.state},
                    {"phase", status.phase},
                    {"source", status.source},
                    {"message", status.message},
                    {"dispatcher_limits_visible", true},
                    {"dispatcher_limit_count", dispatcher_limits}};

    std::vector<std::uint8_t> chains{6, 7, 8};
    for (const auto& [chain_id, profile] : profiles) {
        if (std::find(chains.begin(), chains.end(), chain_id) == chains.end()) chains.push_back(chain_id);
    }
    std::sort(chains.begin(), chains.end());
    json entries = json::array();
    json backups = json::array();
    std::size_t parsed = 0;
    std::size_t parsed_backups = 0;
    for (std::uint8_t chain : chains) {
        json e = profile_file_evidence(state->root, state->autotuner_data_dir, chain, false);
        if (e["parse_ok"] == true) ++parsed;
        entries.push_back(std::move(e));
    }
    for (std::uint8_t chain : chains) {
        json e = profile_file_evidence(state->root, state->autotuner_data_dir, chain, true);
        if (e["parse_ok"] == true) ++parsed_backups;
        backups.push_back(std::move(e));
    }
    json saved = {{"available", parsed > 0},
                  {"chains_with_profiles", parsed},
                  {"expected_chains", chains.size()},
                  {"entries", std::move(entries)},
                  {"reason", parsed > 0 ? "Saved autotuner profiles were found and parsed."
                                        : "No parseable saved autotuner profiles are present."}};
    json rollback = {
        {"available", parsed_backups > 0},
        {"backup_profiles", std::move(backups)},
        {"backup_profile_count", parsed_backups},
        {"config_visible", false},
        {"automatic_rollback_visible", false},
        {"reason", parsed_backups > 0 ? "One or more rollback backup profiles are readable and parseable."
                                      : "No parseable rollback backup profiles are present. Autotuner config flags "
                                        "are not exposed through this read-only API state yet."}};

    json latest = nullptr;
    if (!telemetry.runs.empty()) {
        const at::telemetry::CharacterizationRun& run = telemetry.runs[telemetry.runs.size() - 1];
        latest = {{"completed", run.completed},
                  {"duration_s", finite_or_null(run.duration_s)},
                  {"sample_count", run.samples.size()},
                  {"started_at_s", run.started_at}};
    }
    json telemetry_json = {{"available", telemetry.recording || !telemetry.runs.empty()},
                           {"live_runtime", telemetry.live_runtime},
                           {"recording", telemetry.recording},
                           {"run_count", telemetry.runs.size()},
                           {"last_update_s", telemetry.last_update_s},
                           {"csv_available", !telemetry.runs.empty()},
                           {"json_endpoint", "/api/autotuner/telemetry"},
                           {"csv_endpoint", "/api/autotuner/telemetry/csv"},
                           {"latest_run", std::move(latest)},
                           {"reason", telemetry.message}};

    const auto generated = wall_now(*state);
    const auto fetched = wall_now(*state);
    std::uint64_t fetched_ms = 0;
    if (fetched.time_since_epoch().count() >= 0) {
        fetched_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(fetched.time_since_epoch()).count());
    }
    json body = {
        {"schema", "brovaos.autotuner.visibility.v1"},
        {"status", "ok"},
        {"read_only", true},
        {"control_actions", false},
        {"hardware_writes", false},
        {"filesystem_mutation", false},
        {"generated_at_s", unix_s(generated).value_or(0)},
        {"fetched_at_ms", fetched_ms},
        {"source", "existing_autotuner_state"},
        {"runtime", std::move(runtime)},
        {"saved_profiles", std::move(saved)},
        {"resume_state", std::move(resume.evidence)},
        {"telemetry", std::move(telemetry_json)},
        {"rollback", std::move(rollback)},
        {"simulation",
         {{"available", false},
          {"reason",
           "No production autotune simulator is wired. This endpoint reports evidence only and does not simulate "
           "tuning outcomes."},
          {"simulation_only", false}}},
        {"limitations",
         {"This endpoint is read-only and does not apply profiles, change frequency, change voltage, restart "
          "services, or write files.",
          "Rollback configuration flags are not yet exposed in API state; this loop reports only backup-profile "
          "evidence.",
          "Saved profile data is loaded from existing profile files and may be stale relative to live hardware.",
          "Telemetry availability depends on the runtime autotuner publishing telemetry."}},
    };
    return answers::json(200, body);
}

}  // namespace

http::Response get_chips(http::Request request, std::shared_ptr<AppState> state) {
    const http::Query query = http::Query::parse(request.query);
    auto chain = query.unsigned_integer("chain", 255);
    if (!chain) return std::move(chain.error());
    if (auto refusal = mode_refusal(*state, "/api/chips")) return std::move(*refusal);
    const auto now = wall_now(*state);
    const ChipBoardSnapshot snapshot = build_chip_board_report(*state, state->autotuner_data_dir);
    std::optional<std::uint8_t> filter;
    if (*chain) filter = static_cast<std::uint8_t>(**chain);
    const dx::chip_health::ChipHealthReport report =
        dx::builders::chip_health_rows(chip_context(snapshot, now), filter, now);
    return http::Response::json(200, chips_view(report));
}

ResumeStateEvidence resume_state_evidence(const brovand_common::fs::Root& root, std::string_view profile_dir) {
    ResumeStateEvidence out;
    json& e = out.evidence;
    e = json::object();
    e["file"] = STATE_FILE;
    const std::string path = join_path(profile_dir, STATE_FILE);
    auto fail = [&e](bool present, bool read_ok, std::string reason) {
        e["available"] = false;
        e["present"] = present;
        e["read_ok"] = read_ok;
        e["parse_ok"] = false;
        e["reason"] = std::move(reason);
    };
    if (!brovand_common::fs::exists(root, path)) {
        fail(false, false, "No hardware-fingerprinted autotuner resume state exists yet.");
        return out;
    }
    brovand_common::Result<std::string> text = brovand_common::fs::read_to_string(root, path);
    if (!text) {
        fail(true, false, "Autotuner resume state exists but could not be read: " + text.error().chain().back());
        return out;
    }
    auto state = at::tuner::resume_state_from_toml(*text);
    if (!state) {
        fail(true, true, "Autotuner resume state exists but could not be parsed: " + state.error().to_string());
        return out;
    }
    e["available"] = true;
    e["present"] = true;
    e["read_ok"] = true;
    e["parse_ok"] = true;
    e["reason"] = "Hardware-fingerprinted last-known-good autotuner state is available.";
    e["version"] = state->version;
    e["saved_at_unix_s"] = state->saved_at_unix_s;
    e["platform"] = optional_or_null(state->fingerprint.platform);
    e["chain_count"] = state->chains.size();
    json fingerprints = json::array();
    for (const auto& f : state->fingerprint.chains) fingerprints.push_back(fingerprint_json(f));
    e["fingerprint"] = {{"chains", std::move(fingerprints)}, {"platform", optional_or_null(state->fingerprint.platform)}};
    out.state = std::move(*state);
    return out;
}

json tuned_profile_chain_summary(std::uint8_t chain_id, const at::profile::TuningProfile& p,
                                 const std::optional<at::tuner::AutotunerResumeState>& state) {
    json resume;
    if (!state) {
        resume = {{"available", false}, {"reason", "No hardware-fingerprinted autotuner resume state exists yet."}};
    } else {
        const auto fp = std::find_if(state->fingerprint.chains.begin(), state->fingerprint.chains.end(),
                                     [chain_id](const auto& f) { return f.chain_id == chain_id; });
        const auto lkg = std::find_if(state->chains.begin(), state->chains.end(),
                                      [chain_id](const auto& c) { return c.chain_id == chain_id; });
        const bool found = fp != state->fingerprint.chains.end() || lkg != state->chains.end();
        resume = json::object();
        resume["available"] = found;
        resume["version"] = state->version;
        resume["saved_at_unix_s"] = state->saved_at_unix_s;
        resume["fingerprint"] = fp != state->fingerprint.chains.end() ? fingerprint_json(*fp) : json(nullptr);
        if (lkg != state->chains.end()) {
            resume["last_known_good"] = {{"avg_freq_mhz", finite_or_null(lkg->avg_freq_mhz)},
                                         {"chain_id", lkg->chain_id},
                                         {"chip_count", lkg->chip_count},
                                         {"chip_state_count", lkg->chips.size()},
                                         {"estimated_efficiency_jth", finite_or_null(lkg->estimated_efficiency_jth)},
                                         {"estimated_power_w", finite_or_null(lkg->estimated_power_w)},
                                         {"voltage_mv", lkg->voltage_mv}};
        } else {
            resume["last_known_good"] = nullptr;
        }
        resume["reason"] = found ? "Resume-state evidence exists for this chain."
                                 : "Resume-state file exists but has no entry for this chain.";
    }
    return {{"chain_id", chain_id},
            {"chip_type", p.chip_type},
            {"chip_count", p.chip_count},
            {"voltage_mv", p.voltage_mv},
            {"optimal_voltage_mv", optional_or_null(p.optimal_voltage_mv)},
            {"avg_freq_mhz", finite_or_null(p.stats.avg_freq_mhz)},
            {"estimated_hashrate_ghs", finite_or_null(p.stats.estimated_hashrate_ghs)},
            {"estimated_power_w", finite_or_null(p.estimated_power_w)},
            {"estimated_efficiency_jth", finite_or_null(p.estimated_efficiency_jth)},
            {"mcr_fit", mcr_fit_summary(p)},
            {"resume_state", std::move(resume)},
            {"tuned_at", p.tuned_at}};
}

json profile_file_evidence(const brovand_common::fs::Root& root, std::string_view profile_dir, std::uint8_t chain_id,
                           bool backup) {
    const std::string name = fmt::format("autotune-chain{}{}", chain_id, backup ? ".backup.json" : ".json");
    const std::string path = join_path(profile_dir, name);
    json e = json::object();
    e["chain_id"] = chain_id;
    e["file"] = name;
    e["chip_count"] = nullptr;
    e["tuned_at"] = nullptr;
    e["avg_freq_mhz"] = nullptr;
    e["present"] = true;
    e["read_ok"] = false;
    e["parse_ok"] = false;
    if (!brovand_common::fs::exists(root, path)) {
        e["present"] = false;
        e["reason"] = backup ? "No backup profile exists for this chain." : "No saved profile exists for this chain.";
        return e;
    }
    brovand_common::Result<std::string> text = brovand_common::fs::read_to_string(root, path);
    if (!text) {
        e["reason"] = "Profile file exists but could not be read.";
        return e;
    }
    e["read_ok"] = true;
    auto profile = at::profile::profile_from_json(*text);
    if (!profile) {
        e["reason"] = "Profile file exists but could not be parsed.";
        return e;
    }
    e["parse_ok"] = true;
    e["chip_count"] = profile->chip_count;
    e["tuned_at"] = profile->tuned_at;
    e["avg_freq_mhz"] = finite_or_null(profile->stats.avg_freq_mhz);
    e["reason"] = backup ? "Backup profile is readable and parseable." : "Saved profile is readable and parseable.";
    return e;
}

http::RouteList tuner_report_routes() {
    using http::Method;
    http::RouteList routes{
        {.method = Method::Get, .path = "/api/autotuner/chip-health", .handler = http::at_once(get_chip_health)},
        {.method = Method::Post, .path = "/api/autotuner/fleet-profile/export",
         .handler = http::at_once(post_fleet_export)},
        {.method = Method::Get, .path = "/api/autotuner/tuned_profiles", .handler = http::at_once(get_tuned_profiles)},
        {.method = Method::Get, .path = "/api/autotuner/saved-status", .handler = http::at_once(get_saved_status)},
        {.method = Method::Get, .path = "/api/autotuner/visibility", .handler = http::at_once(get_visibility)},
    };
    for (http::RouteList more : {telemetry_routes(), calculator_routes()}) {
        for (http::Binding& b : more) routes.push_back(std::move(b));
    }
    return routes;
}

}  // namespace brovand_api::rest
