#include <brovand/daemon/tasks/runtime_tasks.hpp>

#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>

#include <variant>

namespace brovand::daemon {

namespace bsync = brovand_common::sync;
using brovand_common::runtime::select;

namespace {

constexpr std::string_view TARGET = "brovand::daemon";

// Takes whatever arrives until the token is cancelled or every sender is gone.
template <class T>
Task<void> drain_queue(CancellationToken shutdown, bsync::mpsc::Receiver<T> inputs) {
    for (;;) {
        auto woke = co_await select(shutdown.cancelled(), inputs.recv());
        if (woke.index() == 0 || !std::get<1>(woke)) co_return;
    }
}

// Follows a latest-value channel until the token is cancelled or the
// channel's sender is gone.
template <class T>
Task<void> follow_channel(CancellationToken shutdown, bsync::watch::Receiver<T> inputs) {
    for (;;) {
        auto woke = co_await select(shutdown.cancelled(), inputs.changed());
        if (woke.index() == 0 || !std::get<1>(woke)) co_return;
        (void)inputs.borrow_and_update();
    }
}

}  // namespace

std::string_view pool_status_text(brovand_stratum::PoolConnectionState state) {
    return brovand_stratum::pool_connection_state_name(state);
}

Task<void> pool_state_task(CancellationToken shutdown, StatusReceiver status,
                           bsync::watch::Sender<brovand_api::MinerState> runtime,
                           std::shared_ptr<brovand_api::boot_phase_tracker::BootPhaseTracker> boot_phases,
                           brovand_common::clock::Clock* clock) {
    namespace bpt = brovand_api::boot_phase_tracker;
    bool first_share_seen = false;
    for (;;) {
        auto woke = co_await select(shutdown.cancelled(), status.recv());
        if (woke.index() == 0) co_return;
        std::optional<brovand_stratum::StratumEvent>& event = std::get<1>(woke);
        if (!event) co_return;
        if (const auto* changed = event->get_if<brovand_stratum::StratumEvent::StateChanged>()) {
            const std::string text(pool_status_text(changed->state));
            runtime.send_modify([&text](brovand_api::MinerState& s) { s.pool.status = text; });
        } else if (event->get_if<brovand_stratum::StratumEvent::ShareAccepted>() != nullptr) {
            runtime.send_modify([](brovand_api::MinerState& s) { ++s.accepted; });
            if (!first_share_seen) {
                first_share_seen = true;
                if (boot_phases && clock != nullptr) {
                    bpt::record_phase(*boot_phases, bpt::BootPhase::FirstShareAccepted, clock->wall_now());
                }
            }
        } else if (event->get_if<brovand_stratum::StratumEvent::ShareRejected>() != nullptr) {
            runtime.send_modify([](brovand_api::MinerState& s) { ++s.rejected; });
        }
    }
}

}  // namespace brovand::daemon
