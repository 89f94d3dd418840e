#include <brovand/modes/stock/pool_events.hpp>

#include <brovand/modes/pool_side.hpp>
#include <brovand/modes/stock/heartbeat.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <optional>
#include <utility>

namespace brovand::stock_mining {

namespace blog = brovand_common::log;
using brovand_stratum::StratumEvent;

namespace {

void log_event(const StratumEvent& event) {
    if (const auto* s = event.get_if<StratumEvent::StateChanged>()) {
        const std::string_view state = brovand::modes::pool_state_text(s->state);
        BROVAND_INFO(LOG_TARGET, "Pool: {}", state, blog::text("state", state));
    } else if (const auto* d = event.get_if<StratumEvent::DifficultyChanged>()) {
        const std::string difficulty = brovand_common::text::display_f64(d->difficulty);
        BROVAND_INFO(LOG_TARGET, "Pool difficulty changed to {}", difficulty, blog::display("difficulty", d->difficulty));
    } else if (const auto* a = event.get_if<StratumEvent::ShareAccepted>()) {
        brovand::modes::log_share_accepted(LOG_TARGET, *a);
    } else if (const auto* r = event.get_if<StratumEvent::ShareRejected>()) {
        BROVAND_WARN(LOG_TARGET, "SHARE REJECTED: {}", r->error, blog::text("job_id", r->job_id),
                     blog::text("error", r->error));
    }
}

}  // namespace

brovand_common::runtime::Task<void> pool_event_task(brovand_common::sync::mpsc::Receiver<StratumEvent> events,
                                                    brovand_common::sync::CancellationToken shutdown) {
    return brovand::modes::log_pool_events(std::move(events), std::move(shutdown), log_event);
}

}  // namespace brovand::stock_mining
