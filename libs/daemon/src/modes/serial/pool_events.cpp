#include <brovand/modes/serial/pool_events.hpp>

#include <brovand/modes/default/tasks/pool_state.hpp>
#include <brovand/modes/pool_side.hpp>
#include <brovand/modes/serial/selection.hpp>
#include <brovand_api_types/mining_sync.hpp>
#include <brovand_common/ascii_case.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/unix_time.hpp>
#include <brovand_stratum/acceptance_tracker.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace brovand::serial_mining {

namespace {
namespace blog = brovand_common::log;
namespace share_history = brovand_api::share_history;
using brovand_api_types::MiningSyncEventKind;
using brovand_api_types::WsMiningSyncMessage;
using brovand_stratum::PoolConnectionState;
using brovand_stratum::StratumEvent;

struct StatusRow {
    std::string_view text;
    bool authorized;
};

StatusRow status_row(PoolConnectionState s) {
    switch (s) {
        case PoolConnectionState::Disconnected: return {"Disconnected", false};
        case PoolConnectionState::Connecting: return {"Connecting", false};
        case PoolConnectionState::Authorized: return {"Authorized", true};
        case PoolConnectionState::Alive: return {"Alive", true};
        case PoolConnectionState::Donating: return {"Donating", true};
        case PoolConnectionState::AuthFailed: return {"AuthFailed", false};
    }
    return {"Disconnected", false};
}

class Fold {
public:
    explicit Fold(PoolEventInputs& in) : m_in(in) {}

    void on_event(const StratumEvent& event) {
        m_telemetry.apply_event(event);
        // The shared fold writes its own status word; this mode's status
        // text (set on each state change) stays what the API shows.
        m_in.miner.send_modify([this](brovand_api::MinerState& s) {
            brovand_api::apply_pool_telemetry(s, m_telemetry, m_in.addresses);
            if (m_status) s.pool.status = *m_status;
        });
        std::visit([this](const auto& kind) { on(kind); }, event.kind);
    }

private:
    WsMiningSyncMessage message(MiningSyncEventKind kind, std::uint64_t now) const {
        WsMiningSyncMessage m;
        m.timestamp_ms = now;
        m.event = kind;
        m.count = 1;
        return m;
    }

    void remember(share_history::ShareHistoryEntry e) const {
        if (m_in.share_history) share_history::push_recent_share(*m_in.share_history, std::move(e));
    }

    void on(const StratumEvent::StateChanged& e) {
        const StatusRow row = status_row(e.state);
        m_status = std::string(row.text);
        m_in.miner.send_modify([this](brovand_api::MinerState& s) { s.pool.status = *m_status; });
        std::string word = brovand_common::ascii_case::to_lower(row.text);
        if (e.state == PoolConnectionState::Alive) word = "mining";
        const WsMiningSyncMessage m =
            message(MiningSyncEventKind::AuthorizeState, brovand_common::clock::unix_ms(m_in.clock->wall_now()));
        (void)m_in.mining_sync.send(
            m.to_json_with_extra({{"pool_authorized", row.authorized}, {"authorize_state", word}}));
        BROVAND_INFO(TARGET, "Pool: {}", brovand::modes::pool_state_text(e.state));
    }

    void on(const StratumEvent::DifficultyChanged& e) {
        m_difficulty = e.difficulty;
        m_in.miner.send_modify([d = e.difficulty](brovand_api::MinerState& s) { s.pool.difficulty = d; });
        BROVAND_INFO(TARGET, "Pool difficulty: {}", e.difficulty);
    }

    void on(const StratumEvent::ShareAccepted& e) {
        const std::uint64_t now = brovand_common::clock::unix_ms(m_in.clock->wall_now());
        // The pool's difficulty is shown as the pool set it; the share's
        // target is never under 1, the least a submitted share meets.
        const double pool = e.pool_target_difficulty > 0.0 ? e.pool_target_difficulty : m_difficulty;
        const double target = std::max(pool, 1.0);
        std::optional<double> achieved;
        if (e.share && e.share->achieved_difficulty && std::isfinite(*e.share->achieved_difficulty) &&
            *e.share->achieved_difficulty > 0.0) {
            achieved = e.share->achieved_difficulty;
        }
        const bool lucky = achieved && *achieved >= 10.0 * target;
        WsMiningSyncMessage m = message(lucky ? MiningSyncEventKind::LuckyShare : MiningSyncEventKind::ShareAccepted, now);
        m.job_id = e.job_id;
        m.difficulty = achieved;
        m.target_difficulty = target;
        m.intensity = 0.75F;
        (void)m_in.mining_sync.send(m.to_json());
        share_history::ShareHistoryEntry entry = brovand::daemon::share_history_entry(now, "accepted", e.job_id, target, e.share);
        entry.difficulty = achieved;
        remember(std::move(entry));
        m_in.miner.send_modify([pool, now](brovand_api::MinerState& s) {
            if (pool > 0.0) s.pool.difficulty = pool;
            s.pool.last_share_s = now / 1000;
            ++s.accepted;
        });
        // The tracker keeps the first mark of a milestone.
        brovand::daemon::record_boot_milestone(m_in.boot, brovand_api::boot_phase_tracker::BootPhase::FirstShareAccepted,
                                               m_in.clock.get());
        if (achieved) {
            BROVAND_INFO(TARGET, "SHARE ACCEPTED", blog::text("job_id", e.job_id),
                         blog::display("pool_target_difficulty", target), blog::display("achieved_difficulty", *achieved));
        } else {
            BROVAND_INFO(TARGET, "SHARE ACCEPTED", blog::text("job_id", e.job_id),
                         blog::display("pool_target_difficulty", target));
        }
    }

    void on(const StratumEvent::ShareRejected& e) {
        const std::uint64_t now = brovand_common::clock::unix_ms(m_in.clock->wall_now());
        const double target = std::max(m_difficulty, 1.0);
        brovand::daemon::RejectedShareView view = brovand::daemon::rejected_share_view(e, target, now);
        (void)m_in.mining_sync.send(view.message.to_json());
        remember(std::move(view.entry));
        m_in.miner.send_modify([](brovand_api::MinerState& s) { ++s.rejected; });
        BROVAND_WARN(TARGET, "SHARE REJECTED", blog::text("job_id", e.job_id), blog::text("error", e.error));
    }

    void custom_job(brovand_api::CustomJobRecord record) {
        record.updated_at_s = brovand_common::clock::unix_ms(m_in.clock->wall_now()) / 1000;
        m_in.miner.send_modify([&record](brovand_api::MinerState& s) { s.pool.last_custom_job = record; });
    }

    void on(const StratumEvent::JdCustomJobDeclared& e) {
        custom_job({.status = "declared", .channel_id = e.channel_id, .request_id = e.request_id, .template_id = e.template_id});
    }
    void on(const StratumEvent::JdCustomJobAccepted& e) {
        custom_job({.status = "accepted",
                    .channel_id = e.channel_id,
                    .request_id = e.request_id,
                    .template_id = e.template_id,
                    .job_id = e.job_id});
    }
    void on(const StratumEvent::JdCustomJobRejected& e) {
        custom_job({.status = "rejected",
                    .channel_id = e.channel_id,
                    .request_id = e.request_id,
                    .template_id = e.template_id,
                    .last_error = e.reason});
    }

    template <class Other>
    void on(const Other&) {}

    PoolEventInputs& m_in;
    brovand_stratum::acceptance_tracker::PoolSessionTelemetry m_telemetry;
    double m_difficulty = 1.0;
    std::optional<std::string> m_status;
};

}  // namespace

brovand_common::runtime::Task<void> pool_event_task(brovand_common::sync::CancellationToken shutdown, PoolEventInputs in) {
    Fold fold(in);
    bool open = true;
    for (;;) {
        if (shutdown.is_cancelled()) co_return;
        if (!open) {
            co_await shutdown.cancelled();
            co_return;
        }
        auto stop = shutdown.cancelled();
        auto next = in.status.recv();
        auto woke = co_await brovand_common::runtime::select(std::move(stop), std::move(next));
        if (woke.index() == 0) co_return;
        auto& got = std::get<1>(woke);
        if (!got) {
            open = false;
            continue;
        }
        fold.on_event(*got);
    }
}

}  // namespace brovand::serial_mining
