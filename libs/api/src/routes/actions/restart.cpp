#include <brovand_api/routes/actions/restart.hpp>

#include <brovand_api/flash_guard.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/fs_no_follow.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/process.hpp>
#include <brovand_common/runtime.hpp>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace brovand_api::rest {

namespace {

namespace blog = brovand_common::log;
namespace process = brovand_common::process;
using brovand_common::runtime::Task;

constexpr std::string_view TARGET = "brovand_api::rest::late";
constexpr std::chrono::seconds RESTART_DELAY{2};

// "/tmp" is writable by everyone: the marker is never written through a link
// planted at its name. Any failure only skips the marker.
void write_restart_marker(const brovand_common::fs::Root& root) {
    (void)brovand_common::fs::write_no_follow(root, RESTART_MARKER_PATH, RESTART_MARKER_CONTENT);
}

Task<void> restart_task(brovand_common::fs::Root root, std::shared_ptr<brovand_common::clock::Clock> clock,
                        std::shared_ptr<process::CommandRunner> runner, int pid,
                        brovand_common::sync::CancellationToken shutdown, FlashHold hold) {
    const FlashHold held = std::move(hold);
    co_await clock->sleep(RESTART_DELAY);
    if (shutdown.is_cancelled()) {
        BROVAND_WARN(TARGET, "Daemon restart dropped: the daemon began to stop before it was due");
        co_return;
    }
    BROVAND_INFO(TARGET, "Executing daemon restart via init.d (/etc/init.d/S82brovand)...");
    const std::string script = root.resolve(INIT_SCRIPT_PATH).string();
    const std::string log = root.resolve(RESTART_LOG_PATH).string();
    process::Command shell;
    shell.program = "/bin/sh";
    shell.args = {"-c", fmt::format("{} restart >{} 2>&1 || kill -TERM {}", script, log, pid)};
    auto spawn = [runner, shell] { return runner->spawn_detached(shell); };
    auto spawned = co_await brovand_common::runtime::run_blocking(std::move(spawn));
    if (spawned && *spawned) {
        BROVAND_INFO(TARGET, "Daemon restart spawned via /etc/init.d/S82brovand");
        co_return;
    }
    const std::string error = !spawned ? spawned.error().to_error().display_chain() : spawned->error().message;
    BROVAND_WARN(TARGET, "Failed to spawn restart shell; sending SIGTERM directly", blog::text("error", error));
    process::Command kill;
    kill.program = "kill";
    kill.args = {"-TERM", std::to_string(pid)};
    auto signal = [runner, kill] { (void)runner->run(kill); };
    (void)co_await brovand_common::runtime::run_blocking(std::move(signal));
}

}  // namespace

std::optional<std::string> spawn_daemon_restart(const AppState& state) {
    std::optional<FlashHold> hold = process_flash_guard().try_hold(FlashHolder::Restart);
    if (!hold) {
        const std::string_view refusal = flash_guard_refusal(process_flash_guard().holder());
        BROVAND_WARN(TARGET, "Daemon restart refused", blog::text("reason", refusal));
        return std::string(refusal);
    }
    BROVAND_INFO(TARGET, "Mining restart requested via API — writing restart flag");
    write_restart_marker(state.root);
    if (!state.background_tasks || !state.runner) {
        // Only states that never served (built by tests or tools) lack these.
        BROVAND_WARN(TARGET, "Daemon restart cannot be scheduled: no background task scope or command runner");
        return std::nullopt;
    }
    std::shared_ptr<brovand_common::clock::Clock> clock =
        state.clock ? state.clock : std::make_shared<brovand_common::clock::RealClock>();
    state.background_tasks->spawn(restart_task(state.root, std::move(clock), state.runner,
                                               static_cast<int>(::getpid()), state.shutdown, std::move(*hold)));
    return std::nullopt;
}

}  // namespace brovand_api::rest
