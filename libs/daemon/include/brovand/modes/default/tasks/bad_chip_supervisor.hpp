#pragma once
// The bad-chip supervisor as a task between the work dispatcher and the
// autotuner: every chip-statistics window is observed, what the supervisor
// would do is logged (nothing is actuated), and the window is passed on
// unchanged.

#include <brovand/config/autotune.hpp>
#include <brovand/modes/default/tasks/autotuner_task.hpp>
#include <brovand_autotuner/bad_chip.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>

#include <cstddef>

namespace brovand::daemon {

// Room of the queue from the supervisor on to the autotuner.
inline constexpr std::size_t BAD_CHIP_FORWARD_CAPACITY = 256;

// The supervisor's settings from the [autotune.bad_chip] table.
[[nodiscard]] brovand_autotuner::bad_chip::BadChipSettings bad_chip_settings(const config::BadChipConfig& config);

// Ends on the token (with a log line), when the dispatcher's queue closes, or
// when the autotuner has dropped the forward queue. While the forward queue
// is full it waits and reads nothing further.
[[nodiscard]] brovand_common::runtime::Task<void> bad_chip_supervisor_task(
    brovand_common::sync::CancellationToken shutdown, brovand_autotuner::bad_chip::BadChipSupervisor supervisor,
    ChipStatsReceiver windows, ChipStatsSender forward);

}  // namespace brovand::daemon
