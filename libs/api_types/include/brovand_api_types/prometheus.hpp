#pragma once
// Prometheus text exposition (format 0.0.4) of one snapshot of the miner's
// state, as served by GET /metrics. The route fills the snapshot; rendering
// reads nothing else and cannot fail.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brovand_api_types::prometheus {

struct PrometheusChain {
    std::uint8_t id = 0;
    double hashrate_ghs = 0.0;
    // Cumulative CRC and hardware errors.
    std::uint64_t errors = 0;
    // Responding chips.
    std::uint32_t chips = 0;
    std::uint32_t frequency_mhz = 0;
    std::uint32_t voltage_mv = 0;
    // None while the chain's board temperature was not read: its sample is
    // left out rather than shown as a cold board.
    std::optional<float> temp_c{};
    // Nonces counted as work.
    std::uint64_t nonces = 0;
    // Why bring-up left this chain off; none for every chain that runs.
    std::optional<std::string> failure{};
};

struct PrometheusFan {
    std::uint8_t index = 0;
    std::uint32_t rpm = 0;
    // Percent.
    std::uint8_t pwm = 0;
};

// Whether an optional integration reports itself up.
enum class IntegrationState : std::uint8_t { Down = 0, Up = 1, NotReported = 2 };

struct SiliconGrades {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::uint32_t c = 0;
    std::uint32_t d = 0;
};

struct PrometheusSnapshot {
    std::string version;
    std::string mode;
    std::string model;
    std::string model_source;
    double hashrate_ghs = 0.0;
    double hashrate_5s_ghs = 0.0;
    std::optional<double> hashrate_15m_ghs;
    std::optional<double> hashrate_24h_ghs;
    bool power_live_available = false;
    bool power_modeled = false;
    std::string power_source;
    std::string power_source_detail;
    double power_watts = 0.0;
    double wall_watts = 0.0;
    double efficiency_jth = 0.0;
    double btu_h = 0.0;
    std::vector<PrometheusChain> chains;
    std::vector<PrometheusFan> fans;
    // Since daemon start.
    std::uint64_t shares_accepted = 0;
    std::uint64_t shares_rejected = 0;
    // Active pool URL in its display form (scheme and host) and the worker
    // name already shortened for display.
    std::string pool;
    std::string worker;
    bool pool_connected = false;
    bool pool_connecting = false;
    bool donation_active = false;
    double pool_difficulty = 0.0;
    std::uint64_t pool_latency_ms = 0;
    std::uint64_t uptime_seconds = 0;
    IntegrationState mqtt_up = IntegrationState::NotReported;
    IntegrationState webhook_up = IntegrationState::NotReported;
    bool autotuner_enabled = false;
    bool thermal_supervisor_enabled = false;
    bool chip_imbalance_flagged = false;
    std::optional<double> autotuner_percent_complete;
    std::optional<std::uint32_t> autotuner_active_chips;
    std::optional<std::uint32_t> autotuner_total_chips;
    std::optional<SiliconGrades> silicon_grades;
    std::optional<double> chip_imbalance_worst_celsius;
    std::optional<double> chip_imbalance_threshold_celsius;
};

[[nodiscard]] std::string render(const PrometheusSnapshot& snapshot);

}  // namespace brovand_api_types::prometheus
