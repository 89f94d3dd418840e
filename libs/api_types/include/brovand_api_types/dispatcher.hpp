#pragma once
// Records the work dispatcher shares with the tasks that steer it (the
// autotuner, the thermal and power limiters) and with the API that shows
// what it does: its command type, the frequency-limit sources, the per-chain
// ceiling summary and the power-and-limits snapshot. They live here so those
// tasks need not depend on the daemon library.

#include <brovand_common/sync/oneshot.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brovand_api_types::dispatcher {

// Who holds a frequency ceiling. The ordinal is the slot in every ceiling
// array, so the order is fixed.
enum class FrequencyLimitSource : std::uint8_t {
    FanClamp = 0,
    Thermal = 1,
    AutotunerThermal = 2,
    SensorSafety = 3,
    QuietMode = 4,
    OffGrid = 5,
    SolarSurplus = 6,
    PowerCap = 7,
    AtmStep = 8,
};

inline constexpr std::size_t FREQUENCY_LIMIT_SOURCE_COUNT = 9;

inline constexpr std::array<FrequencyLimitSource, FREQUENCY_LIMIT_SOURCE_COUNT> ALL_FREQUENCY_LIMIT_SOURCES = {
    FrequencyLimitSource::FanClamp,     FrequencyLimitSource::Thermal,  FrequencyLimitSource::AutotunerThermal,
    FrequencyLimitSource::SensorSafety, FrequencyLimitSource::QuietMode, FrequencyLimitSource::OffGrid,
    FrequencyLimitSource::SolarSurplus, FrequencyLimitSource::PowerCap, FrequencyLimitSource::AtmStep,
};

// The variant name, the debug form of a source in logs.
[[nodiscard]] constexpr std::string_view debug_name(FrequencyLimitSource source) {
    using S = FrequencyLimitSource;
    switch (source) {
        case S::FanClamp: return "FanClamp";
        case S::Thermal: return "Thermal";
        case S::AutotunerThermal: return "AutotunerThermal";
        case S::SensorSafety: return "SensorSafety";
        case S::QuietMode: return "QuietMode";
        case S::OffGrid: return "OffGrid";
        case S::SolarSurplus: return "SolarSurplus";
        case S::PowerCap: return "PowerCap";
        case S::AtmStep: return "AtmStep";
    }
    return "";
}

[[nodiscard]] constexpr std::size_t source_index(FrequencyLimitSource source) noexcept {
    return static_cast<std::size_t>(source);
}

// The text a ceiling command passes along as its reason.
[[nodiscard]] constexpr std::string_view reason_text(FrequencyLimitSource source) noexcept {
    switch (source) {
        case FrequencyLimitSource::FanClamp: return "fan clamp ceiling";
        case FrequencyLimitSource::Thermal: return "thermal ceiling";
        case FrequencyLimitSource::AutotunerThermal: return "autotuner thermal ceiling";
        case FrequencyLimitSource::SensorSafety: return "sensor safety ceiling";
        case FrequencyLimitSource::QuietMode: return "quiet-mode ceiling";
        case FrequencyLimitSource::OffGrid: return "off-grid ceiling";
        case FrequencyLimitSource::SolarSurplus: return "solar-surplus ceiling";
        case FrequencyLimitSource::PowerCap: return "power-cap ceiling";
        case FrequencyLimitSource::AtmStep: return "ATM profile-step ceiling";
    }
    return "";
}

// The name reports use; the three thermal kinds share "thermal".
[[nodiscard]] constexpr std::string_view report_name(FrequencyLimitSource source) noexcept {
    switch (source) {
        case FrequencyLimitSource::FanClamp: return "fan_clamp";
        case FrequencyLimitSource::Thermal:
        case FrequencyLimitSource::AutotunerThermal:
        case FrequencyLimitSource::AtmStep: return "thermal";
        case FrequencyLimitSource::SensorSafety: return "sensor_safety";
        case FrequencyLimitSource::QuietMode: return "quiet_mode";
        case FrequencyLimitSource::OffGrid: return "off_grid";
        case FrequencyLimitSource::SolarSurplus: return "solar_surplus";
        case FrequencyLimitSource::PowerCap: return "power_cap";
    }
    return "";
}

// The ceilings of one chain, or of one chip.
struct CeilingSlot {
    // 1 when a ceiling is set.
    std::uint16_t present = 0;
    std::uint16_t mhz = 0;

    [[nodiscard]] std::optional<std::uint16_t> value() const {
        return present == 1 ? std::optional<std::uint16_t>(mhz) : std::nullopt;
    }
    friend bool operator==(const CeilingSlot&, const CeilingSlot&) = default;
};
using CeilingArray = std::array<CeilingSlot, FREQUENCY_LIMIT_SOURCE_COUNT>;

// One chain's ceilings, summed up over its own and its chips' limits.
struct ChainLimiterReport {
    std::uint8_t chain_id = 0;
    std::uint16_t effective_ceiling_mhz = 0;
    std::optional<std::string> dominant_source;
    std::vector<std::string> active_sources;
    friend bool operator==(const ChainLimiterReport&, const ChainLimiterReport&) = default;
};

// The power-and-limits view the dispatcher publishes.
struct DispatcherSnapshot {
    double multiplier = 1.0;
    double headroom_watts = 0.0;
    double overage_watts = 0.0;
    double utilization_pct = 0.0;
    std::uint32_t cap_watts = 0;
    std::optional<bool> throttling;
    double board_watts = 0.0;
    double wall_watts = 0.0;
    double efficiency_jth = 0.0;
    double btu_per_hour = 0.0;
    std::uint64_t updated_at_ms = 0;
    std::vector<double> chain_power_w;
    std::string source;
    std::vector<ChainLimiterReport> limiters;
    bool warming_up = false;
    friend bool operator==(const DispatcherSnapshot&, const DispatcherSnapshot&) = default;
};

// ---- commands ----------------------------------------------------------------------------

template <class T>
using Ack = std::optional<brovand_common::sync::oneshot::Sender<T>>;
// A result acknowledgement: the value, or an error text.
template <class T>
using AckResult = std::variant<T, std::string>;
struct Done {
    friend bool operator==(const Done&, const Done&) = default;
};

namespace command {
struct SetChipFreq {
    std::uint8_t chain_id = 0;
    std::uint8_t chip_index = 0;
    std::uint16_t freq_mhz = 0;
    Ack<AckResult<std::uint16_t>> ack_tx;
};
struct SetChainFreq {
    // 255: every chain.
    std::uint8_t chain_id = 0;
    std::uint16_t freq_mhz = 0;
    Ack<AckResult<Done>> ack_tx;
};
struct SetFrequencyLimit {
    // 255: every chain.
    std::uint8_t chain_id = 0;
    // Absent: remove the ceiling.
    std::optional<std::uint16_t> max_freq_mhz;
    FrequencyLimitSource source = FrequencyLimitSource::FanClamp;
    Ack<AckResult<Done>> ack_tx;
};
struct SetChipFrequencyLimit {
    std::uint8_t chain_id = 0;
    std::uint8_t chip_index = 0;
    std::optional<std::uint16_t> max_freq_mhz;
    FrequencyLimitSource source = FrequencyLimitSource::FanClamp;
    Ack<AckResult<Done>> ack_tx;
};
struct UpdateWorkTime {
    std::uint8_t chain_id = 0;
    std::uint16_t min_freq_mhz = 0;
};
struct SetVoltage {
    std::uint8_t chain_id = 0;
    std::uint16_t voltage_mv = 0;
    Ack<AckResult<std::uint16_t>> ack_tx;
};
struct VerifyVoltage {
    std::uint8_t chain_id = 0;
    std::uint16_t target_mv = 0;
    Ack<AckResult<std::optional<std::uint16_t>>> ack_tx;
};
struct Barrier {
    Ack<Done> ack_tx;
};
struct BeginMeasurement {
    std::uint8_t chain_id = 0;
    Ack<std::optional<std::uint64_t>> ack_tx;
};
struct PrepareI2cQuietWindow {
    Ack<AckResult<Done>> ack_tx;
};
}  // namespace command

using DispatcherCommand =
    std::variant<command::SetChipFreq, command::SetChainFreq, command::SetFrequencyLimit,
                 command::SetChipFrequencyLimit, command::UpdateWorkTime, command::SetVoltage,
                 command::VerifyVoltage, command::Barrier, command::BeginMeasurement, command::PrepareI2cQuietWindow>;

}  // namespace brovand_api_types::dispatcher
