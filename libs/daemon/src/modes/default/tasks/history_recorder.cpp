#include <brovand/modes/default/tasks/runtime_tasks.hpp>

#include <brovand_common/select.hpp>

#include <chrono>

namespace brovand::daemon {

namespace bsync = brovand_common::sync;

Task<void> history_recorder_task(bsync::watch::Receiver<brovand_api::MinerState> runtime, PowerReadingReceiver power,
                                 CancellationToken shutdown, std::shared_ptr<history::HistoryStore> store,
                                 std::shared_ptr<history::HistoryRows> rows, brovand_common::clock::Clock& clock) {
    brovand_common::clock::Interval ticks = brovand_common::clock::interval(clock, HISTORY_RECORD_PERIOD);
    history::MiningStartGate gate;
    for (;;) {
        auto woke = co_await brovand_common::runtime::select(shutdown.cancelled(), ticks.tick());
        if (woke.index() == 0) co_return;
        const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch());
        const std::uint64_t now_s = since_epoch.count() > 0 ? static_cast<std::uint64_t>(since_epoch.count()) : 0;
        const brovand_api::MinerState state = *runtime.borrow();
        if (!gate.admit(state)) continue;
        const PowerReading reading = *power.borrow();
        store->push(history::power_provenance(now_s, state, reading));
        std::lock_guard lock(rows->mutex);
        rows->rows = history::samples_to_json(store->snapshot());
    }
}

}  // namespace brovand::daemon
