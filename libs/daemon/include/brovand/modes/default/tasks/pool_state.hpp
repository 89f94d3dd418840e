#pragma once
// The pool-state task: folds every pool-client event into the runtime state,
// announces connection changes and share results on the mining-sync
// broadcast, drives the LED engine's pool pattern and share flashes, records
// the first accepted share on the boot timeline and keeps the running
// shares-per-energy account.

#include <brovand/modes/default/power_reading.hpp>
#include <brovand/runtime/share_efficiency.hpp>
#include <brovand_api/boot_phase_tracker.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_api/share_history.hpp>
#include <brovand_api_types/mining_sync.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/broadcast.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_common/sync/watch.hpp>
#include <brovand_hal/led.hpp>
#include <brovand_stratum/events.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brovand::daemon {

using StatusReceiver = brovand_common::sync::mpsc::Receiver<brovand_stratum::StratumEvent>;
using ShareEfficiencySender =
    brovand_common::sync::watch::Sender<std::optional<runtime::hardware_info::ShareEfficiency>>;

// Set by the first accepted share of the process, never cleared.
[[nodiscard]] std::atomic<bool>& process_first_share_accepted();

// The log description of a connection state ("Pool: " + this).
[[nodiscard]] std::string_view pool_state_description(brovand_stratum::PoolConnectionState state);

// The authorize_state message of a connection change, with its two extra
// members `pool_authorized` and `authorize_state`.
[[nodiscard]] std::string pool_state_sync_text(brovand_stratum::PoolConnectionState state, std::uint64_t now_ms);

// What an accepted share is announced and kept as: the target (the event's,
// else the pool difficulty, at least 1), the achieved difficulty when proven,
// the message (lucky_share at 10x the target, intensity from the ratio capped
// at 24, 0.25 unproven, within 0.1..1) and the recent-share entry, with the
// achieved difficulty.
struct AcceptedShareView {
    double target = 1.0;
    std::optional<double> achieved;
    brovand_api_types::WsMiningSyncMessage message;
    brovand_api::share_history::ShareHistoryEntry entry;
};
[[nodiscard]] AcceptedShareView accepted_share_view(const brovand_stratum::StratumEvent::ShareAccepted& share,
                                                    double pool_difficulty, std::uint64_t now_ms);

// A share result as the recent-share list keeps it: when, which result
// ("accepted", "rejected") and job, the target, and the submission's fields
// when the event hands the share back.
[[nodiscard]] brovand_api::share_history::ShareHistoryEntry share_history_entry(
    std::uint64_t now_ms, std::string_view result, const std::string& job_id, double target,
    const std::optional<brovand_stratum::ShareSubmission>& share);

// What a rejected share against `target` is announced and kept as: the
// share_rejected message (intensity 0.75) and the recent-share entry, both
// with the pool's error.
struct RejectedShareView {
    brovand_api_types::WsMiningSyncMessage message;
    brovand_api::share_history::ShareHistoryEntry entry;
};
[[nodiscard]] RejectedShareView rejected_share_view(const brovand_stratum::StratumEvent::ShareRejected& share,
                                                    double target, std::uint64_t now_ms);

struct PoolStateInputs {
    StatusReceiver status;
    PowerReadingReceiver power;
    brovand_common::sync::watch::Sender<brovand_api::MinerState> runtime;
    std::optional<ShareEfficiencySender> efficiency;
    brovand_common::sync::broadcast::Sender<std::string> mining_sync;
    // The recent-share list the API reads; one entry per share result.
    std::shared_ptr<brovand_api::share_history::RecentShareHistory> share_history;
    std::shared_ptr<brovand_api::boot_phase_tracker::BootPhaseTracker> boot_phases;
    std::optional<brovand_hal::led::LedCommandSender> leds;
    std::shared_ptr<brovand_common::clock::Clock> clock;
    // The pool addresses the router dials, shown as the pool's while it runs
    // on them: the V2 endpoint once a Stratum V2 session reports, the V1 URL
    // while the automatic mode falls back to V1. Empty: the shown URL stays.
    brovand_api::PoolAddresses addresses{};
    // Which flag marks the first accepted share; tests give their own.
    std::atomic<bool>* first_share = &process_first_share_accepted();
};

// Ends on the token (logged) or when the power channel's sender is gone; a
// closed status queue leaves the power updates running.
[[nodiscard]] brovand_common::runtime::Task<void> pool_state_task(brovand_common::sync::CancellationToken shutdown,
                                                                  PoolStateInputs inputs);

}  // namespace brovand::daemon
