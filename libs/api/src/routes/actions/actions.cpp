/*
 * Serves identify and daemon restart and lists their routes. Identify toggles the LED engine's
 * locate sequence through its command queue, choosing between start and stop by the flag the
 * engine publishes. Restart checks capability and shutdown, hands the work to spawn_daemon_restart
 * and records an audit event once that has accepted. The two restart paths share one handler and
 * thus one refusal and one answer.
 */
#include <brovand_api/routes/actions/actions.hpp>

#include "routes/setup/answers.hpp"

#include <brovand_api/capability.hpp>
#include <brovand_api/capability_gate.hpp>
#include <brovand_api/routes/actions/restart.hpp>
#include <brovand_api/routes/history/audit_log.hpp>
#include <brovand_api/state.hpp>
#include <brovand_hal/led.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

namespace brovand_api::rest {

namespace {

namespace led = brovand_hal::led;
using brovand_common::runtime::Task;

// Also used when the engine is missing, so a client has to read active and message, as the status
// is 200 either way.
http::Response identify_answer(bool active, std::string_view message) {
    nlohmann::json body;
    body["active"] = active;
    body["message"] = message;
    return answers::json(200, body);
}

// The toggle decides on the engine's own flag alone: the route keeps no
// state, and never waits on the queue, so a stalled engine cannot hold a
// worker.
http::Response identify_now(const AppState& state) {
    // Stays empty without a status channel and then counts as not active, so the request starts
    // the sequence.
    std::optional<bool> locate_active;
    if (state.led_status) locate_active = state.led_status->borrow()->locate_active;
    if (!state.led_tx) return identify_answer(false, "LED engine not available");
    if (locate_active.value_or(false)) {
        // A full or closed queue changes nothing about the answer: the
        // sequence ends by itself when its time is up.
        (void)state.led_tx->try_send(led::LedCommand{led::StopLocate{}});
        return identify_answer(false, "The device no longer says \"Hi!\".");
    }
    // Here a full or closed queue is an error, unlike above: the sequence would not start, so
    // active must not be reported true.
    auto sent = state.led_tx->try_send(led::LedCommand{led::Locate{}});
    if (!sent) return answers::detail_error(500, "Failed to send LED command", sent.error().message());
    return identify_answer(true, "The device says \"Hi!\" for 30 seconds.");
}

}  // namespace

Task<http::Response> system_identify(http::Request /*request*/, std::shared_ptr<AppState> state) {
    co_return identify_now(*state);
}

Task<http::Response> daemon_restart(http::Request /*request*/, std::shared_ptr<AppState> state) {
    // Both paths name the same operation in a refusal.
    if (!state->identity_awaits_bring_up) {
        if (std::optional<http::Response> refusal =
                require_capability(*state, Capability::Reboot, "/api/action/restart")) {
            co_return std::move(*refusal);
        }
    }
    if (state->shutdown.is_cancelled()) co_return answers::status_error(409, std::string(RESTART_REFUSED_STOPPING));
    // A value here is the reason for not restarting; none means the request was accepted, and the
    // code below only records and reports it.
    if (std::optional<std::string> refused = spawn_daemon_restart(*state)) {
        co_return answers::status_error(409, *refused);
    }
    brovand_api_types::audit_log::AuditEvent event =
        brovand_api_types::audit_log::Free{.category = "system", .message = "Daemon restart requested via API"};
    Task<void> audit = routes::audit_log::record_audit_event(state, "rest_dashboard", std::move(event));
    co_await std::move(audit);
    nlohmann::json body;
    body["message"] = "Mining restart initiated — daemon will restart in ~2 seconds";
    body["restart_flag"] = RESTART_MARKER_PATH;
    body["status"] = "ok";
    co_return answers::json(200, body);
}

http::RouteList actions_routes() {
    using http::Method;
    auto bind = [](Method method, std::string path, http::Handler handler) {
        return http::Binding{.method = method, .path = std::move(path), .handler = std::move(handler)};
    };
    // Each pair must also stand in the route table under the actions family, or build_router_from
    // refuses the list.
    return {
        bind(Method::Post, "/api/action/restart", daemon_restart),
        bind(Method::Post, "/api/system/identify", system_identify),
        bind(Method::Post, "/api/system/restart", daemon_restart),
    };
}

}  // namespace brovand_api::rest
