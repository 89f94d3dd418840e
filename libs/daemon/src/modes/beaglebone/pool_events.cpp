/*
 * Turns stratum pool events into log records and, when a forward channel is given, passes them on.
 * pool_event_task takes one event at a time from the status channel, logs it through
 * log_pool_event and then moves it into the forward channel, so the logging has to come first. The
 * task ends when recv yields no event; a failed send stops the forwarding but not the logging.
 */
#include <brovand/modes/beaglebone/pool_events.hpp>

#include <brovand/modes/beaglebone/events.hpp>

namespace brovand::am3_bb_mining {

namespace {
using brovand_stratum::StratumEvent;
}  // namespace

std::string_view pool_state_name(brovand_stratum::PoolConnectionState state) {
    using S = brovand_stratum::PoolConnectionState;
    switch (state) {
        case S::Disconnected: return "Disconnected";
        case S::Connecting: return "Connecting";
        case S::Authorized: return "Authorized";
        case S::Alive: return "Mining";
        case S::Donating: return "Donating";
        case S::AuthFailed: return "AuthFailed";
    }
    // Reached only when state holds a value outside the cases above.
    return "Disconnected";
}

void log_pool_event(const StratumEvent& event) {
    // An event of some other kind matches no branch and is not logged, yet pool_event_task still
    // forwards it.
    if (const auto* s = event.get_if<StratumEvent::StateChanged>()) {
        events::pool_state(pool_state_name(s->state));
    } else if (const auto* d = event.get_if<StratumEvent::DifficultyChanged>()) {
        events::pool_difficulty(d->difficulty);
    } else if (const auto* a = event.get_if<StratumEvent::ShareAccepted>()) {
        events::share_accepted(a->job_id);
    } else if (const auto* r = event.get_if<StratumEvent::ShareRejected>()) {
        events::share_rejected(r->job_id, r->error);
    }
}

brovand_common::runtime::Task<void> pool_event_task(
    brovand_common::sync::mpsc::Receiver<brovand_stratum::StratumEvent> status,
    std::optional<brovand_common::sync::mpsc::Sender<brovand_stratum::StratumEvent>> forward) {
    while (true) {
        std::optional<StratumEvent> event = co_await status.recv();
        if (!event) co_return;
        log_pool_event(*event);
        if (!forward) continue;
        auto sending = forward->send(std::move(*event));
        // The pool-state task gone: the events are only logged from here on.
        if (!co_await std::move(sending)) forward.reset();
    }
}

}  // namespace brovand::am3_bb_mining
