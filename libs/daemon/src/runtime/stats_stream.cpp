#include <brovand/runtime/stats_stream.hpp>

#include "unix_time.hpp"

#include <brovand/modes/default/tasks/runtime_health.hpp>
#include <brovand_common/clock.hpp>

#include <chrono>
#include <utility>

namespace brovand::runtime {

brovand_common::runtime::Task<void> stats_stream_task(std::shared_ptr<brovand_api::AppState> state,
                                                      brovand_common::sync::CancellationToken shutdown) {
    using brovand_common::runtime::select;
    const std::shared_ptr<brovand_common::clock::Clock> clock = state->clock;
    auto ticks = brovand_common::clock::interval(*clock, std::chrono::seconds(1));
    brovand::daemon::EnergyMeter energy(clock->now());
    for (;;) {
        auto woke = co_await select(shutdown.cancelled(), ticks.tick());
        if (woke.index() == 0) break;
        const brovand_api::MinerState miner = *state->runtime_rx.borrow();
        const brovand::daemon::PowerReading power =
            state->live_power ? *state->live_power->borrow() : brovand::daemon::PowerReading{};
        energy.tick(clock->now(), power);
        // No subscriber: the message is dropped.
        (void)state->ws_stats_tx.send(brovand::daemon::stats_message(miner, power, unix_seconds(clock->wall_now()),
                                                                     miner.uptime_s, energy.kwh()));
    }
}

}  // namespace brovand::runtime
