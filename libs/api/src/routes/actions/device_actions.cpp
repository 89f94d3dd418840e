#include <brovand_api/routes/actions/device_actions.hpp>

#include "routes/setup/answers.hpp"

#include <brovand_api/capability.hpp>
#include <brovand_api/capability_gate.hpp>
#include <brovand_api/routes/history/audit_log.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/log.hpp>
#include <brovand_thermal/curtailment.hpp>

#include <nlohmann/json.hpp>

#include <string_view>

namespace brovand_api::rest {

namespace {

using brovand_common::runtime::Task;
using brovand_thermal::SleepState;

struct Transition {
    std::string_view route;
    std::string_view not_supported;
    // The state the request starts from and the one it moves to.
    SleepState from;
    SleepState to;
    std::string_view started;
    std::string_view already;
    // The half-way state of the opposite transition, which is never reversed.
    SleepState refused_in;
    std::string_view refused;
    std::string_view audit;
    std::string_view log;
};

constexpr Transition SLEEP{
    .route = "/api/action/sleep",
    .not_supported = "Sleep mode is not supported on this hardware/runtime path.",
    .from = SleepState::Active,
    .to = SleepState::EnteringSleep,
    .started = "Sleep transition started. Hash boards will power down and fans will move to the standby envelope.",
    .already = "Miner is already entering sleep or sleeping.",
    .refused_in = SleepState::Waking,
    .refused = "Wake transition already in progress. Wait for wake to finish before requesting sleep again.",
    .audit = "Curtailment sleep requested via API",
    .log = "Curtailment sleep requested — thermal loop will power down hash boards on the next control tick",
};

constexpr Transition WAKE{
    .route = "/api/action/wake",
    .not_supported = "Wake mode is not supported on this hardware/runtime path.",
    .from = SleepState::Sleeping,
    .to = SleepState::Waking,
    .started = "Wake transition started. Controller outputs will be restored on the next thermal tick.",
    .already = "Miner is already waking or active.",
    .refused_in = SleepState::EnteringSleep,
    .refused = "Sleep transition still in progress. Wait for sleep to complete before waking.",
    .audit = "Curtailment wake requested via API",
    .log = "Curtailment wake requested — thermal loop will restore controller outputs on the next control tick",
};

http::Response curtailment_answer(std::uint16_t code, bool ok, std::string_view message, SleepState state,
                                  bool supported) {
    nlohmann::json body;
    body["message"] = message;
    body["state"] = brovand_thermal::sleep_state_name(state);
    body["status"] = ok ? "ok" : "error";
    body["supported"] = supported;
    return answers::json(code, body);
}

// The running off-grid controller puts the boards back to sleep on its next
// sample while it is in deep sleep or cannot read its sensor: a wake then
// would not last. Its state and message, when it holds them asleep.
std::optional<std::string> offgrid_hold(const AppState& state) {
    if (!state.offgrid_status) return std::nullopt;
    const std::optional<brovand_thermal::OffGridStatus> status = *state.offgrid_status->borrow();
    if (!status || !brovand_thermal::holds_boards_asleep(*status)) return std::nullopt;
    return status->message.empty() ? status->state : status->state + ": " + status->message;
}

bool sleep_supported(const AppState& state) {
    const auto info = state.hardware_info->get();
    return info && info->sleep_wake_supported;
}

Task<http::Response> run_transition(std::shared_ptr<AppState> state, Transition t) {
    if (auto refusal = require_capability(*state, Capability::PowerControl, t.route)) co_return std::move(*refusal);
    // A run without a curtailment path has nothing that could carry the
    // transition out: the same answer as hardware without sleep support.
    if (!sleep_supported(*state) || !state->curtailment) {
        SleepState current = SleepState::Active;
        if (state->curtailment) {
            auto guard = co_await state->curtailment->lock();
            if (guard) current = guard->state;
        }
        co_return curtailment_answer(501, false, t.not_supported, current, false);
    }
    // Held until the answer is built: one request's move, audit entry and log
    // event never interleave with another's.
    auto guard = co_await state->curtailment->lock();
    if (!guard) co_return curtailment_answer(501, false, t.not_supported, SleepState::Active, false);
    const SleepState current = guard->state;
    // Nothing would carry the move out any more (the thermal loop has
    // ended), and the boards are going down for good.
    if (state->shutdown.is_cancelled()) {
        co_return curtailment_answer(409, false, CURTAILMENT_REFUSED_STOPPING, current, true);
    }
    // A thermal emergency, a fan failure or a lost supply holds the boards
    // off until the thermal loop restarts them: a sleep would drop the fans
    // of boards still cooling down, and a wake would only end the
    // curtailment with the boards still off.
    if (const std::optional<std::string> held = state->runtime_rx.borrow()->mining_stopped_reason) {
        const std::string refusal = std::string(CURTAILMENT_REFUSED_PROTECTIVE_STOP) + *held;
        co_return curtailment_answer(409, false, refusal, current, true);
    }
    if (current == t.refused_in) co_return curtailment_answer(409, false, t.refused, current, true);
    if (t.to == SleepState::Waking) {
        if (const std::optional<std::string> held = offgrid_hold(*state)) {
            const std::string refusal = std::string(WAKE_REFUSED_OFFGRID) + *held + ")";
            co_return curtailment_answer(409, false, refusal, current, true);
        }
    }
    if (current != t.from) co_return curtailment_answer(200, true, t.already, current, true);
    guard->state = t.to;
    brovand_api_types::audit_log::AuditEvent event =
        brovand_api_types::audit_log::Free{.category = "curtailment", .message = std::string(t.audit)};
    Task<void> audit = routes::audit_log::record_audit_event(state, "rest_dashboard", std::move(event));
    co_await std::move(audit);
    BROVAND_INFO(answers::TARGET, "{}", t.log);
    co_return curtailment_answer(202, true, t.started, t.to, true);
}

}  // namespace

Task<http::Response> request_sleep(std::shared_ptr<AppState> state) { return run_transition(std::move(state), SLEEP); }

Task<http::Response> request_wake(std::shared_ptr<AppState> state) { return run_transition(std::move(state), WAKE); }

}  // namespace brovand_api::rest
