#pragma once
// The bridge accessory client task: finds the accessory at the default
// gateway, checks that it is one, pairs under the unit key and runs the
// paired loop (signed heartbeats, telemetry polls, the room-temperature
// feed), starting over whenever the accessory asks for a new pairing,
// refuses the unit or disappears.

#include <brovand_bridge/client.hpp>
#include <brovand_bridge/crypto.hpp>
#include <brovand_bridge/status.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/process.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_bridge::task {

// The [bridge] settings the task works with (the configuration's
// BridgeConfig, which sits in a library above this one).
struct BridgeSettings {
    bool enabled = false;
    // Where the accessory is expected instead of DEFAULT_GATEWAY.
    std::optional<std::string> gateway_override;
    // Periods in seconds; 0 counts as 1.
    std::uint64_t heartbeat_interval_s = 60;
    std::uint64_t telemetry_poll_heating_s = 10;
    std::uint64_t telemetry_poll_idle_s = 60;
    bool feed_thermal = true;

    friend bool operator==(const BridgeSettings&, const BridgeSettings&) = default;
};

inline constexpr std::string_view DEFAULT_GATEWAY = "10.77.0.1";

// Who the miner presents itself as, and the unit key it signs with. The key
// is wiped when the record goes.
struct BridgeIdentity {
    std::string device_id;
    std::string mac;
    std::string model;
    std::string hostname;
    std::uint16_t http_port = 0;
    std::optional<crypto::UnitSecret> unit_key;

    friend bool operator==(const BridgeIdentity&, const BridgeIdentity&) = default;
};

// What the task reaches the machine through.
struct BridgeSeams {
    std::shared_ptr<brovand_common::clock::Clock> clock;
    // Runs the `ip` route query.
    std::shared_ptr<brovand_common::process::CommandRunner> runner;
    client::Timeouts timeouts;
};

// The gateway of the first "default via GW ..." line of `ip -4 route show
// default`, unchanged; none without one.
[[nodiscard]] std::optional<std::string> parse_default_gateway(std::string_view route_output);

// A pre-1.0 accessory firmware: "0.<digits>.<digits>[-anything]".
[[nodiscard]] bool is_bridge_firmware_version(std::string_view version);

// The heartbeat document: device_id, uptime_s, mode, then every value the
// source has, compact, keys in the accessory's order.
[[nodiscard]] std::string heartbeat_body(std::string_view device_id, const BridgeStatusSource& status);

// The reading to feed from one decoded telemetry reply: clamped to 0..80 C in
// tenths; none when the feed is off, the feedback disabled, the status not
// "ok", the sample older than 5 s or the last three sample ages equal
// (`ages` already holds this reply's age).
[[nodiscard]] std::optional<std::uint32_t> thermal_feed_value(
    bool feed_thermal, const records::BridgeTelemetry& telemetry,
    const std::array<std::optional<std::uint64_t>, 3>& ages);

// True when shutdown came before `duration` ran out.
[[nodiscard]] brovand_common::runtime::Task<bool> sleep_or_cancel(brovand_common::clock::Clock& clock,
                                                                  brovand_common::clock::Duration duration,
                                                                  brovand_common::sync::CancellationToken shutdown);

// Heartbeats and telemetry polls until shutdown (false), a heartbeat answered
// 403 (false) or a heartbeat reply that says the unit is not paired (true).
// `client` must outlive the call; it keeps the sample ages.
[[nodiscard]] brovand_common::runtime::Task<bool> run_paired_loop(client::BridgeClient& client,
                                                                  BridgeSettings settings, std::string device_id,
                                                                  crypto::UnitSecret key,
                                                                  std::shared_ptr<BridgeStatusSource> status,
                                                                  std::shared_ptr<BridgeThermalSink> sink,
                                                                  brovand_common::sync::CancellationToken shutdown);

// The task body. Ends at once when disabled, after one INFO line when there
// is no unit key, and otherwise only on shutdown.
[[nodiscard]] brovand_common::runtime::Task<void> run(BridgeSettings settings,
                                                      std::shared_ptr<BridgeStatusSource> status,
                                                      std::shared_ptr<BridgeThermalSink> sink,
                                                      brovand_common::sync::CancellationToken shutdown,
                                                      BridgeIdentity identity, BridgeSeams seams);

}  // namespace brovand_bridge::task
