#pragma once
// The mining-pipeline snapshot as the API reads it: a summary folded out of
// the mining_sync broadcast by one bounded publisher task, handed to the API
// through a latest-value channel so that handlers never subscribe to the
// broadcast and the mining side never waits for them.

#include <brovand_api_types/mining_pipeline.hpp>
#include <brovand_api_types/mining_sync.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/decode_tree.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/broadcast.hpp>
#include <brovand_common/sync/watch.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_api::mining_pipeline_snapshot {

using brovand_api_types::MiningPipelineSnapshot;
using brovand_api_types::WsMiningSyncMessage;
using SnapshotReceiver = brovand_common::sync::watch::Receiver<MiningPipelineSnapshot>;
using SnapshotSender = brovand_common::sync::watch::Sender<MiningPipelineSnapshot>;

inline constexpr std::string_view PUBLISHER_SOURCE = "mining_sync_bounded_publisher";
inline constexpr std::string_view WAITING_SOURCE = "mining_sync_bounded_publisher_waiting";
// The threshold that a configured 0 stands for.
inline constexpr std::uint64_t DEFAULT_STALE_AFTER_MS = 5000;

// What the snapshot does not infer, in the order it lists them.
inline constexpr std::string_view PUBLISHER_LIMITATIONS[] = {
    "Publisher consumes existing mining_sync broadcasts only.",
    "REST clones the latest watch value and does not subscribe to mining_sync.",
    "No hardware registers, dispatcher internals, pool sockets, logs, or filesystem state are read.",
    "dispatch_queue_depth and work_ring_occupancy remain null until the mining loop publishes those exact fields.",
    "Drop counters remain null unless future mining_sync events carry explicit drop evidence.",
    "Share achieved difficulty is copied only from locally computed event difficulty; target_difficulty remains "
    "separate.",
};

// A decoded mining_sync text: the record and the parsed value, whose object
// members beyond the record's (work-loop figures, drop totals, authorisation)
// the fold reads. `raw` is not a table when the text was the array form.
struct DecodedMiningSync {
    WsMiningSyncMessage message;
    brovand_common::decode::Node raw;
};

// Strict decoding: a text that is not JSON, lacks type/timestamp_ms/event,
// repeats a member of the record, or holds a value of the wrong type or
// range (chain_id 256, a negative count, an unknown event name, a
// fractional error_code) gives nothing. Other members are kept in `raw`.
[[nodiscard]] std::optional<DecodedMiningSync> decode_mining_sync_message(std::string_view text);

// The value readers see before the first accepted event.
[[nodiscard]] MiningPipelineSnapshot waiting_snapshot();

// Folds one accepted event (its type already checked) into `snapshot`.
void apply_mining_sync_event(MiningPipelineSnapshot& snapshot, const WsMiningSyncMessage& message,
                             const brovand_common::decode::Node& raw);

// 0 stands for DEFAULT_STALE_AFTER_MS; every other value is kept.
[[nodiscard]] constexpr std::uint64_t effective_stale_after_ms(std::uint64_t configured) {
    return configured == 0 ? DEFAULT_STALE_AFTER_MS : configured;
}

// The task body: folds every accepted text into one working snapshot and
// hands it on at most once a second from the event path, with a one-second
// tick that hands on what was held back. Ends when the broadcast closes.
[[nodiscard]] brovand_common::runtime::Task<void> run_bounded_publisher(
    brovand_common::sync::broadcast::Receiver<std::string> receiver, SnapshotSender sender,
    std::uint64_t stale_after_ms, std::shared_ptr<brovand_common::clock::Clock> clock);

// Subscribes to `mining_sync` now, spawns the publisher into `scope` and
// returns the receiving end of its latest-value channel, which starts with
// the waiting snapshot. The caller stores it with
// effective_stale_after_ms(stale_after_ms) in the API state.
[[nodiscard]] SnapshotReceiver spawn_bounded_publisher(brovand_common::runtime::TaskScope& scope,
                                                       const brovand_common::sync::broadcast::Sender<std::string>& mining_sync,
                                                       std::uint64_t stale_after_ms,
                                                       std::shared_ptr<brovand_common::clock::Clock> clock);

}  // namespace brovand_api::mining_pipeline_snapshot
