#pragma once
// The S19j hybrid mode: an am2 Zynq unit with S19j Pro boards from power-off
// to mining through the FPGA work engine (or the serial work path), and back
// to cold on every way out. A passthrough run only attaches the FPGA work
// path to hardware another miner keeps.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>

#include <brovand/modes/s19j_hybrid/chain.hpp>
#include <brovand/modes/s19j_hybrid/launch.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_stratum/acceptance_tracker.hpp>
#include <brovand_stratum/events.hpp>

namespace brovand::s19j_hybrid_mining {

// The whole run: bring-up, mining, teardown. Success for an operator stop;
// an error (the failing step's text) for every other ending, after which
// main stays up in management-only mode.
[[nodiscard]] brovand_common::runtime::Task<brovand_common::Status> run(HybridLaunch launch);

// Consumes the pool router's events until `cancel`: every event goes into the
// telemetry, share results into the counters and the share feeds, the first
// accepted share into the run's boot records. A closed channel parks the
// task on the token.
[[nodiscard]] brovand_common::runtime::Task<void> pool_event_task(
    brovand_common::sync::mpsc::Receiver<brovand_stratum::StratumEvent> events,
    brovand_common::sync::CancellationToken cancel, std::shared_ptr<SharedPoolTelemetry> telemetry,
    std::shared_ptr<HybridShareCounters> counters, std::shared_ptr<brovand_common::clock::Clock> clock,
    brovand::daemon::BootRecords boot = {}, brovand_api::share_history::ShareFeeds shares = {});

// The difficulty the double SHA-256 of `header` achieves; none when it is
// not a finite positive number. Pure, allocation-free.
[[nodiscard]] std::optional<double> share_difficulty_from_header(const std::array<std::uint8_t, 80>& header);

}  // namespace brovand::s19j_hybrid_mining
