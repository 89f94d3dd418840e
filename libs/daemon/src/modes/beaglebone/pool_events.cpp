#include <brovand/modes/beaglebone/pool_events.hpp>

#include "fields.hpp"

namespace brovand::am3_bb_mining {

namespace {
namespace blog = brovand_common::log;
using brovand_stratum::StratumEvent;
using detail::TARGET;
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
    return "Disconnected";
}

void log_pool_event(const StratumEvent& event) {
    if (const auto* s = event.get_if<StratumEvent::StateChanged>()) {
        BROVAND_INFO(TARGET, "am3-bb: pool state", blog::display("state", pool_state_name(s->state)));
    } else if (const auto* d = event.get_if<StratumEvent::DifficultyChanged>()) {
        BROVAND_INFO(TARGET, "am3-bb: pool difficulty", blog::display("difficulty", d->difficulty));
    } else if (const auto* a = event.get_if<StratumEvent::ShareAccepted>()) {
        BROVAND_INFO(TARGET, "am3-bb: SHARE ACCEPTED", blog::text("job_id", a->job_id));
    } else if (const auto* r = event.get_if<StratumEvent::ShareRejected>()) {
        BROVAND_WARN(TARGET, "am3-bb: SHARE REJECTED", blog::text("job_id", r->job_id), blog::text("error", r->error));
    }
}

brovand_common::runtime::Task<void> pool_event_task(
    brovand_common::sync::mpsc::Receiver<brovand_stratum::StratumEvent> status) {
    while (true) {
        std::optional<StratumEvent> event = co_await status.recv();
        if (!event) co_return;
        log_pool_event(*event);
    }
}

}  // namespace brovand::am3_bb_mining
