#pragma once
// The bridge client's two views of the miner. It never reads the daemon's
// state itself: the running mode hands it a status source, whose operations
// it calls whenever it builds a heartbeat, and a thermal sink for the one
// value it passes back, the accessory's room temperature.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace brovand_bridge {

// Live numbers of the miner, in the order the heartbeat reports them. An
// absent value is left out of the heartbeat. Implementations are called
// from the bridge task while the mining side updates its state; none may
// block.
class BridgeStatusSource {
public:
    BridgeStatusSource() = default;
    BridgeStatusSource(const BridgeStatusSource&) = delete;
    BridgeStatusSource& operator=(const BridgeStatusSource&) = delete;
    virtual ~BridgeStatusSource() = default;

    [[nodiscard]] virtual std::uint64_t uptime_s() const = 0;
    // Free text for the accessory; the daemon reports "mining" or
    // "mining_heating".
    [[nodiscard]] virtual std::string mode() const = 0;
    // Picks the telemetry poll period; true exactly when mode() reports
    // "mining_heating".
    [[nodiscard]] virtual bool is_heating() const = 0;
    [[nodiscard]] virtual std::optional<float> miner_temperature_c() const = 0;
    [[nodiscard]] virtual std::optional<std::uint16_t> power_w() const = 0;
    [[nodiscard]] virtual std::optional<double> hashrate_ths() const = 0;
    // (accepted, rejected).
    [[nodiscard]] virtual std::optional<std::pair<std::uint64_t, std::uint64_t>> share_counts() const = 0;
    [[nodiscard]] virtual std::optional<std::string> best_difficulty() const { return std::nullopt; }
    [[nodiscard]] virtual std::optional<std::uint64_t> block_height() const { return std::nullopt; }
    [[nodiscard]] virtual std::optional<std::uint32_t> fan_speed_rpm() const = 0;
    [[nodiscard]] virtual std::optional<float> asic_frequency_mhz() const = 0;
    [[nodiscard]] virtual std::optional<float> asic_voltage_v() const = 0;
    [[nodiscard]] virtual std::optional<std::uint64_t> block_found_height() const { return std::nullopt; }
};

// Where the bridge client hands the accessory's external temperature, in
// tenths of a degree Celsius (0 to 800), for thermal control.
class BridgeThermalSink {
public:
    BridgeThermalSink() = default;
    BridgeThermalSink(const BridgeThermalSink&) = delete;
    BridgeThermalSink& operator=(const BridgeThermalSink&) = delete;
    virtual ~BridgeThermalSink() = default;

    virtual void set_room_temp_c10(std::uint32_t temp_c10) = 0;
};

}  // namespace brovand_bridge
