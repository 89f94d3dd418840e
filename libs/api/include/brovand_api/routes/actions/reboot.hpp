#pragma once
// Rebooting the whole control board: the route answers at once and a task
// of the API's background scope has the running mode switch its hash boards
// off, saves a seed for the next boot, flushes the file systems and asks the
// system to reboot, forcing it through the kernel's system-request files
// when the board is still up 25 s later.

#include <brovand_api/board_power.hpp>
#include <brovand_api/http/types.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/process.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/watch.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

namespace brovand_api::rest {

inline constexpr std::chrono::seconds REBOOT_START_DELAY{3};
inline constexpr std::chrono::seconds REBOOT_FORCE_AFTER{25};

// The sequence itself; the boards' power-down (when `boards` is set) runs
// to its end before the first command, each command runs to its end on the
// blocking pool, and no failure (of the power-down, a command or the two
// sysrq writes) stops it. A board still up 25 s after the forced reboot
// did not reboot: that is logged, and `shown` (when set) tells it as the
// reason mining stopped, the boards being left off.
[[nodiscard]] brovand_common::runtime::Task<void> run_system_reboot(
    brovand_common::fs::Root root, std::shared_ptr<brovand_common::clock::Clock> clock,
    std::shared_ptr<brovand_common::process::CommandRunner> runner, std::shared_ptr<BoardPowerDown> boards,
    std::optional<brovand_common::sync::watch::Sender<MinerState>> shown = std::nullopt);

inline constexpr std::string_view REBOOT_FAILED_MESSAGE =
    "System reboot did not happen: the board is still up 25 s after the forced reboot; the hash boards stay powered "
    "down until brovand is restarted or the unit is power-cycled";
// Where the mode had no boards to take down (they mine on).
inline constexpr std::string_view REBOOT_FAILED_MINING_MESSAGE =
    "System reboot did not happen: the board is still up 25 s after the forced reboot";

// POST /api/action/reboot: the reboot gate, log, audit, the task, 200.
[[nodiscard]] brovand_common::runtime::Task<http::Response> post_action_reboot(http::Request request,
                                                                                std::shared_ptr<AppState> state);

}  // namespace brovand_api::rest
