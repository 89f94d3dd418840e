#include <brovand/runtime/live_state_services.hpp>

#include "unix_time.hpp"

#include <brovand/modes/default/grpc_plane.hpp>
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

void start_live_state_services(brovand_common::runtime::TaskScope& scope, const config::BrovandConfig& config,
                               std::shared_ptr<brovand_api::AppState> state,
                               std::shared_ptr<brovand_api_grpc::InstallSlots> grpc_slots,
                               brovand_common::sync::CancellationToken shutdown) {
    if (!grpc_slots || !grpc_slots->read_publisher_live()) {
        brovand::daemon::start_grpc_plane(config, state->root,
                                          brovand::daemon::GrpcPlaneInputs{.slots = std::move(grpc_slots),
                                                                           .app_state = nullptr,
                                                                           .runtime = state->runtime_rx,
                                                                           .clock = state->clock,
                                                                           .power = state->live_power},
                                          scope);
    }
    (void)scope.spawn(stats_stream_task(std::move(state), std::move(shutdown)));
}

}  // namespace brovand::runtime
