#include <brovand_api/cgminer_luxos/commands.hpp>

#include "cgminer_luxos/args.hpp"
#include "cgminer_luxos/reuse.hpp"
#include "routes/posture/observation.hpp"

#include <brovand_api/capability_gate.hpp>
#include <brovand_api/mode_middleware.hpp>
#include <brovand_api/routes/autotuner/live_tuner.hpp>
#include <brovand_api/routes/autotuner/tuner_target.hpp>

namespace brovand_api::cgminer_luxos {

namespace {

using brovand_autotuner::config::TunerMode;

std::optional<bool> bool_text(std::string_view v) {
    if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
    if (v == "0" || v == "no" || v == "off" || v == "false") return false;
    return std::nullopt;
}

// The autotuner routes, the MQTT sink and the gRPC delegate all need
// `asic-options` before they change the tuner's target; so do these. Like
// the REST route they are closed in the modes that route is closed in (home
// mode keeps its own power target).
std::optional<nlohmann::json> gate(const AppState& state, std::string_view section) {
    constexpr std::string_view ROUTE = "/api/autotuner/active";
    std::optional<http::Response> refused = rest::require_capability(state, Capability::AsicOptions, ROUTE);
    if (!refused) refused = mode_middleware::check_mode_allowed(ROUTE, rest::observation::current_mode(state));
    if (!refused) return std::nullopt;
    return reuse::wrap(state, section, *refused);
}

Task<nlohmann::json> persist_and_send(std::shared_ptr<AppState> state, TunerMode mode, std::string command) {
    auto persist = [state, mode] { return rest::persist_tuner_target(state->root, mode); };
    auto persisted = co_await brovand_common::runtime::run_blocking(std::move(persist));
    if (!persisted) co_return status_error_owned(*state, 28, command + ": persist failed: the write did not finish");
    if (!*persisted) co_return status_error_owned(*state, 28, command + ": persist failed: " + persisted->error());
    auto sending = rest::send_live_autotuner_command_luxos(state, mode);
    rest::LiveTunerAnswer answer = co_await std::move(sending);
    co_return nlohmann::json::parse(answer.to_json());
}

}  // namespace

Task<nlohmann::json> handle_autotunerset(Args arguments, std::shared_ptr<AppState> state) {
    std::optional<bool> enabled;
    for (const std::string& argument : arguments) {
        auto kv = args::keyed(argument);
        if (kv && kv->first == "enabled") enabled = bool_text(kv->second);
    }
    if (!enabled) co_return status_error(*state, 28, "autotunerset/atmset: expected <sid>,enabled=<true|false>");
    if (!*enabled) {
        nlohmann::json section = {{"AUTOTUNER", nlohmann::json::array({{{"applied", false}, {"enabled", false}}})}};
        co_return luxos_reply(
            section, status_success(*state, LUXOS_SET_CODE,
                                    "autotuner disable is a no-op on the cgminer surface \u2014 set a profile/power "
                                    "target to pin a fixed point instead"));
    }
    if (auto refused = gate(*state, "AUTOTUNER")) co_return std::move(*refused);
    auto applying = persist_and_send(state, TunerMode{TunerMode::Efficiency{}}, "autotunerset");
    nlohmann::json runtime = co_await std::move(applying);
    if (runtime.contains("STATUS")) co_return runtime;
    nlohmann::json section = {{"AUTOTUNER", nlohmann::json::array({{{"enabled", true}, {"runtime", runtime}}})}};
    co_return luxos_reply(section, status_success(*state, LUXOS_SET_CODE, "Autotuner enabled (Efficiency)"));
}

Task<nlohmann::json> handle_powertargetset(Args arguments, std::shared_ptr<AppState> state) {
    std::optional<std::uint32_t> watts;
    for (const std::string& argument : arguments) {
        if (auto kv = args::keyed(argument)) {
            if (kv->first == "power") watts = args::parse_unsigned<std::uint32_t>(kv->second);
        } else if (auto positional = args::parse_unsigned<std::uint32_t>(argument)) {
            watts = positional;
        }
    }
    if (!watts) co_return status_error(*state, 28, "powertargetset: expected <sid>,power=<watts>");
    if (auto refused = gate(*state, "POWER")) co_return std::move(*refused);
    auto applying = persist_and_send(state, TunerMode{TunerMode::PowerTarget{*watts}}, "powertargetset");
    nlohmann::json runtime = co_await std::move(applying);
    if (runtime.contains("STATUS")) co_return runtime;
    nlohmann::json section = {{"POWER", nlohmann::json::array({{{"runtime", runtime}, {"target_watts", *watts}}})}};
    co_return luxos_reply(section, status_success(*state, LUXOS_SET_CODE, "Power target set"));
}

}  // namespace brovand_api::cgminer_luxos
