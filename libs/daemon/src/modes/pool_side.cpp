#include <brovand/modes/pool_side.hpp>

#include <brovand/modes/default/router_config.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_stratum/stratum_router.hpp>

#include <optional>

#include <utility>

namespace brovand::modes {

using brovand_stratum::PoolConnectionState;

brovand::config::DonationConfig disabled_donation() {
    brovand::config::DonationConfig off;
    off.enabled = false;
    off.fallback_enabled = false;
    off.percent = 0.0F;
    off.cycle_duration_s = 7200;
    off.pool_url.clear();
    off.worker.clear();
    off.fallback_pool_url.clear();
    off.fallback_worker.clear();
    return off;
}

namespace {

brovand_common::runtime::Task<void> router_holding_clock(
    std::shared_ptr<brovand_common::clock::Clock> clock, brovand_stratum::router::StratumRouter router,
    brovand_common::sync::mpsc::Sender<brovand_stratum::work::StratumJob> jobs,
    brovand_common::sync::mpsc::Receiver<brovand_stratum::ShareSubmission> shares,
    brovand_common::sync::mpsc::Sender<brovand_stratum::StratumEvent> events) {
    auto running = brovand_stratum::router::StratumRouter::run(std::move(router), std::move(jobs), std::move(shares),
                                                               std::move(events));
    co_await std::move(running);
    (void)clock;
}

}  // namespace

void spawn_router(brovand_common::runtime::TaskScope& scope, brovand_stratum::router::StratumRouterConfig router_config,
                  std::shared_ptr<brovand_common::clock::Clock> clock,
                  brovand_common::sync::mpsc::Sender<brovand_stratum::work::StratumJob> jobs,
                  brovand_common::sync::mpsc::Receiver<brovand_stratum::ShareSubmission> shares,
                  brovand_common::sync::mpsc::Sender<brovand_stratum::StratumEvent> events) {
    brovand_stratum::router::StratumRouter router(std::move(router_config), *clock);
    scope.spawn(router_holding_clock(std::move(clock), std::move(router), std::move(jobs), std::move(shares),
                                     std::move(events)));
}

void spawn_pool_router(brovand_common::runtime::TaskScope& scope, const brovand::config::BrovandConfig& config,
                       std::shared_ptr<brovand_common::clock::Clock> clock,
                       brovand_common::sync::mpsc::Sender<brovand_stratum::work::StratumJob> jobs,
                       brovand_common::sync::mpsc::Receiver<brovand_stratum::ShareSubmission> shares,
                       brovand_common::sync::mpsc::Sender<brovand_stratum::StratumEvent> events) {
    spawn_router(scope, brovand::daemon::build_stratum_router_config(config, disabled_donation(), false, false),
                 std::move(clock), std::move(jobs), std::move(shares), std::move(events));
}

void start_pool_router(brovand_common::runtime::TaskScope& scope, const RouterSeam& seam,
                       const brovand::config::BrovandConfig& config, std::shared_ptr<brovand_common::clock::Clock> clock,
                       brovand_common::sync::mpsc::Sender<brovand_stratum::work::StratumJob> jobs,
                       brovand_common::sync::mpsc::Receiver<brovand_stratum::ShareSubmission> shares,
                       brovand_common::sync::mpsc::Sender<brovand_stratum::StratumEvent> events) {
    if (seam) {
        seam(scope, std::move(jobs), std::move(shares), std::move(events));
        return;
    }
    spawn_pool_router(scope, config, std::move(clock), std::move(jobs), std::move(shares), std::move(events));
}

brovand_common::runtime::Task<void> router_until_stopped(brovand_common::sync::CancellationToken stop,
                                                       brovand_common::runtime::Task<void> router) {
    (void)co_await brovand_common::runtime::select(stop.cancelled(), std::move(router));
}

brovand_common::runtime::Task<void> log_pool_events(
    brovand_common::sync::mpsc::Receiver<brovand_stratum::StratumEvent> events,
    brovand_common::sync::CancellationToken shutdown, std::function<void(const brovand_stratum::StratumEvent&)> log) {
    for (;;) {
        auto stop = shutdown.cancelled();
        auto next = events.recv();
        auto woke = co_await brovand_common::runtime::select(std::move(stop), std::move(next));
        if (woke.index() == 0) co_return;
        const std::optional<brovand_stratum::StratumEvent>& event = std::get<1>(woke);
        if (!event) break;
        log(*event);
    }
    co_await shutdown.cancelled();
}

void log_share_accepted(std::string_view target, const brovand_stratum::StratumEvent::ShareAccepted& accepted) {
    namespace blog = brovand_common::log;
    std::optional<double> achieved;
    if (accepted.share) achieved = accepted.share->achieved_difficulty;
    BROVAND_INFO(target, "SHARE ACCEPTED", blog::text("job_id", accepted.job_id),
                 blog::display("pool_target_difficulty", accepted.pool_target_difficulty),
                 blog::debug("achieved_difficulty", achieved));
}

std::string_view pool_state_text(PoolConnectionState state) {
    switch (state) {
        case PoolConnectionState::Disconnected: return "Disconnected";
        case PoolConnectionState::Connecting: return "Connecting";
        case PoolConnectionState::Authorized: return "Authorized";
        case PoolConnectionState::Alive: return "Mining";
        case PoolConnectionState::Donating: return "Donating";
        case PoolConnectionState::AuthFailed: return "AuthFailed";
    }
    return "Disconnected";
}

}  // namespace brovand::modes
