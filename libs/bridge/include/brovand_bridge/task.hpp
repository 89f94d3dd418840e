#pragma once
// The bridge accessory client task. Pairing, heartbeats and feeds are not
// built yet: the task holds its inputs and waits for the shutdown token.

#include <brovand_bridge/crypto.hpp>
#include <brovand_bridge/status.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace brovand_bridge::task {

// The [bridge] settings the task works with.
struct BridgeSettings {
    std::optional<std::string> gateway_override;
    std::uint64_t heartbeat_interval_s = 60;
    std::uint64_t telemetry_poll_heating_s = 10;
    std::uint64_t telemetry_poll_idle_s = 60;
    bool feed_thermal = true;

    friend bool operator==(const BridgeSettings&, const BridgeSettings&) = default;
};

// Who the miner presents itself as.
struct BridgeIdentity {
    std::string device_id;
    std::string mac;
    std::string model;
    std::string hostname;
    std::uint16_t http_port = 0;

    friend bool operator==(const BridgeIdentity&, const BridgeIdentity&) = default;
};

// Runs until `shutdown` is cancelled.
[[nodiscard]] brovand_common::runtime::Task<void> run(BridgeSettings settings, BridgeIdentity identity,
                                                      std::optional<crypto::UnitSecret> secret,
                                                      std::shared_ptr<BridgeStatusSource> status,
                                                      std::shared_ptr<BridgeFeedSink> feed,
                                                      brovand_common::sync::CancellationToken shutdown);

}  // namespace brovand_bridge::task
