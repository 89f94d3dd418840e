#pragma once
// The serial mode's entry as dispatch calls it, with the seams it runs on.

#include <brovand/config/config.hpp>
#include <brovand/modes/default/alerts.hpp>
#include <brovand/modes/default/boot_records.hpp>
#include <brovand/modes/power_cut.hpp>
#include <brovand/modes/serial/mining_loop.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_api_grpc/control.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/process.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_common/sync/watch.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_stratum/events.hpp>
#include <brovand_stratum/work.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace brovand::serial_mining {

using JobSender = brovand_common::sync::mpsc::Sender<brovand_stratum::work::StratumJob>;
using ShareReceiver = brovand_common::sync::mpsc::Receiver<brovand_stratum::ShareSubmission>;
using StatusSender = brovand_common::sync::mpsc::Sender<brovand_stratum::StratumEvent>;

struct SerialSeams {
    brovand_hal::HwEnv env;
    std::shared_ptr<brovand_common::clock::Clock> clock;
    // Runs the restart a thermal stop asks for.
    std::shared_ptr<brovand_common::process::CommandRunner> runner;
    // Where the watchdog's kicker runs (it must disarm on main's shutdown
    // after the mode returned); null: the run's own scope.
    brovand_common::runtime::TaskScope* watchdog_scope = nullptr;
    // Where the API servers run: they stay for the rest of the process,
    // through a management-only state after a failed run. Null: the run's
    // own scope.
    brovand_common::runtime::TaskScope* api_scope = nullptr;
    // Tests: the pool side on the three channel ends; empty: the router over
    // the configured pools.
    std::function<void(brovand_common::runtime::TaskScope&, JobSender, ShareReceiver, StatusSender)> start_router;
    // Off in tests that have no ports to give.
    bool start_api = true;
    // Tests: the NoPic board's fans and sensors (see MiningLoopInputs).
    std::function<brovand_common::Result<std::shared_ptr<brovand_hal::FanBackend>>()> open_fans;
    ThermalSeams thermal;
    // Where the run records its boot phases and milestones, and which its
    // API serves; empty: nowhere.
    brovand::daemon::BootRecords boot;
    // The runtime-state channel the run publishes on and its API serves;
    // empty: one of the run's own. Main keeps the other end to show why a
    // failed run stopped.
    std::optional<brovand_common::sync::watch::Sender<brovand_api::MinerState>> miner_tx;
    // The gRPC slots main's server reads (null: a set no server reads); the
    // run fills the read snapshot from its state when [api.grpc] is enabled.
    std::shared_ptr<brovand_api_grpc::InstallSlots> grpc_slots;
    // Where a thermal stop is told as the webhook's emergency or fan alert;
    // empty: nowhere.
    std::optional<brovand::daemon::AlertSender> alerts;
    // Told when the run's teardown could not confirm a cut; null: nobody.
    std::shared_ptr<brovand::modes::PowerCutRecord> power_cut;
};

// Bring-up, wiring, mining and the shutdown; success only after an orderly
// shutdown that the token or a closed share channel began. Every way out
// leaves the voltage controllers disabled, the PSU off and the fans parked.
[[nodiscard]] brovand_common::runtime::Task<brovand_common::Status> run(brovand::config::BrovandConfig config,
                                                                         brovand_common::sync::CancellationToken shutdown,
                                                                         SerialSeams seams);

}  // namespace brovand::serial_mining
