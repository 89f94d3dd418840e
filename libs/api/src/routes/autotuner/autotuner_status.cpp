// GET /api/autotuner/status (and /state): the autotuner's last published
// status with its freshness worked out now, the frequency limit holding the
// miner back when the policy names none, the dispatcher's per-chain
// ceilings and whether the live command channel is open.

#include <brovand_api/routes/autotuner/autotuner_status.hpp>
#include <brovand_api/nullable_json.hpp>
#include <brovand_api/routes/autotuner/targets.hpp>

#include "routes/setup/answers.hpp"
#include "routes/posture/observation.hpp"

#include <brovand_api/mode_middleware.hpp>
#include <brovand_api/routes/autotuner/saved_preset_status.hpp>
#include <brovand_api/state.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <limits>

namespace brovand_api::rest {

namespace {

using nlohmann::json;
using brovand_autotuner::telemetry::AutotunerStatus;
using brovand_api::nullable_json::finite_or_null;
using brovand_api::nullable_json::optional_or_null;

constexpr std::uint64_t STALE_AFTER_S = 15;

std::uint8_t limit_priority(std::string_view name) {
    static constexpr std::string_view ORDER[] = {"sensor_safety", "thermal", "off_grid",
                                                 "power_cap",     "quiet_mode", "fan_clamp"};
    for (std::size_t i = 0; i < std::size(ORDER); ++i) {
        if (ORDER[i] == name) return static_cast<std::uint8_t>(i);
    }
    return 255;
}

}  // namespace

std::optional<std::string> limiting_factor(std::span<const FrequencyCeilingEntry> ceilings) {
    const FrequencyCeilingEntry* best = nullptr;
    auto rank = [](const FrequencyCeilingEntry& e) {
        return std::pair{e.effective_ceiling_mhz.value_or(std::numeric_limits<std::uint16_t>::max()),
                         limit_priority(*e.dominant_source)};
    };
    for (const FrequencyCeilingEntry& e : ceilings) {
        if (!e.dominant_source) continue;
        // Strictly better only: the first of equals stays.
        if (best == nullptr || rank(e) < rank(*best)) best = &e;
    }
    if (best == nullptr) return std::nullopt;
    return *best->dominant_source;
}

json autotuner_status_json(AutotunerStatus status, std::span<const FrequencyCeilingEntry> ceilings,
                           std::optional<std::uint64_t> now_s, bool live_command_channel) {
    std::uint64_t age = 0;
    if (status.last_update_s != 0 && now_s && *now_s >= status.last_update_s) age = *now_s - status.last_update_s;
    const bool old = status.last_update_s != 0 && age > STALE_AFTER_S;
    const bool live = status.live_runtime;
    if (status.policy && !status.policy->active_limiting_factor) {
        status.policy->active_limiting_factor = limiting_factor(ceilings);
    }

    json o = json::object();
    o["enabled"] = status.enabled;
    o["live_runtime"] = live && !old;
    o["stale"] = live && old;
    o["age_s"] = age;
    o["source"] = status.source;
    o["state"] = status.state;
    o["phase"] = status.phase;
    o["percent_complete"] = std::isfinite(status.percent_complete) ? json(status.percent_complete) : json(nullptr);
    o["completed_chips"] = status.completed_chips;
    o["active_chips"] = status.active_chips;
    o["total_chips"] = status.total_chips;
    o["active_chain_id"] = optional_or_null(status.active_chain_id);
    o["active_chain_total_chips"] = optional_or_null(status.active_chain_total_chips);
    o["target_chains"] = status.target_chains;
    o["tuned_chains"] = status.tuned_chains;
    o["failed_chains"] = status.failed_chains;
    o["tuned_chain_ids"] = status.tuned_chain_ids;
    o["failed_chain_ids"] = status.failed_chain_ids;
    o["estimated_remaining_s"] = finite_or_null(status.estimated_remaining_s);
    o["avg_frequency_mhz"] = finite_or_null(status.avg_frequency_mhz);
    o["efficiency_jth"] = finite_or_null(status.efficiency_jth);
    if (status.silicon_grades) {
        const auto& g = *status.silicon_grades;
        o["silicon_grades"] = {{"a", g.a}, {"b", g.b}, {"c", g.c}, {"d", g.d}};
    } else {
        o["silicon_grades"] = nullptr;
    }
    o["policy"] = serialize_saved_preset_status(status.policy);
    if (status.resume_state) {
        const auto& r = *status.resume_state;
        json resume = {{"status", r.status}, {"matched", r.matched}, {"matched_chains", r.matched_chains},
                       {"message", r.message}};
        if (r.path) resume["path"] = *r.path;
        o["resume_state"] = std::move(resume);
    }
    o["last_update_s"] = status.last_update_s;
    o["message"] = status.message;
    o["dispatcher_limits"] = serialize_frequency_ceiling(ceilings);
    o["live_command_channel"] = live_command_channel;
    return o;
}

http::Response get_autotuner_status(http::Request /*request*/, std::shared_ptr<AppState> state) {
    // Both paths name the status route to the gate, which admits every mode.
    if (auto refused = mode_middleware::check_mode_allowed("/api/autotuner/status", observation::current_mode(*state))) {
        return std::move(*refused);
    }
    AutotunerStatus status = published_autotuner_status(*state);
    std::optional<std::uint64_t> now_s;
    if (state->clock) {
        const auto since = state->clock->wall_now().time_since_epoch();
        if (since.count() >= 0) now_s = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    }
    const bool channel = state->live_tuner_tx && !state->live_tuner_tx->is_closed();
    // The dispatcher publishes its ceilings with its power estimate.
    const std::vector<FrequencyCeilingEntry> ceilings =
        state->live_power ? state->live_power->borrow()->runtime_limits : std::vector<FrequencyCeilingEntry>{};
    return answers::json(200, autotuner_status_json(std::move(status), ceilings, now_s, channel));
}

}  // namespace brovand_api::rest
