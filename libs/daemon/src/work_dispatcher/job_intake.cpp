/*
 * Decides what happens to each job from the pool: it is accepted as current work, used only to
 * flush old work, or refused. take_job runs its steps in a fixed order, with the flush first, then
 * the difficulty, then the version-rolling policy, and stores the job last. The events it
 * publishes take their difficulty from the shared counters, so the order of the steps also decides
 * which difficulty they report. IntakeFlags carries over from job to job to keep repeated warnings
 * out of the log.
 */
#include <brovand/work_dispatcher/job_intake.hpp>

#include <string>
#include <vector>

#include <brovand_autotuner/chip_stats.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/fpga_chain.hpp>

namespace brovand::work_dispatcher {

namespace blog = brovand_common::log;
namespace sw = brovand_stratum::work;
using brovand_api_types::MiningSyncEventKind;

namespace {

constexpr std::string_view TARGET = "brovand::work_dispatcher";
constexpr std::uint16_t BM1387 = 0x1387;

using brovand_common::hex8;

// Leaves nothing to mine: no current job, no ring entries to match nonces against, and empty FIFOs
// on the active chains.
void flush_work(WorkState& state, JobIntakeContext& ctx) {
    state.set_job(std::nullopt);
    ctx.ring.clear();
    flush_active_chains(ctx.chains);
}

// Fills in the difficulty from the counters at the moment of the call, so a new job's difficulty
// must be stored there first if the event is to show it.
void publish(JobIntakeContext& ctx, MiningSyncEvent event) {
    event.target_difficulty = target_difficulty_of(ctx.counters.pool_difficulty);
    event.count = 1;
    publish_mining_sync(ctx.mining_sync, ctx.clock, event);
}

}  // namespace

// Both directions are emptied: work queued for the chips and responses not yet read. Inactive
// chains are not touched.
void flush_active_chains(std::span<const DispatchChain> chains) {
    for (const DispatchChain& chain : chains) {
        if (!chain.active) continue;
        chain.fpga.flush_tx_fifo();
        chain.fpga.flush_rx_fifo();
    }
}

JobOutcome take_job(sw::StratumJob job, WorkState& state, IntakeFlags& flags, JobIntakeContext& ctx) {
    const std::size_t branches = job.merkle_branches.size();

    // 1. A clean job throws away all work in flight.
    if (job.clean_jobs) {
        ++ctx.counters.clean_job_flushes;
        BROVAND_INFO(TARGET,
                     "NEW BLOCK — pool sent clean job (new Bitcoin block found!). Flushing all pending work and "
                     "starting fresh.",
                     blog::text("job_id", job.job_id), blog::field("merkle_branches", branches));
        // Restarts only for a clean job; a job for the same block leaves the counter where it
        // stands.
        state.extranonce2 = 0;
        ctx.ring.clear();
        flush_active_chains(ctx.chains);
        // The LED is optional and the result of the send is dropped, so a flash that can't be
        // queued doesn't hold up the job.
        if (ctx.led != nullptr) {
            (void)ctx.led->try_send(brovand_hal::led::LedCommand{brovand_hal::led::FlashBoth{CLEAN_JOB_FLASH_MS}});
        }
        // Checked only for clean jobs, after the ring and FIFOs have been cleared, so just the
        // current job is left to drop. Returning here skips the later steps: the stored difficulty
        // and the first-job flag stay as they were.
        if (sw::is_pool_switch_flush(job)) {
            state.set_job(std::nullopt);
            MiningSyncEvent event;
            event.kind = MiningSyncEventKind::CleanJob;
            event.job_id = "flush_only";
            event.intensity = 1.0F;
            publish(ctx, std::move(event));
            BROVAND_INFO(TARGET, "Flush-only pool-switch job cleared stale work; no ASIC work dispatched");
            return JobOutcome::FlushOnly;
        }
    } else {
        // 2. Same block: work already sent stays valid.
        BROVAND_DEBUG(TARGET, "New job from pool (same block, new transactions added to mempool)",
                      blog::text("job_id", job.job_id), blog::field("merkle_branches", branches));
    }

    // 3. Difficulty.
    if (job.difficulty > 0.0) {
        ctx.counters.pool_difficulty = job.difficulty;
        if (ctx.stats != nullptr) ctx.stats->work_difficulty = job.difficulty;
    }

    // 4. First job (also when the policy below refuses it).
    if (!flags.first_job_logged) {
        flags.first_job_logged = true;
        BROVAND_INFO(TARGET,
                     "FIRST JOB FROM POOL — The mining pool just gave us work to do! This is a real Bitcoin block "
                     "template with transactions from the mempool. Our ASICs will now start hashing SHA-256d at "
                     "billions of attempts per second, looking for a nonce that produces a hash below the target "
                     "difficulty. Version rolling mask: 0x{:08X}{}, pool difficulty: {}",
                     job.version_mask, job.version_mask == 0 ? " (no rolling)" : " (ASICBoost ACTIVE)",
                     brovand_common::text::display_f64(job.difficulty), blog::text("job_id", job.job_id),
                     blog::field("merkle_branches", branches),
                     blog::display("version_mask", hex8(job.version_mask)),
                     blog::field("pool_difficulty", job.difficulty));
    }

    // 5. Version-rolling policy.
    if (job.version_mask != 0) {
        // A job with a mask ends a run of refusals, so the next refusal is logged again.
        flags.bm1387_refusal_logged = false;
        std::vector<std::string> unsupported;
        for (const DispatchChain& chain : ctx.chains) {
            // Chains that can't roll by midstate only cause a warning here; the job still goes on
            // to be accepted.
            if (chain.active && !rolls_by_midstate(chain.chip_id)) {
                unsupported.push_back(fmt::format("0x{:04X}", chain.chip_id));
            }
        }
        if (unsupported.empty()) {
            flags.rolling_warning_logged = false;
        } else if (!flags.rolling_warning_logged) {
            flags.rolling_warning_logged = true;
            BROVAND_WARN(TARGET,
                         "Disabling host version rolling for this job: chip family cannot safely submit "
                         "rolled-version shares on the current FPGA path",
                         blog::display("version_mask", hex8(job.version_mask)),
                         blog::debug("unsupported_families", unsupported));
        }
    } else {
        // Without a mask, a single active BM1387 chain is enough to refuse the job for all chains.
        std::vector<std::uint8_t> refused;
        for (const DispatchChain& chain : ctx.chains) {
            if (chain.active && chain.chip_id == BM1387) refused.push_back(chain.chain_id);
        }
        if (refused.empty()) {
            flags.rolling_warning_logged = false;
            flags.bm1387_refusal_logged = false;
        } else {
            // Only the log line is limited to once; the flush and the event below happen for each
            // refused job.
            if (!flags.bm1387_refusal_logged) {
                flags.bm1387_refusal_logged = true;
                BROVAND_WARN(TARGET,
                             "Refusing BM1387 non-AsicBoost job: runtime is pinned to four-midstate/MMEN mode and "
                             "requires a negotiated BIP310 version mask",
                             blog::text("job_id", job.job_id), blog::debug("refused_chains", refused));
            }
            // Needed even after step 1, since a job that isn't clean has flushed nothing so far
            // and a clean one has left the previous job in place.
            flush_work(state, ctx);
            MiningSyncEvent event;
            event.kind = MiningSyncEventKind::CleanJob;
            event.job_id = job.job_id;
            event.intensity = 1.0F;
            event.with_error_code = true;
            event.error_msg = "BM1387 requires negotiated AsicBoost/version-rolling mask";
            event.details.emplace_back("refusal_reason", std::string("bm1387_requires_version_mask"));
            publish(ctx, std::move(event));
            return JobOutcome::Refused;
        }
    }

    // 6. Accept.
    MiningSyncEvent event;
    event.kind = job.clean_jobs ? MiningSyncEventKind::CleanJob : MiningSyncEventKind::JobReceived;
    // The id and the clean flag are read before the job is moved into the state below, after which
    // its contents can't be relied on.
    event.job_id = job.job_id;
    event.intensity = job.clean_jobs ? 1.0F : 0.45F;
    state.set_job(std::move(job));
    publish(ctx, std::move(event));
    return JobOutcome::Accepted;
}

}  // namespace brovand::work_dispatcher
