#pragma once
// The default run's share of the bridge accessory client: the identity the
// miner presents, the optional per-unit secret from BROVA_BRIDGE_UNIT_SECRET
// (never logged), and the two views of the daemon the client gets: live
// numbers over the runtime state and the power reading, and the room
// temperature it feeds back into the API state.

#include <brovand/config/config.hpp>
#include <brovand/modes/default/power_reading.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_api/state.hpp>
#include <brovand_bridge/crypto.hpp>
#include <brovand_bridge/status.hpp>
#include <brovand_bridge/task.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/process.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/watch.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brovand::bridge_glue {

// Live numbers for the bridge heartbeat. Each operation copies the fields it
// needs under one read lock and computes after releasing it.
class DaemonBridgeStatus final : public brovand_bridge::BridgeStatusSource {
public:
    DaemonBridgeStatus(brovand_common::sync::watch::Receiver<brovand_api::MinerState> runtime,
                       brovand_common::sync::watch::Receiver<brovand::daemon::PowerReading> power);

    [[nodiscard]] std::uint64_t uptime_s() const override;
    [[nodiscard]] std::string mode() const override;
    [[nodiscard]] bool is_heating() const override;
    [[nodiscard]] std::optional<float> miner_temperature_c() const override;
    [[nodiscard]] std::optional<std::uint16_t> power_w() const override;
    [[nodiscard]] std::optional<double> hashrate_ths() const override;
    [[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> share_counts() const override;
    [[nodiscard]] std::optional<std::uint32_t> fan_speed_rpm() const override;
    [[nodiscard]] std::optional<float> asic_frequency_mhz() const override;
    [[nodiscard]] std::optional<float> asic_voltage_v() const override;

private:
    brovand_common::sync::watch::Receiver<brovand_api::MinerState> m_runtime;
    brovand_common::sync::watch::Receiver<brovand::daemon::PowerReading> m_power;
};

// Stores the accessory's room temperature into the API state's room
// temperature, which the home and swarm views show.
class DaemonBridgeThermal final : public brovand_bridge::BridgeThermalSink {
public:
    explicit DaemonBridgeThermal(std::shared_ptr<brovand_api::AppState> state);
    void set_room_temp_c10(std::uint32_t temp_c10) override;

private:
    std::shared_ptr<brovand_api::AppState> m_state;
};

// Lower case, "/" and blanks to "-", every "antminer-" removed:
// "Antminer S19j Pro" -> "s19j-pro".
[[nodiscard]] std::string model_slug(std::string_view model);

// "brovaos-" + model slug + "-" + the MAC's hex digits in lower case.
[[nodiscard]] std::string device_id(std::string_view model, std::string_view mac);

// The identity from mining.model, "/sys/class/net/eth0/address",
// "/etc/hostname" and api.http_port, with their fall-backs; no unit key.
[[nodiscard]] brovand_bridge::task::BridgeIdentity bridge_identity(const brovand::config::BrovandConfig& config,
                                                                   const brovand_common::fs::Root& root);

// The [bridge] settings the task works with.
[[nodiscard]] brovand_bridge::task::BridgeSettings bridge_settings(const brovand::config::BridgeConfig& config);

// BROVA_BRIDGE_UNIT_SECRET decoded; none when unset, blank or not text, and
// none with a WARN (the decoder's text only) when it does not decode.
[[nodiscard]] std::optional<brovand_bridge::crypto::UnitSecret> read_unit_secret();

struct BridgeStartInputs {
    brovand_common::sync::watch::Receiver<brovand_api::MinerState> runtime;
    brovand_common::sync::watch::Receiver<brovand::daemon::PowerReading> power;
    std::shared_ptr<brovand_api::AppState> app_state;
    brovand_common::sync::CancellationToken shutdown;
    std::shared_ptr<brovand_common::clock::Clock> clock;
    // Runs the task's route query.
    std::shared_ptr<brovand_common::process::CommandRunner> runner;
};

// With bridge.enabled: builds the identity with the unit key and the views
// and spawns the bridge task in `scope`; true when it did. Otherwise touches
// nothing.
bool start_bridge_client(const brovand::config::BrovandConfig& config, const brovand_common::fs::Root& root,
                         BridgeStartInputs inputs, brovand_common::runtime::TaskScope& scope);

}  // namespace brovand::bridge_glue
