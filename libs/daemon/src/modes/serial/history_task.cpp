/*
 * On a 300-second schedule, samples the latest miner state and power reading into the history
 * store, once a start gate has admitted that state. Where a shared row list is given, each new
 * sample also rebuilds it as JSON from a store snapshot. The shutdown token ends the loop.
 */
#include <brovand/modes/serial/pool_events.hpp>

#include <brovand/modes/loop_sources.hpp>
#include <brovand_common/select.hpp>

#include <chrono>

namespace brovand::serial_mining {

brovand_common::runtime::Task<void> history_task(brovand_common::sync::CancellationToken shutdown, HistoryTaskInputs in) {
    using namespace std::chrono_literals;
    brovand_common::clock::Clock& clock = *in.clock;
    brovand::modes::TickSchedule ticks(clock.now(), 300s);
    brovand::history::MiningStartGate gate;
    for (;;) {
        if (shutdown.is_cancelled()) co_return;
        auto stop = shutdown.cancelled();
        auto tick = clock.sleep_until(ticks.next());
        auto woke = co_await brovand_common::runtime::select(std::move(stop), std::move(tick));
        if (woke.index() == 0) co_return;
        if (!ticks.take(clock.now())) continue;
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
        // A wall clock set before 1970 gives a negative count, which the cast would wrap to a huge
        // time: -5 becomes 0 here.
        const std::uint64_t now_s = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
        const brovand_api::MinerState state = *in.miner.borrow();
        if (!gate.admit(state)) continue;
        const brovand::daemon::PowerReading power = *in.power.borrow();
        in.store->push(brovand::history::power_provenance(now_s, state, power));
        if (in.rows) {
            // Built before the lock is taken, so readers wait only for a vector move.
            std::vector<nlohmann::json> rows = brovand::history::samples_to_json(in.store->snapshot());
            std::lock_guard lock(in.rows->mutex);
            in.rows->rows = std::move(rows);
        }
    }
}

}  // namespace brovand::serial_mining
