// The end of the wizard: the two opt-outs, completion and the safety
// warnings it shows.
#include <brovand_api/routes/setup/setup_steps.hpp>

#include "answers.hpp"

#include <brovand_api/auth/middleware.hpp>
#include <brovand_api/auth/onboarding.hpp>
#include <brovand_api/auth/store.hpp>
#include <brovand_api/fs_util.hpp>
#include <brovand_api/config/config_document.hpp>
#include <brovand_api/routes/setup/onboarding_progress.hpp>
#include <brovand_api/routes/setup/setup_readers.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/lossy_utf8.hpp>
#include <brovand_common/process.hpp>
#include <brovand_common/text.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <array>
#include <mutex>

namespace brovand_api::rest {

namespace blog = brovand_common::log;
using answers::TARGET;
using brovand_common::runtime::Task;

namespace {

struct SafetyWarning {
    std::string_view id;
    std::string_view severity;
    std::string_view title;
    std::string_view message;
};

constexpr std::array<SafetyWarning, 4> SAFETY_WARNINGS{{
    {"circuit_capacity", "critical", "Circuit Capacity",
     "This device draws up to 1400W. Ensure it is on a dedicated 15A circuit. Do not share the circuit with other "
     "high-power appliances."},
    {"ventilation", "critical", "Ventilation Required",
     "Maintain 12 inches of clearance on all sides for ventilation. Do not cover or enclose the device."},
    {"fire_risk", "warning", "Fire Safety",
     "Keep flammable materials away from the device. Do not operate unattended for extended periods without thermal "
     "monitoring configured."},
    {"not_certified", "info", "Product Certification",
     "This product has not been certified as a space heater (CSA/UL). Use at your own risk."},
}};

// Only the JSON boolean true counts.
bool safety_acknowledged(auth::AuthRuntime& rt) {
    const std::optional<nlohmann::json> ack = auth::read_json_file(rt, auth::SAFETY_ACK_PATH);
    if (!ack || !ack->is_object()) return false;
    const auto it = ack->find("acknowledged");
    return it != ack->end() && it->is_boolean() && it->get<bool>();
}

// A wizard step the operator skips: refused while the step is already done,
// else recorded in the onboarding state, logged and answered. An opt-out
// already on record is answered the same without writing or logging again,
// so repeats cannot wear the flash or flood the log.
struct OptOut {
    std::string_view done_error;
    std::string_view done_detail;
    // The record's flag for this opt-out.
    bool& (*opted_out)(auth::OnboardingState&);
    std::string_view record_failed;
    std::string_view log;
    std::string_view flag;
    std::string_view message;
};

http::Response opt_out(auth::AuthRuntime& rt, bool done, const OptOut& step) {
    if (done) return answers::detail_error(409, step.done_error, step.done_detail);
    auth::OnboardingState state = auth::load_onboarding_state(rt);
    if (!step.opted_out(state)) {
        const auto progress =
            record_onboarding_progress(rt, [&step](auth::OnboardingState& s) { step.opted_out(s) = true; });
        if (!progress) return answers::detail_error(500, step.record_failed, progress.error());
        BROVAND_INFO(TARGET, "{}", step.log);
    }
    nlohmann::json body;
    body["message"] = step.message;
    body[std::string(step.flag)] = true;
    body["status"] = "ok";
    return answers::json(200, body);
}

http::Response skip_safety_now(auth::AuthRuntime& rt) {
    constexpr OptOut SAFETY{
        .done_error = "Safety already acknowledged",
        .done_detail = "The circuit/safety check is already acknowledged; opting out is not applicable",
        .opted_out = [](auth::OnboardingState& s) -> bool& { return s.steps.safety_opt_out; },
        .record_failed = "Failed to record safety opt-out",
        .log = "Operator opted out of the circuit/safety acknowledgement during setup (running without the "
               "recommended circuit check; dashboard/log access and write/control gating are unchanged)",
        .flag = "safety_opt_out",
        .message = "Continuing without the circuit/safety check. We strongly recommend verifying your circuit can "
                   "handle the load — you can complete this anytime in Settings.",
    };
    return opt_out(rt, safety_acknowledged(rt), SAFETY);
}

http::Response skip_password_now(auth::AuthRuntime& rt) {
    constexpr OptOut PASSWORD{
        .done_error = "Password already set",
        .done_detail = "An owner password is already configured; opting out is not applicable",
        .opted_out = [](auth::OnboardingState& s) -> bool& { return s.auth.password_opt_out; },
        .record_failed = "Failed to record password opt-out",
        .log = "Operator opted out of an owner password during setup (default-credential posture; write/control "
               "endpoints still require a password)",
        .flag = "password_opt_out",
        .message = "Continuing without an owner password. You can set one anytime in Settings — write and "
                   "control actions stay locked until you do.",
    };
    return opt_out(rt, auth::auth_configured(rt), PASSWORD);
}

// Runs the SSH gate program and waits for it; the text of its failure.
std::optional<std::string> open_ssh_gate(brovand_common::process::CommandRunner* runner) {
    if (runner == nullptr) return fmt::format("failed to spawn {}: no command runner", SSH_GATE_PROGRAM);
    brovand_common::process::Command command;
    command.program = std::string(SSH_GATE_PROGRAM);
    command.args = {"wizard"};
    const brovand_common::process::RunResult ran = runner->run(command);
    if (!ran) return fmt::format("failed to spawn {}: {}", SSH_GATE_PROGRAM, ran.error().message);
    if (ran->status.success()) return std::nullopt;
    const std::string code = ran->status.code ? fmt::format("Some({})", *ran->status.code) : std::string("None");
    const std::string err = brovand_common::text::lossy_utf8(ran->err);
    return fmt::format("{} exited {}: {}", SSH_GATE_PROGRAM, code, brovand_common::text::trim(err));
}

// Completion done once: the marker says so, or the onboarding record does.
bool already_completed(auth::AuthRuntime& rt, const auth::OnboardingState& state) {
    if (state.steps.complete) return true;
    const std::optional<nlohmann::json> marker = auth::read_json_file(rt, auth::SETUP_MARKER_PATH);
    if (!marker || !marker->is_object()) return false;
    const auto it = marker->find("complete");
    return it != marker->end() && it->is_boolean() && it->get<bool>();
}

http::Response complete_now(auth::AuthRuntime& rt, brovand_common::process::CommandRunner* runner) {
    // One completion at a time, so two requests at once cannot both find
    // setup open.
    static std::mutex completing;
    const std::lock_guard lock(completing);
    const auth::OnboardingState state = auth::load_onboarding_state(rt);
    // A repeat changes nothing: the operator's later mining choice stays and
    // the SSH gate program is not run again.
    if (already_completed(rt, state)) {
        nlohmann::json body;
        body["message"] = "Setup already complete — nothing was changed.";
        body["status"] = "ok";
        return answers::json(200, body);
    }
    if (!state.auth.password_set && !state.auth.password_opt_out) {
        return answers::detail_error(
            400, "Password decision required",
            "Set an owner password or explicitly opt out (POST /api/setup/skip-password) before completing setup");
    }
    const bool hardware_ready = state.steps.safety_ack && state.steps.circuit_configured && state.steps.mode_configured;
    const bool mining_ready = hardware_ready && state.steps.pool_configured;
    // The pool step left out over a configuration that already names a pool
    // and a worker (written before the wizard, by an import or another
    // client): its `[mining] enabled` stays as the file has it. Writing the
    // steps' readiness switched a mining unit off; writing true would switch
    // on one its owner had turned off.
    const SetupConfigSummary current = read_setup_config_summary(rt.root, state);
    const bool keeps_enabled = hardware_ready && !state.steps.pool_configured &&
                               !brovand_common::text::trim(current.pool_url).empty() &&
                               !brovand_common::text::trim(current.pool_worker).empty();

    nlohmann::ordered_json marker;
    marker["complete"] = true;
    marker["completed_at"] = auth::onboarding_timestamp(rt);
    (void)brovand_common::fs::create_dir_all(rt.root, auth::AUTH_DIR_PATH);
    const fs_util::IoStatus written = fs_util::atomic_write_bytes(rt.root, auth::SETUP_MARKER_PATH, marker.dump(2));
    if (!written) return answers::detail_error(500, "Failed to save setup state", written.error().message);

    if (!keeps_enabled) {
        const auto saved = save_config_document(rt.root, "mining", {{"enabled", toml_bool(mining_ready)}});
        if (!saved) {
            BROVAND_ERROR(TARGET, "Failed to persist mining enabled state during setup completion",
                          blog::text("error", saved.error()));
            return answers::detail_error(500, "Failed to finalize setup", saved.error());
        }
    }
    // The marker just written reads, to the load inside, like one an older
    // firmware left, which would mark the safety check acknowledged: a check
    // the operator skipped stays recorded as skipped.
    const bool safety_skipped = state.steps.safety_opt_out && !state.steps.safety_ack;
    const auto progress = record_onboarding_progress(rt, [safety_skipped](auth::OnboardingState& s) {
        if (safety_skipped) {
            s.steps.safety_ack = false;
            s.steps.safety_opt_out = true;
        }
        s.steps.complete = true;
    });
    if (!progress) {
        BROVAND_WARN(TARGET, "Failed to update onboarding state after setup completion",
                     blog::text("error", progress.error()));
    }
    if (const std::optional<std::string> gate = open_ssh_gate(runner)) {
        BROVAND_WARN(TARGET,
                     "Failed to enable SSH gate after wizard completion; SSH stays disabled until brova-enable-ssh runs",
                     blog::text("error", *gate));
    }
    BROVAND_INFO(TARGET, "First-boot setup completed");
    nlohmann::json body;
    if (keeps_enabled) {
        body["message"] = "Setup complete — mining stays as the configuration sets it ([mining] enabled).";
    } else {
        body["message"] = mining_ready ? "Setup complete — reboot to begin mining with your configured pool."
                                       : "Setup complete — reboot to enter dashboard-ready idle mode. Mining stays "
                                         "disabled until you opt in.";
    }
    body["status"] = "ok";
    return answers::json(200, body);
}

http::Response warnings_now(auth::AuthRuntime& rt) {
    nlohmann::json warnings = nlohmann::json::array();
    for (const SafetyWarning& w : SAFETY_WARNINGS) {
        warnings.push_back({{"id", w.id}, {"message", w.message}, {"severity", w.severity}, {"title", w.title}});
    }
    nlohmann::json body;
    body["acknowledged"] = safety_acknowledged(rt);
    body["warnings"] = std::move(warnings);
    return answers::json(200, body);
}

}  // namespace

Task<http::Response> setup_skip_safety(http::Request request, std::shared_ptr<AppState> state) {
    (void)request;
    return answers::on_blocking_pool(std::move(state), &skip_safety_now);
}

Task<http::Response> setup_skip_password(http::Request request, std::shared_ptr<AppState> state) {
    (void)request;
    return answers::on_blocking_pool(std::move(state), &skip_password_now);
}

Task<http::Response> setup_complete(http::Request request, std::shared_ptr<AppState> state) {
    (void)request;
    std::shared_ptr<brovand_common::process::CommandRunner> runner = state->runner;
    return answers::on_blocking_pool(std::move(state),
                            [runner](auth::AuthRuntime& rt) { return complete_now(rt, runner.get()); });
}

Task<http::Response> safety_warnings(http::Request request, std::shared_ptr<AppState> state) {
    (void)request;
    return answers::on_blocking_pool(std::move(state), &warnings_now);
}

}  // namespace brovand_api::rest
