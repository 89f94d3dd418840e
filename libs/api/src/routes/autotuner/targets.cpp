#include <brovand_api/routes/autotuner/targets.hpp>

#include "routes/setup/answers.hpp"
#include "routes/posture/observation.hpp"

#include <brovand_api/capability.hpp>
#include <brovand_api/capability_gate.hpp>
#include <brovand_api/http/readers.hpp>
#include <brovand_api/mode_middleware.hpp>
#include <brovand_api/config/config_document.hpp>
#include <brovand_api/config/config_table.hpp>
#include <brovand_api/nullable_json.hpp>
#include <brovand_api/routes/autotuner/live_tuner.hpp>
#include <brovand_api/routes/diagnostics/report_snapshot.hpp>
#include <brovand_api/routes/autotuner/tuner_target.hpp>
#include <brovand_api/state.hpp>
#include <brovand_autotuner/config/tuner_mode.hpp>
#include <brovand_common/text.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace brovand_api::rest {

namespace {

using brovand_autotuner::config::TunerMode;
using brovand_common::runtime::Task;
using brovand_api::nullable_json::finite_or_null;

constexpr std::uint32_t POWER_FLOOR_W = 200;
constexpr std::uint32_t POWER_CEILING_W = brovand_autotuner::config::MAX_TUNER_MODE_WATTS;
constexpr double HASHRATE_MIN_THS = 1.0;
constexpr double HASHRATE_MAX_THS = 300.0;
constexpr double FAMILY_DEFAULT_THS = 120.0;
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

std::optional<http::Response> gates(const AppState& state, std::string_view path) {
    if (auto refused = require_capability(state, Capability::AsicOptions, path)) return refused;
    return mode_middleware::check_mode_allowed(path, observation::current_mode(state));
}

double live_hashrate_ghs(const AppState& state) { return state.runtime_rx.borrow()->hashrate_ghs; }

using brovand_common::num::saturating_add;
std::uint32_t saturating_sub(std::uint32_t a, std::uint32_t b) { return b > a ? 0 : a - b; }

// Hands a target already saved to the running autotuner, then answers.
Task<http::Response> announce_target(std::shared_ptr<AppState> state, std::string action, TunerMode mode,
                                     nlohmann::json step) {
    auto sending = send_live_autotuner_command(state, mode);
    const LiveTunerAnswer answer = co_await std::move(sending);
    nlohmann::json runtime = nlohmann::json::parse(answer.to_json());
    co_return answers::json(200, tuner_target_outcome(action, mode, std::move(step), std::move(runtime)));
}

// Persist, then hand to the running autotuner, then answer. A persist error
// stops before anything is sent.
Task<http::Response> change_target(std::shared_ptr<AppState> state, std::string action, TunerMode mode,
                                   nlohmann::json step) {
    auto persist = [root = state->root, mode] { return persist_tuner_target(root, mode); };
    auto persisted = co_await brovand_common::runtime::run_blocking(std::move(persist));
    if (!persisted) co_return answers::join_failure(persisted.error());
    if (!*persisted) co_return answers::status_error(500, persisted->error());
    auto announcing = announce_target(std::move(state), std::move(action), std::move(mode), std::move(step));
    co_return co_await std::move(announcing);
}

// A step reads the saved target, moves it and saves the result under the
// configuration file's lock: steps taken at once (two dashboards, Home
// Assistant) each start from the one before, and a target set meanwhile is
// either stepped from or set after, never lost under an older one.
struct PlannedStep {
    TunerMode mode;
    nlohmann::json body;
};

// The step planned under the lock and saved, or why it was not saved.
template <class Plan>
Task<http::Response> take_step(std::shared_ptr<AppState> state, std::string action, Plan plan) {
    auto job = [state, plan = std::move(plan)]() -> std::pair<PlannedStep, std::optional<std::string>> {
        const std::lock_guard lock(config_file_lock());
        PlannedStep step = plan();
        auto saved = persist_tuner_target(state->root, step.mode);
        if (!saved) return {std::move(step), std::move(saved.error())};
        return {std::move(step), std::nullopt};
    };
    auto taken = co_await brovand_common::runtime::run_blocking(std::move(job));
    if (!taken) co_return answers::join_failure(taken.error());
    if (taken->second) co_return answers::status_error(500, *taken->second);
    auto announcing = announce_target(std::move(state), std::move(action), std::move(taken->first.mode),
                                      std::move(taken->first.body));
    co_return co_await std::move(announcing);
}

// A TOML number as a float; none for another kind or a non-finite value.
std::optional<double> toml_number(const TomlValue* v) {
    if (v == nullptr) return std::nullopt;
    double out = 0.0;
    if (v->kind == TomlKind::Float) {
        out = v->number;
    } else if (v->kind == TomlKind::Integer && !v->integer_is_u64) {
        out = static_cast<double>(v->integer);
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(out)) return std::nullopt;
    return out;
}

std::optional<std::uint32_t> toml_u32(const TomlValue* v) {
    if (v == nullptr || v->kind != TomlKind::Integer || v->integer_is_u64) return std::nullopt;
    if (v->integer < 0 || v->integer > static_cast<std::int64_t>(U32_MAX)) return std::nullopt;
    return static_cast<std::uint32_t>(v->integer);
}

std::string_view mode_text(brovand_api_types::OperatingMode mode) {
    switch (mode) {
        case brovand_api_types::OperatingMode::Home: return "home";
        case brovand_api_types::OperatingMode::Standard: return "standard";
        case brovand_api_types::OperatingMode::Hacker: return "hacker";
    }
    return "standard";
}

}  // namespace

TargetStepSettings read_target_step_settings(const brovand_common::fs::Root& root) {
    TargetStepSettings s;
    auto document = load_config_document(root);
    if (!document || !is_table(*document)) return s;
    const TomlValue* section = table_get(*document, "autotuner");
    if (section == nullptr || !is_table(*section)) return s;
    if (auto v = toml_number(table_get(*section, "target_hashrate_ths"))) s.target_hashrate_ths = *v;
    if (auto v = toml_number(table_get(*section, "hashrate_step_ths"))) s.hashrate_step_ths = *v;
    s.hashrate_step_ths = std::max(s.hashrate_step_ths, 0.1);
    if (auto v = toml_u32(table_get(*section, "target_watts"))) s.target_watts = *v;
    if (auto v = toml_u32(table_get(*section, "power_step_w"))) s.power_step_w = *v;
    s.power_step_w = std::max<std::uint32_t>(s.power_step_w, 1);
    if (auto v = toml_u32(table_get(*section, "total_power_limit_w")); v && *v >= 1 && *v <= POWER_CEILING_W) {
        s.total_power_limit_w = *v;
    }
    if (const TomlValue* v = table_get(*section, "dps_high_performance_mode"); v != nullptr && v->kind == TomlKind::Bool) {
        s.dps_high_performance_mode = v->boolean;
    }
    return s;
}

double default_hashrate_target_ths(const AppState& state) {
    const double live = live_hashrate_ghs(state) / 1000.0;
    if (std::isfinite(live) && live > 0.0) return live;
    double sum = -0.0;
    for (const auto& [chain, profile] : load_saved_tuning_profile(state.root, state.autotuner_data_dir)) {
        (void)chain;
        sum += profile.stats.estimated_hashrate_ghs;
    }
    if (std::isfinite(sum) && sum > 0.0) return sum / 1000.0;
    return FAMILY_DEFAULT_THS;
}

Task<http::Response> put_autotuner_active(http::Request request, std::shared_ptr<AppState> state) {
    constexpr std::string_view PATH = "/api/autotuner/active";
    auto mode = http::read_json<TunerMode>(request);
    if (!mode) co_return std::move(mode.error());
    if (auto refused = gates(*state, PATH)) co_return std::move(*refused);
    if (auto valid = brovand_autotuner::config::validate_tuner_mode(*mode); !valid) {
        co_return answers::status_error(400, valid.error());
    }
    nlohmann::json step;
    step["mode"] = nlohmann::json::parse(tuner_mode_json(*mode));
    step["source"] = "put_autotuner_active";
    auto changing = change_target(state, "set_active", std::move(*mode), std::move(step));
    co_return co_await std::move(changing);
}

Task<http::Response> set_default_hashrate_target(http::Request /*request*/, std::shared_ptr<AppState> state) {
    if (auto refused = gates(*state, "/api/autotuner/set_default_hashrate_target")) co_return std::move(*refused);
    // The fallback reads profile files: off the reactor.
    auto compute = [state] { return default_hashrate_target_ths(*state); };
    auto computed = co_await brovand_common::runtime::run_blocking(std::move(compute));
    if (!computed) co_return answers::join_failure(computed.error());
    const double target = *computed;
    nlohmann::json step;
    step["current"] = finite_or_null(target);
    step["desired"] = finite_or_null(target);
    step["direction"] = "hold";
    step["next"] = finite_or_null(target);
    step["source"] = live_hashrate_ghs(*state) > 0.0 ? "live_hashrate" : "saved_profile_or_family_default";
    auto changing = change_target(state, "set_default_hashrate_target", TunerMode::HashrateTarget{target},
                                  std::move(step));
    co_return co_await std::move(changing);
}

PlannedStep plan_power_step(const TargetStepSettings& s, bool up) {
    const std::uint32_t limit = s.total_power_limit_w;
    const std::uint32_t step = s.dps_high_performance_mode ? saturating_add(s.power_step_w, s.power_step_w)
                                                           : s.power_step_w;
    const std::uint32_t start = s.target_watts != 0 ? s.target_watts : (up ? POWER_FLOOR_W : limit);
    const std::uint32_t proposed = up ? saturating_add(start, step) : saturating_sub(start, step);
    const std::uint32_t current = std::min(limit, std::max(start, POWER_FLOOR_W));
    const std::uint32_t desired = std::min(limit, std::max(proposed, POWER_FLOOR_W));
    std::uint32_t next = current;
    std::string_view direction = "hold";
    if (current < desired) {
        next = std::min(desired, saturating_add(current, step));
        direction = "increase";
    } else if (desired < current) {
        next = std::max(desired, saturating_sub(current, step));
        direction = "decrease";
    }
    nlohmann::json body;
    body["current"] = current;
    body["desired"] = desired;
    body["direction"] = direction;
    body["high_performance_mode"] = s.dps_high_performance_mode;
    body["next"] = next;
    return {TunerMode::PowerTarget{next}, std::move(body)};
}

PlannedStep plan_hashrate_step(const AppState& state, const TargetStepSettings& s, bool up) {
    double start = s.target_hashrate_ths;
    if (!(start > 0.0)) {
        const double live = live_hashrate_ghs(state) / 1000.0;
        if (std::isfinite(live) && live > 0.0) {
            start = live;
        } else {
            start = up ? HASHRATE_MIN_THS : default_hashrate_target_ths(state);
        }
    }
    double step = std::isfinite(s.hashrate_step_ths) ? std::max(s.hashrate_step_ths, 0.1) : 11.0;
    if (s.dps_high_performance_mode) step *= 2.0;
    const double change = up ? step : -step;
    const double current = std::isfinite(start) ? std::clamp(start, HASHRATE_MIN_THS, HASHRATE_MAX_THS) : 1.0;
    const double moved = start + change;
    const double desired = std::isfinite(moved) ? std::clamp(moved, HASHRATE_MIN_THS, HASHRATE_MAX_THS) : 1.0;
    double next = current;
    std::string_view direction = "hold";
    if (desired > current) {
        next = std::min({current + step, desired, HASHRATE_MAX_THS});
        direction = "increase";
    } else if (desired < current) {
        next = std::max({current - step, desired, HASHRATE_MIN_THS});
        direction = "decrease";
    }
    nlohmann::json body;
    body["current"] = finite_or_null(current);
    body["desired"] = finite_or_null(desired);
    body["direction"] = direction;
    body["high_performance_mode"] = s.dps_high_performance_mode;
    body["next"] = finite_or_null(next);
    return {TunerMode::HashrateTarget{next}, std::move(body)};
}

Task<http::Response> step_power_target(std::shared_ptr<AppState> state, bool up) {
    const std::string action = up ? "increment_power_target" : "decrement_power_target";
    if (auto refused = gates(*state, "/api/autotuner/" + action)) co_return std::move(*refused);
    auto plan = [root = state->root, up] { return plan_power_step(read_target_step_settings(root), up); };
    auto stepping = take_step(state, action, std::move(plan));
    co_return co_await std::move(stepping);
}

Task<http::Response> step_hashrate_target(std::shared_ptr<AppState> state, bool up) {
    const std::string action = up ? "increment_hashrate_target" : "decrement_hashrate_target";
    if (auto refused = gates(*state, "/api/autotuner/" + action)) co_return std::move(*refused);
    // The fallbacks of the start read profile files: off the reactor, in
    // the step's job.
    auto plan = [state, up] { return plan_hashrate_step(*state, read_target_step_settings(state->root), up); };
    auto stepping = take_step(state, action, std::move(plan));
    co_return co_await std::move(stepping);
}

Task<http::Response> get_autotuner_target(http::Request /*request*/, std::shared_ptr<AppState> state) {
    constexpr std::string_view PATH = "/api/autotuner/target";
    const brovand_api_types::OperatingMode mode = observation::current_mode(*state);
    if (auto refused = mode_middleware::check_mode_allowed(PATH, mode)) co_return std::move(*refused);
    const std::string_view mode_default =
        mode == brovand_api_types::OperatingMode::Hacker ? "hashrate" : "efficiency";
    auto read = [root = state->root]() -> std::optional<std::string> {
        auto document = load_config_document(root);
        if (!document || !is_table(*document)) return std::nullopt;
        const TomlValue* section = table_get(*document, "autotuner");
        if (section == nullptr || !is_table(*section)) return std::nullopt;
        const TomlValue* target = table_get(*section, "target_mode");
        if (target == nullptr || !is_string(*target)) return std::nullopt;
        for (std::string_view known : {"hashrate", "power", "efficiency", "hashrate_target", "efficiency_jth"}) {
            if (target->text == known) return target->text;
        }
        return std::nullopt;
    };
    auto configured = co_await brovand_common::runtime::run_blocking(std::move(read));
    std::string active(mode_default);
    if (configured && *configured) active = std::move(**configured);
    nlohmann::json body;
    body["active"] = active;
    body["is_mode_default"] = active == mode_default;
    body["mode_default"] = mode_default;
    body["operating_mode"] = mode_text(mode);
    co_return answers::json(200, body);
}

http::RouteList autotuner_target_routes() {
    using http::Method;
    auto bind = [](Method method, std::string path, http::Handler handler) {
        return http::Binding{.method = method, .path = std::move(path), .handler = std::move(handler)};
    };
    auto stepper = [](bool power, bool up) -> http::Handler {
        return [power, up](http::Request /*request*/, std::shared_ptr<AppState> state) {
            return power ? step_power_target(std::move(state), up) : step_hashrate_target(std::move(state), up);
        };
    };
    return {
        bind(Method::Put, "/api/autotuner/active", put_autotuner_active),
        bind(Method::Post, "/api/autotuner/set_default_hashrate_target", set_default_hashrate_target),
        bind(Method::Post, "/api/autotuner/increment_power_target", stepper(true, true)),
        bind(Method::Post, "/api/autotuner/decrement_power_target", stepper(true, false)),
        bind(Method::Post, "/api/autotuner/increment_hashrate_target", stepper(false, true)),
        bind(Method::Post, "/api/autotuner/decrement_hashrate_target", stepper(false, false)),
        bind(Method::Get, "/api/autotuner/target", get_autotuner_target),
        bind(Method::Get, "/api/autotuner/status", http::at_once(get_autotuner_status)),
        bind(Method::Get, "/api/autotuner/state", http::at_once(get_autotuner_status)),
    };
}

}  // namespace brovand_api::rest
