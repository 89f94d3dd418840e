#include <brovand_api/routes/actions/reboot.hpp>
#include <brovand_api/routes/actions/restart.hpp>

#include "routes/setup/answers.hpp"

#include <brovand_api/capability.hpp>
#include <brovand_api/capability_gate.hpp>
#include <brovand_api/flash_guard.hpp>
#include <brovand_api/routes/history/audit_log.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/log.hpp>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace brovand_api::rest {

namespace {

namespace process = brovand_common::process;
using brovand_common::runtime::Task;

// Output and failures are dropped: nothing is left to report them to.
Task<void> run_ignored(std::shared_ptr<process::CommandRunner> runner, std::string program,
                       std::vector<std::string> args) {
    process::Command command;
    command.program = std::move(program);
    command.args = std::move(args);
    auto job = [runner, command] { (void)runner->run(command); };
    (void)co_await brovand_common::runtime::run_blocking(std::move(job));
}

// Runs `task` with the flash guard held.
Task<void> holding(FlashHold hold, Task<void> task) {
    const FlashHold held = std::move(hold);
    co_await std::move(task);
}

}  // namespace

Task<void> run_system_reboot(brovand_common::fs::Root root, std::shared_ptr<brovand_common::clock::Clock> clock,
                             std::shared_ptr<process::CommandRunner> runner, std::shared_ptr<BoardPowerDown> boards,
                             std::optional<brovand_common::sync::watch::Sender<MinerState>> shown) {
    co_await clock->sleep(REBOOT_START_DELAY);
    BROVAND_INFO(answers::TARGET, "Executing system reboot...");
    // Neither reboot stops the daemon in time to take the boards down itself
    // (the forced one not at all): the rails go off first.
    if (boards) co_await boards->power_down();
    // The seed file is named through the root like every other data path.
    const std::string seed = "of=" + root.resolve("/data/keys/random-seed").string();
    using Args = std::vector<std::string>;
    // Named arguments: GCC 12 miscompiles braced lists inside co_await.
    Args seed_args{"if=/dev/urandom", seed, "bs=512", "count=1"};
    co_await run_ignored(runner, "dd", std::move(seed_args));
    co_await run_ignored(runner, "sync", Args());
    co_await run_ignored(runner, "reboot", Args());
    co_await clock->sleep(REBOOT_FORCE_AFTER);
    BROVAND_ERROR(answers::TARGET, "reboot did not take effect after {}s — forcing kernel sysrq reboot",
                  REBOOT_FORCE_AFTER.count());
    co_await run_ignored(runner, "sync", Args());
    (void)brovand_common::fs::write(root, "/proc/sys/kernel/sysrq", "1");
    (void)brovand_common::fs::write(root, "/proc/sysrq-trigger", "b");
    Args force{"-f"};
    co_await run_ignored(runner, "reboot", std::move(force));
    co_await clock->sleep(REBOOT_FORCE_AFTER);
    // Still here: the unit idles with its boards off, and the operator who
    // was told it restarts must learn it did not.
    BROVAND_ERROR(answers::TARGET, "{}", boards ? REBOOT_FAILED_MESSAGE : REBOOT_FAILED_MINING_MESSAGE);
    if (boards && shown) {
        shown->send_modify([](MinerState& s) { s.mining_stopped_reason = std::string(REBOOT_FAILED_MESSAGE); });
    }
}

Task<http::Response> post_action_reboot(http::Request /*request*/, std::shared_ptr<AppState> state) {
    if (auto refusal = require_capability(*state, Capability::Reboot, "/api/action/reboot")) {
        co_return std::move(*refusal);
    }
    if (state->shutdown.is_cancelled()) co_return answers::status_error(409, std::string(REBOOT_REFUSED_STOPPING));
    // Held until the unit is gone: no flash starts behind the reboot, and
    // none under way is cut short by it.
    std::optional<FlashHold> hold = process_flash_guard().try_hold(FlashHolder::Restart);
    if (!hold) {
        co_return answers::status_error(409, std::string(flash_guard_refusal(process_flash_guard().holder())));
    }
    BROVAND_INFO(answers::TARGET, "System reboot requested via API");
    brovand_api_types::audit_log::AuditEvent event =
        brovand_api_types::audit_log::Free{.category = "system", .message = "System reboot requested via API"};
    Task<void> audit = routes::audit_log::record_audit_event(state, "rest_dashboard", std::move(event));
    co_await std::move(audit);
    if (state->background_tasks && state->runner) {
        std::shared_ptr<brovand_common::clock::Clock> clock =
            state->clock ? state->clock : std::make_shared<brovand_common::clock::RealClock>();
        state->background_tasks->spawn(
            holding(std::move(*hold), run_system_reboot(state->root, std::move(clock), state->runner,
                                                        state->board_power_down, state->runtime_tx)));
    } else {
        // Only states that never served (built by tests or tools) lack these.
        BROVAND_WARN(answers::TARGET, "System reboot cannot be scheduled: no background task scope or command runner");
    }
    nlohmann::json body;
    body["message"] = "System reboot initiated — device will restart in ~30 seconds";
    body["status"] = "ok";
    co_return answers::json(200, body);
}

}  // namespace brovand_api::rest
