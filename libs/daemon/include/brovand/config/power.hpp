#pragma once
// [power]: the power target and ceiling, the feeding circuit, and five
// optional sub-tables that exist only when written: a PSU override, off-grid
// operation, solar integration, a daily curtailment window and the
// calibration of the wall-power estimate.

#include <brovand/config/offgrid.hpp>
#include <brovand_autotuner/power_budget.hpp>
#include <brovand/config/solar.hpp>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <type_traits>

namespace brovand::config {

// power.psu_override: a supply the daemon cannot probe, declared by the
// operator.
struct PsuOverride {
    bool enabled = false;
    std::string model = "APW7";
    // Output rail of the supply, in volts.
    double voltage_v = 12.0;
    // Undeclared, or whether anything answers on the supply's SMBus.
    std::optional<bool> no_smbus_peer;
    std::optional<std::string> psu_hardware_variant;

    friend bool operator==(const PsuOverride&, const PsuOverride&) = default;
};

// power.curtailment: a daily sleep window in local hours; it may wrap past
// midnight.
struct CurtailmentScheduleConfig {
    bool enabled = false;
    std::uint8_t start_hour = 0;
    std::uint8_t end_hour = 0;
    std::uint64_t poll_interval_s = 60;
    std::int8_t timezone_offset_hours = 0;

    friend bool operator==(const CurtailmentScheduleConfig&, const CurtailmentScheduleConfig&) = default;
};

// power.calibration: the wall-power estimate against a meter reading. The
// record belongs to the power model that uses it; its reader is here. Keys it
// does not know are skipped, so newer calibration data does not stop an older
// daemon.
using brovand_autotuner::power_budget::PowerCalibration;

// [power]
struct PowerConfig {
    std::uint32_t target_watts = 0;
    bool psu_bypass = false;
    // Legacy key, kept as written for the load step to migrate.
    std::optional<std::string> mode;
    std::uint32_t max_watts = 1500;
    std::uint32_t circuit_capacity_watts = 1800;
    std::optional<std::uint16_t> circuit_voltage_v;
    std::optional<std::uint16_t> circuit_amperage_a;
    std::optional<std::string> source_profile;
    std::optional<PsuOverride> psu_override;
    std::optional<OffGridConfig> offgrid;
    std::optional<SolarConfig> solar;
    std::optional<CurtailmentScheduleConfig> curtailment;
    std::optional<PowerCalibration> calibration;

    friend bool operator==(const PowerConfig&, const PowerConfig&) = default;
};

[[nodiscard]] const brovand_common::decode::RecordSpec<PowerConfig>& decode_spec(std::type_identity<PowerConfig>);
[[nodiscard]] const brovand_common::decode::RecordSpec<PsuOverride>& decode_spec(std::type_identity<PsuOverride>);
[[nodiscard]] const brovand_common::decode::RecordSpec<CurtailmentScheduleConfig>& decode_spec(
    std::type_identity<CurtailmentScheduleConfig>);

// Debug forms. [power] holds the solar API key, which prints as "***".
std::ostream& operator<<(std::ostream& os, const PsuOverride& c);
std::ostream& operator<<(std::ostream& os, const CurtailmentScheduleConfig& c);
std::ostream& operator<<(std::ostream& os, const PowerConfig& c);

}  // namespace brovand::config

// Reader and debug form of the calibration record, declared in the record's
// namespace where the generic reader and the stream operators look for them.
namespace brovand_autotuner::power_budget {

[[nodiscard]] const brovand_common::decode::RecordSpec<PowerCalibration>& decode_spec(
    std::type_identity<PowerCalibration>);
std::ostream& operator<<(std::ostream& os, const PowerCalibration& c);

}  // namespace brovand_autotuner::power_budget
