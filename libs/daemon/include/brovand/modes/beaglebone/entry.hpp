#pragma once
// The entry of the BeagleBone mode: from the first hardware access to the
// end of mining on one blocking thread. It reads the topology, arms the
// safety guard before any power, voltage or reset line is driven, brings up
// the supply, the hash boards' controllers and the chains, and mines (or
// runs the enumeration-only loop). Every exit after the guard is armed
// leaves the rails disabled, the resets asserted, the board enable off and
// the fans at the quiet cap.

#include <atomic>
#include <memory>
#include <optional>

#include <brovand/config/config.hpp>
#include <brovand/modes/default/boot_records.hpp>
#include <brovand/modes/beaglebone/mining_loop.hpp>
#include <brovand/modes/power_cut.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_hal/hw_env.hpp>

namespace brovand::main {
class PanicContextCells;
}

namespace brovand::am3_bb_mining {

struct Am3BbLaunch {
    brovand::config::BrovandConfig config;
    // The run's token: the daemon's shutdown, and the heartbeat supervisor's
    // stop.
    brovand_common::sync::CancellationToken cancel;
    // The daemon's runtime: the pool side runs there for the loop's life.
    brovand_common::runtime::Executor executor;
    // Runtime tasks that outlive the entry (the hardware watchdog kicker);
    // none: no watchdog is started.
    brovand_common::runtime::TaskScope* scope = nullptr;
    // Device seams; every pause goes through hw.clock.
    brovand_hal::HwEnv hw;
    // The pool router's and the watchdog's clock.
    std::shared_ptr<brovand_common::clock::Clock> clock;
    // Empty: the router over the configured pools.
    PoolStarter start_pool{};
    // Where the panic context goes; null: the process-wide cells the
    // installed panic hook reads.
    brovand::main::PanicContextCells* panic_cells = nullptr;
    // Where the mining loop publishes its runtime state; none: nothing.
    std::optional<brovand_common::sync::watch::Sender<brovand_api::MinerState>> status;
    // Where the run records its boot phases and milestones; empty: nowhere.
    brovand::daemon::BootRecords boot;
    // Where the pool side leaves its share results for the API.
    brovand_api::share_history::ShareFeeds shares;
    // Where the mining loop tells the trips that end it (see MiningLoopInputs).
    std::optional<brovand::daemon::AlertSender> alerts;
    // Told whether the safety guard's teardown proved the rails off.
    std::shared_ptr<brovand::modes::PowerCutRecord> power_cut;
    // The mining loop's progress count the watchdog kicker watches; back at
    // 0 (kick) once the run is over. None: the run makes its own.
    std::shared_ptr<std::atomic<std::uint64_t>> liveness;
};

// Blocks until mining ends. Success on a clean stop or a shutdown; the error
// otherwise, after the safety teardown ran.
[[nodiscard]] brovand_common::Status run(Am3BbLaunch launch);

}  // namespace brovand::am3_bb_mining
