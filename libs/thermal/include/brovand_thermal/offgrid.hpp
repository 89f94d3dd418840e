#pragma once
// The off-grid battery controller: follows the battery (DC bus) voltage and
// trades hashing frequency for battery health. Pure state; the task reads the
// sensor, hands the reading in, and carries out the returned requests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <brovand_common/clock.hpp>

namespace brovand_thermal {

using brovand_common::clock::Duration;
using brovand_common::clock::Instant;

struct BatteryThresholds {
    float critical_v = 0.0F;
    float low_v = 0.0F;
    float nominal_v = 0.0F;
    float high_v = 0.0F;
    float full_v = 0.0F;
    float recovery_v = 0.0F;
    friend bool operator==(const BatteryThresholds&, const BatteryThresholds&) = default;
};

// The `custom_*` keys of the off-grid table; each present one replaces the
// preset's value.
struct ThresholdOverrides {
    std::optional<float> critical_v;
    std::optional<float> low_v;
    std::optional<float> high_v;
    std::optional<float> full_v;
    std::optional<float> recovery_v;
};

// The presets list offers the lead-acid banks as "leadacid_48v" (and 24 V,
// 12 V) while the configuration names them "lead_acid_48v": both spellings
// name the same bank, and this gives the configuration's one. Any other text
// comes back unchanged.
[[nodiscard]] std::string_view canonical_battery_preset(std::string_view battery_preset);
// Exact, case-sensitive preset match (either lead-acid spelling); anything
// else takes the generic row.
[[nodiscard]] BatteryThresholds preset_thresholds(std::string_view battery_preset);
[[nodiscard]] BatteryThresholds resolve_thresholds(std::string_view battery_preset, const ThresholdOverrides& overrides);

// The longest controller period the configuration accepts with off-grid
// enabled, and the refusal both the start-up check and the settings route
// give for a longer (or shorter than 500 ms) one.
inline constexpr std::uint64_t OFFGRID_LOOP_INTERVAL_MAX_MS = 600000;
[[nodiscard]] std::string offgrid_loop_interval_refusal(std::uint64_t loop_interval_ms);

// The tick period: a configured 0 becomes 1 ms (an interval needs a period).
[[nodiscard]] Duration offgrid_loop_interval(std::uint64_t loop_interval_ms);

enum class OffGridZone : std::uint8_t { Critical, Low, Normal, High, Full };
enum class OffGridMode : std::uint8_t { Normal, RampingDown, RampingUp, DeepSleep, SensorFault };

[[nodiscard]] OffGridZone classify_zone(float v, const BatteryThresholds& t);
[[nodiscard]] std::string_view zone_name(OffGridZone zone);
[[nodiscard]] std::string_view mode_name(OffGridMode mode);

// One sensor reading (volts, amps, watts).
struct AdcReading {
    float voltage_v = 0.0F;
    float current_a = 0.0F;
    float power_w = 0.0F;
};

struct OffGridStatus {
    bool enabled = true;
    std::string zone;
    std::string state;
    float bus_voltage_v = 0.0F;
    float current_a = 0.0F;
    float power_w = 0.0F;
    float battery_soc_pct = 0.0F;
    std::uint16_t target_freq_mhz = 0;
    float freq_pct = 0.0F;
    float voltage_rate_vps = 0.0F;
    std::uint64_t uptime_battery_s = 0;
    float energy_consumed_wh = 0.0F;
    float critical_v = 0.0F;
    float low_v = 0.0F;
    float high_v = 0.0F;
    float full_v = 0.0F;
    std::string sensor_source;
    bool has_current = false;
    bool sensor_ok = true;
    std::string message;
};

// Whether the controller holds the boards asleep: in deep sleep, or unable to
// read its sensor. It puts them back to sleep on its next sample, so a wake
// by anyone else would not last (and would mine on a battery it cannot see).
[[nodiscard]] inline bool holds_boards_asleep(const OffGridStatus& s) {
    return s.enabled &&
           (s.state == mode_name(OffGridMode::DeepSleep) || s.state == mode_name(OffGridMode::SensorFault));
}

// What one tick asks of the task, in this order: the sleep or wake request on
// the shared sleep state, then the frequency ceiling (for every chain, source
// OffGrid) when present.
struct OffGridActions {
    bool request_sleep = false;
    bool request_wake = false;
    std::optional<std::uint16_t> ceiling_mhz;
    // The ceiling belongs to a wake (its send failure has its own log text).
    bool wake_ceiling = false;
    friend bool operator==(const OffGridActions&, const OffGridActions&) = default;
};

class OffGridController {
public:
    OffGridController(const BatteryThresholds& thresholds, std::uint16_t ceiling_mhz, std::uint16_t min_frequency_mhz,
                      std::uint16_t freq_step_mhz, Instant now);

    // One valid read of the sensor.
    [[nodiscard]] OffGridActions on_reading(Instant now, const AdcReading& reading);
    // A failed read (or a failed open): sensor fault, frequency 0, sleep.
    [[nodiscard]] OffGridActions on_sensor_error();

    [[nodiscard]] OffGridStatus status(Instant now, std::string_view sensor_source, bool has_current) const;
    [[nodiscard]] OffGridStatus sensor_fault_status(Instant now, std::string_view sensor_source, bool has_current,
                                                    std::string_view message) const;

    [[nodiscard]] float voltage_rate_vps() const;
    [[nodiscard]] OffGridMode mode() const { return m_mode; }
    [[nodiscard]] float filtered_v() const { return m_filtered_v; }
    [[nodiscard]] float energy_wh() const { return static_cast<float>(m_energy_wh); }
    [[nodiscard]] std::uint16_t current_mhz() const { return m_current_mhz; }
    [[nodiscard]] std::uint16_t ceiling_mhz() const { return m_ceiling_mhz; }
    [[nodiscard]] std::uint16_t floor_mhz() const { return m_floor_mhz; }
    [[nodiscard]] std::uint16_t step_mhz() const { return m_step_mhz; }
    [[nodiscard]] const BatteryThresholds& thresholds() const { return m_thresholds; }
    [[nodiscard]] std::size_t sample_count() const { return m_samples.size(); }

    static constexpr std::size_t MAX_SAMPLES = 30;

private:
    OffGridActions sleep();
    OffGridActions wake_at_floor();
    OffGridActions decide(OffGridZone zone);

    Instant m_created_at;
    Instant m_last_sample_at;
    BatteryThresholds m_thresholds;
    std::vector<std::pair<Instant, float>> m_samples;
    float m_filtered_v = 0.0F;
    // Summed in double: a float stops adding a 2-second step at 1.3 kW once
    // the total passes 2^24 Wh, about a year and a half in.
    double m_energy_wh = 0.0;
    float m_last_current_a = 0.0F;
    float m_last_power_w = 0.0F;
    std::uint16_t m_current_mhz;
    std::uint16_t m_ceiling_mhz;
    std::uint16_t m_floor_mhz;
    std::uint16_t m_step_mhz;
    bool m_first_sample = true;
    // Why the last reading was refused; empty once one is taken.
    std::string m_fault_note;
    OffGridMode m_mode = OffGridMode::Normal;
};

}  // namespace brovand_thermal
