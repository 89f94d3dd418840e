#include <brovand_bridge/task.hpp>

namespace brovand_bridge::task {

brovand_common::runtime::Task<void> run(BridgeSettings settings, BridgeIdentity identity,
                                        std::optional<crypto::UnitSecret> secret,
                                        std::shared_ptr<BridgeStatusSource> status,
                                        std::shared_ptr<BridgeFeedSink> feed,
                                        brovand_common::sync::CancellationToken shutdown) {
    // The client is not built yet; it keeps its inputs until the stop.
    (void)settings;
    (void)identity;
    (void)secret;
    (void)status;
    (void)feed;
    co_await shutdown.cancelled();
}

}  // namespace brovand_bridge::task
