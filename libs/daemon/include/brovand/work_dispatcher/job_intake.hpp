#pragma once
// The job arm: decides what a pool job does to the work in flight (a clean
// job flushes it, a flush-only marker also leaves nothing to mine), whether
// the board's chips can mine it under its version-rolling mask, and makes
// an accepted job the current one. Work is built by the next dispatch tick.

#include <span>

#include <brovand/work_dispatcher/dispatch_chain.hpp>
#include <brovand/work_dispatcher/counters.hpp>
#include <brovand/work_dispatcher/work_build.hpp>
#include <brovand/work_dispatcher/work_ring.hpp>
#include <brovand_hal/led.hpp>
#include <brovand_stratum/work.hpp>

namespace brovand_autotuner::chip_stats {
class ChipStats;
}

namespace brovand::work_dispatcher {

// The LED command a clean job offers: both LEDs flash for this many ms.
inline constexpr std::uint16_t CLEAN_JOB_FLASH_MS = 200;

// Once-per-episode log flags of the job arm.
struct IntakeFlags {
    bool first_job_logged = false;
    bool rolling_warning_logged = false;
    bool bm1387_refusal_logged = false;
};

enum class JobOutcome {
    Accepted,
    // A clean pool-switch marker: work flushed, nothing current.
    FlushOnly,
    // Mask 0 on a board with BM1387 chains: work flushed, nothing current.
    Refused,
};

struct JobIntakeContext {
    const brovand_common::clock::Clock& clock;
    // Every chain of the board, in chain order.
    std::span<const DispatchChain> chains;
    WorkRing& ring;
    // clean_job_flushes and pool_difficulty.
    DispatcherCounters& counters;
    // The statistics block, when one exists; its difficulty follows the pool's.
    brovand_autotuner::chip_stats::ChipStats* stats = nullptr;
    // Both optional.
    const brovand_hal::led::LedCommandSender* led = nullptr;
    const MiningSyncSender* mining_sync = nullptr;
};

// The job arm for one job.
JobOutcome take_job(brovand_stratum::work::StratumJob job, WorkState& state, IntakeFlags& flags, JobIntakeContext& ctx);

// Work-transmit FIFO then receive FIFO of every active chain, in order.
void flush_active_chains(std::span<const DispatchChain> chains);

}  // namespace brovand::work_dispatcher
