#include <brovand/modes/stock/pool_events.hpp>

#include <brovand/modes/pool_side.hpp>
#include <brovand/modes/stock/heartbeat.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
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
        std::optional<double> achieved;
        if (a->share) achieved = a->share->achieved_difficulty;
        BROVAND_INFO(LOG_TARGET, "SHARE ACCEPTED", blog::text("job_id", a->job_id),
                     blog::display("pool_target_difficulty", a->pool_target_difficulty),
                     blog::debug("achieved_difficulty", achieved));
    } else if (const auto* r = event.get_if<StratumEvent::ShareRejected>()) {
        BROVAND_WARN(LOG_TARGET, "SHARE REJECTED: {}", r->error, blog::text("job_id", r->job_id),
                     blog::text("error", r->error));
    }
}

}  // namespace

brovand_common::runtime::Task<void> pool_event_task(brovand_common::sync::mpsc::Receiver<StratumEvent> events,
                                                    brovand_common::sync::CancellationToken shutdown) {
    bool open = true;
    while (open) {
        auto stop = shutdown.cancelled();
        auto next = events.recv();
        auto woke = co_await brovand_common::runtime::select(std::move(stop), std::move(next));
        if (woke.index() == 0) co_return;
        std::optional<StratumEvent>& event = std::get<1>(woke);
        if (!event) {
            open = false;
            break;
        }
        log_event(*event);
    }
    co_await shutdown.cancelled();
}

}  // namespace brovand::stock_mining
