#pragma once
// The serial mode's pool side as the API sees it: the task that folds the
// router's events into the runtime state, the recent-share list and the
// mining-sync stream, and the task that samples the runtime state into the
// 24-hour history every five minutes.

#include <brovand/modes/default/boot_records.hpp>
#include <brovand/modes/default/power_reading.hpp>
#include <brovand/history/history.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_api/share_history.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/broadcast.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_common/sync/watch.hpp>
#include <brovand_stratum/events.hpp>

#include <memory>
#include <string>

namespace brovand::serial_mining {

struct PoolEventInputs {
    brovand_common::sync::mpsc::Receiver<brovand_stratum::StratumEvent> status;
    brovand_common::sync::watch::Sender<brovand_api::MinerState> miner;
    brovand_common::sync::broadcast::Sender<std::string> mining_sync;
    std::shared_ptr<brovand_api::share_history::RecentShareHistory> share_history;
    // Wall time of the events and entries; outlives the task.
    std::shared_ptr<brovand_common::clock::Clock> clock;
    // The run's records: the first accepted share is a boot milestone.
    brovand::daemon::BootRecords boot;
    // The addresses the router dials, for the pool URL shown.
    brovand_api::PoolAddresses addresses{};
};

// Ends only on the token; a closed status queue leaves it waiting for it.
[[nodiscard]] brovand_common::runtime::Task<void> pool_event_task(brovand_common::sync::CancellationToken shutdown,
                                                                  PoolEventInputs in);

struct HistoryTaskInputs {
    brovand_common::sync::watch::Receiver<brovand_api::MinerState> miner;
    brovand::daemon::PowerReadingReceiver power;
    std::shared_ptr<brovand::history::HistoryStore> store;
    std::shared_ptr<brovand::history::HistoryRows> rows;
    std::shared_ptr<brovand_common::clock::Clock> clock;
};

// One sample at once, then every 300 s (missed ticks taken back to back),
// until the token.
[[nodiscard]] brovand_common::runtime::Task<void> history_task(brovand_common::sync::CancellationToken shutdown,
                                                               HistoryTaskInputs in);

}  // namespace brovand::serial_mining
