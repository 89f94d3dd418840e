#include <brovand_api/mining_pipeline_snapshot.hpp>

#include <brovand_common/select.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

namespace brovand_api::mining_pipeline_snapshot {

namespace {

namespace broadcast = brovand_common::sync::broadcast;
using brovand_common::runtime::Task;

constexpr std::string_view MINING_SYNC_TYPE = "mining_sync";
constexpr auto HAND_ON_PERIOD = std::chrono::seconds(1);

// The working snapshot with its view fields computed for the event that was
// folded last. A receiver-less channel keeps its previous value.
void hand_on(const SnapshotSender& sender, const MiningPipelineSnapshot& working, std::uint64_t now_ms,
             std::uint64_t stale_after_ms) {
    MiningPipelineSnapshot copy = working;
    copy.refresh_view_fields(now_ms, stale_after_ms);
    (void)sender.send(std::move(copy));
}

}  // namespace

Task<void> run_bounded_publisher(broadcast::Receiver<std::string> receiver, SnapshotSender sender,
                                 std::uint64_t stale_after_ms, std::shared_ptr<brovand_common::clock::Clock> clock) {
    using brovand_common::runtime::select;
    stale_after_ms = std::max<std::uint64_t>(stale_after_ms, 1);
    MiningPipelineSnapshot working = waiting_snapshot();
    // Events folded since the last hand-on are handed on by the next tick. The
    // copy is made then, from `working` as it stands: no event can have
    // changed it since `held_ms` was noted, so it equals a copy taken at the
    // event, without a copy per event of a burst.
    std::optional<std::uint64_t> held_ms;
    std::optional<brovand_common::clock::Instant> last_publish;
    auto ticker = brovand_common::clock::interval(*clock, HAND_ON_PERIOD, brovand_common::clock::MissedTickBehavior::Skip);
    for (;;) {
        auto woke = co_await select(receiver.recv(), ticker.tick());
        if (woke.index() == 1) {
            if (!held_ms) continue;
            hand_on(sender, working, *held_ms, stale_after_ms);
            held_ms.reset();
            last_publish = clock->now();
            continue;
        }
        auto& received = std::get<0>(woke);
        if (!received) {
            if (received.error().kind == broadcast::RecvError::Kind::lagged) continue;
            co_return;
        }
        auto decoded = decode_mining_sync_message(*received);
        if (!decoded || decoded->message.type != MINING_SYNC_TYPE) continue;
        apply_mining_sync_event(working, decoded->message, decoded->raw);
        const std::uint64_t now_ms = decoded->message.timestamp_ms;
        const auto now = clock->now();
        if (!last_publish || now - *last_publish >= HAND_ON_PERIOD) {
            hand_on(sender, working, now_ms, stale_after_ms);
            last_publish = now;
            held_ms.reset();
        } else {
            held_ms = now_ms;
        }
    }
}

SnapshotReceiver spawn_bounded_publisher(brovand_common::runtime::TaskScope& scope,
                                         const broadcast::Sender<std::string>& mining_sync,
                                         std::uint64_t stale_after_ms,
                                         std::shared_ptr<brovand_common::clock::Clock> clock) {
    stale_after_ms = effective_stale_after_ms(stale_after_ms);
    auto [sender, receiver] = brovand_common::sync::watch::channel(waiting_snapshot());
    (void)scope.spawn(run_bounded_publisher(mining_sync.subscribe(), std::move(sender), stale_after_ms,
                                            std::move(clock)));
    return std::move(receiver);
}

}  // namespace brovand_api::mining_pipeline_snapshot
