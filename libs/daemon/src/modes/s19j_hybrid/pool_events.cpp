// The hybrid mode's one consumer of the pool router's events: telemetry for
// the pool-quality snapshot, share counters for the hashrate estimate, the
// API's share list and share-event feed, and the pool's log lines.
#include <brovand/modes/s19j_hybrid/run.hpp>

#include <brovand/modes/default/tasks/pool_state.hpp>
#include <brovand/modes/pool_side.hpp>
#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/unix_time.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

namespace brovand::s19j_hybrid_mining {

namespace {

namespace blog = brovand_common::log;
using brovand_stratum::StratumEvent;

bool valid_difficulty(double d) { return std::isfinite(d) && d > 0.0; }

// round(x * 1000), halves away from zero, NaN and negatives to 0, saturated.
std::uint64_t milli(double x) {
    const double scaled = std::max(brovand_common::num::round_f64(x * 1000.0), 0.0);
    if (std::isnan(scaled)) return 0;
    return brovand_common::num::saturating_cast<std::uint64_t>(scaled);
}

void on_accepted(const StratumEvent::ShareAccepted& a, HybridShareCounters& counters,
                 const brovand_common::clock::Clock& clock) {
    counters.accepted.fetch_add(1, std::memory_order_relaxed);
    std::optional<double> achieved;
    if (a.share) achieved = a.share->achieved_difficulty;
    double credited = 256.0;
    if (achieved && valid_difficulty(*achieved)) {
        credited = *achieved;
    } else if (valid_difficulty(a.pool_target_difficulty)) {
        // The client submits nothing under difficulty 1 (a lower pool
        // difficulty gets the difficulty-1 target), so each share stands for
        // at least that much work.
        credited = std::max(a.pool_target_difficulty, 1.0);
    }
    counters.accepted_difficulty_milli.fetch_add(milli(credited), std::memory_order_relaxed);
    if (valid_difficulty(a.pool_target_difficulty)) {
        counters.pool_difficulty_value.store(a.pool_target_difficulty, std::memory_order_relaxed);
    }
    counters.last_accept_unix_ms.store(brovand_common::clock::unix_ms(clock.wall_now()), std::memory_order_relaxed);
    if (achieved) {
        BROVAND_INFO(TARGET, "SHARE ACCEPTED", blog::text("job_id", a.job_id),
                     blog::display("pool_target_difficulty", a.pool_target_difficulty),
                     blog::display("achieved_difficulty", *achieved));
    } else {
        BROVAND_INFO(TARGET, "SHARE ACCEPTED", blog::text("job_id", a.job_id),
                     blog::display("pool_target_difficulty", a.pool_target_difficulty));
    }
}

// A share's result (the default run's view of it) on the API's feed and in
// its recent-share list.
template <class View>
void record(View view, const brovand_api::share_history::ShareFeeds& shares) {
    if (shares.mining_sync) (void)shares.mining_sync->send(view.message.to_json());
    if (shares.history) brovand_api::share_history::push_recent_share(*shares.history, std::move(view.entry));
}

void handle(const StratumEvent& event, SharedPoolTelemetry& telemetry, HybridShareCounters& counters,
            const brovand_common::clock::Clock& clock, const brovand::daemon::BootRecords& boot,
            const brovand_api::share_history::ShareFeeds& shares) {
    {
        std::unique_lock lock(telemetry.mutex);
        telemetry.telemetry.apply_event(event);
    }
    if (const auto* s = event.get_if<StratumEvent::StateChanged>()) {
        BROVAND_INFO(TARGET, "Pool: {}", brovand::modes::pool_state_text(s->state));
    } else if (const auto* d = event.get_if<StratumEvent::DifficultyChanged>()) {
        // Shown from the pool's word on, not only from the first share.
        if (valid_difficulty(d->difficulty)) {
            counters.pool_difficulty_value.store(d->difficulty, std::memory_order_relaxed);
        }
        BROVAND_INFO(TARGET, "Pool difficulty: {}", brovand_common::text::display_f64(d->difficulty));
    } else if (const auto* a = event.get_if<StratumEvent::ShareAccepted>()) {
        // The tracker keeps the first mark of a milestone.
        brovand::daemon::record_boot_milestone(boot, brovand_api::boot_phase_tracker::BootPhase::FirstShareAccepted,
                                               &clock);
        on_accepted(*a, counters, clock);
        const std::uint64_t now_ms = brovand_common::clock::unix_ms(clock.wall_now());
        record(brovand::daemon::accepted_share_view(*a, counters.pool_difficulty(), now_ms), shares);
    } else if (const auto* r = event.get_if<StratumEvent::ShareRejected>()) {
        counters.rejected.fetch_add(1, std::memory_order_relaxed);
        const std::uint64_t now_ms = brovand_common::clock::unix_ms(clock.wall_now());
        record(brovand::daemon::rejected_share_view(*r, std::max(counters.pool_difficulty(), 1.0), now_ms), shares);
        BROVAND_WARN(TARGET, "SHARE REJECTED", blog::text("job_id", r->job_id), blog::text("error", r->error));
    }
}

}  // namespace

brovand_common::runtime::Task<void> pool_event_task(
    brovand_common::sync::mpsc::Receiver<brovand_stratum::StratumEvent> events,
    brovand_common::sync::CancellationToken cancel, std::shared_ptr<SharedPoolTelemetry> telemetry,
    std::shared_ptr<HybridShareCounters> counters, std::shared_ptr<brovand_common::clock::Clock> clock,
    brovand::daemon::BootRecords boot, brovand_api::share_history::ShareFeeds shares) {
    for (;;) {
        auto stop = cancel.cancelled();
        auto next = events.recv();
        auto woke = co_await brovand_common::runtime::select(std::move(stop), std::move(next));
        if (woke.index() == 0) co_return;
        std::optional<StratumEvent>& event = std::get<1>(woke);
        // Closed: the router has gone; only the token ends the task.
        if (!event) break;
        handle(*event, *telemetry, *counters, *clock, boot, shares);
    }
    co_await cancel.cancelled();
}

}  // namespace brovand::s19j_hybrid_mining
