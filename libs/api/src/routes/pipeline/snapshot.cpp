#include <brovand_api/routes/pipeline/pipeline.hpp>

#include <algorithm>

namespace brovand_api::rest {

using brovand_api_types::MiningPipelineSnapshot;

MiningPipelineSnapshot read_pipeline_snapshot(const std::optional<MiningPipelineSnapshotReceiver>& receiver,
                                              std::uint64_t now_ms, std::uint64_t stale_after_ms) {
    if (!receiver) return MiningPipelineSnapshot::disabled_at(now_ms);
    MiningPipelineSnapshot copy;
    {
        // Held for the copy only, so the publisher waits for one copy at most.
        const auto latest = receiver->borrow();
        copy = *latest;
    }
    copy.refresh_view_fields(now_ms, std::max<std::uint64_t>(stale_after_ms, 1));
    return copy;
}

}  // namespace brovand_api::rest
