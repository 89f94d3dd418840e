#pragma once
// Supervision of the default run's board bring-up: a hard time limit, the
// boot milestones around it, and the failure path that turns a failed or
// wedged bring-up into a safe, reachable management-only daemon (teardown,
// then the idle-first API, which the run starts).

#include <brovand/modes/default/context.hpp>
#include <brovand_api/boot_phase_tracker.hpp>
#include <brovand_common/runtime.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brovand::daemon {

inline constexpr std::string_view INIT_TIMEOUT_ENV = "BROVA_INIT_TIMEOUT_SECS";
inline constexpr std::chrono::seconds DEFAULT_INIT_TIMEOUT{90};
inline constexpr std::chrono::seconds MIN_INIT_TIMEOUT{10};

// The limit for a value of BROVA_INIT_TIMEOUT_SECS: unset, not a decimal
// u64 once trimmed (a leading "+" is accepted) or 0: 90 s; 1 to 9: 10 s;
// else the value.
[[nodiscard]] std::chrono::seconds init_timeout_for(const std::optional<std::string>& value);
// The limit of this run, read from the environment.
[[nodiscard]] std::chrono::seconds init_timeout();

// "hardware bring-up (init) did not complete within {N}s — ...".
[[nodiscard]] std::string init_timeout_error(std::chrono::seconds limit);

enum class BringUpVerdict {
    // The board is up; the context holds bring-up's results.
    Initialised,
    // Bring-up failed or timed out; the graceful shutdown has run and
    // services_start is recorded again. The run goes to the idle-first API.
    Failed,
    // A stop was asked for before bring-up ended: bring-up was cut at the
    // step it was in, nothing more was switched on, and the graceful
    // shutdown has run. The run ends.
    Stopped,
};

// Records services_start, logs the start lines, runs the board bring-up of
// the context under the init time limit and handles the outcome. A stop
// requested meanwhile cuts bring-up short at once (its steps also check the
// token before each switch-on) and powers the boards down.
[[nodiscard]] brovand_common::runtime::Task<BringUpVerdict> supervise_bring_up(
    std::shared_ptr<DaemonContext> context,
    std::shared_ptr<brovand_api::boot_phase_tracker::BootPhaseTracker> boot_phases);

}  // namespace brovand::daemon
