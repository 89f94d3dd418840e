#pragma once
// The autotuner's power model: per-family coefficients corrected by one
// wall-meter calibration multiplier, the modelled power of a hashrate target,
// the split of a watt budget into per-chip frequencies, the live machine
// estimate and the estimates written into tuned profiles, the class of every
// power-source label, and the voltage-frequency curve of a chip (fit and
// lookup).
//
// A chip at f MHz on a chain at V volts draws c_eff × V² × f watts; a fixed
// overhead per chain and one per machine are added; every term is multiplied
// by the calibration multiplier.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <brovand_autotuner/profile.hpp>

namespace brovand_common::clock {
class Clock;
}

namespace brovand_autotuner::tuner {
struct AutoTuner;
}

namespace brovand_autotuner::power_budget {

// ---- voltage-frequency curve -----------------------------------------------------

struct VfSample {
    double value = 0.0;  // highest stable frequency, MHz
    std::uint16_t voltage_mv = 0;
};

struct VfCurveFit {
    double a = 0.0;  // coefficient of x², x in volts
    double b = 0.0;
    double c = 0.0;
    double rms_error_mhz = 0.0;
    std::uint32_t points = 0;
    std::uint16_t min_voltage_mv = 0;
    std::uint16_t max_voltage_mv = 0;
};

// Least-squares quadratic through the usable samples (finite value > 0,
// voltage not 0); a line when there are two or the quadratic system is
// singular, a constant for one; none without usable samples.
[[nodiscard]] std::optional<VfCurveFit> fit_vf_curve(std::span<const VfSample> samples);

// The highest `max_stable_mhz` among the chip's curve points at or below
// `voltage_mv` (in any order); none without a curve or such a point.
[[nodiscard]] std::optional<std::uint16_t> max_stable_mhz_at_voltage(const profile::ChipProfile& chip,
                                                                     std::uint16_t voltage_mv);

// ---- wall-meter calibration ---------------------------------------------------------

// The operator's calibration of the power estimate against a wall meter (the
// configuration's power.calibration). The model uses only `enabled` and
// `multiplier`.
struct PowerCalibration {
    bool enabled = false;
    double multiplier = 1.0;
    std::optional<double> reference_wall_watts;
    std::optional<double> estimated_wall_watts;
    std::optional<double> estimated_board_watts;
    std::optional<std::uint64_t> updated_at_ms;
    bool operator_confirmed = false;
    std::optional<double> confirmed_hashrate_ths;

    friend bool operator==(const PowerCalibration&, const PowerCalibration&) = default;
};

// The live calibration, shared between the daemon (which replaces it when
// the operator calibrates) and every power model built from it.
class SharedPowerCalibration {
public:
    SharedPowerCalibration() = default;
    explicit SharedPowerCalibration(PowerCalibration value) : m_value(std::move(value)) {}
    SharedPowerCalibration(const SharedPowerCalibration&) = delete;
    SharedPowerCalibration& operator=(const SharedPowerCalibration&) = delete;

    [[nodiscard]] PowerCalibration get() const {
        std::shared_lock lock(m_lock);
        return m_value;
    }
    void set(PowerCalibration value) {
        std::unique_lock lock(m_lock);
        m_value = std::move(value);
    }
    // Runs `f` on the record under the read lock; keep `f` short.
    template <class F>
    decltype(auto) read(F&& f) const {
        std::shared_lock lock(m_lock);
        return std::forward<F>(f)(static_cast<const PowerCalibration&>(m_value));
    }

private:
    mutable std::shared_mutex m_lock;
    PowerCalibration m_value;
};

// ---- family model -------------------------------------------------------------------

struct FamilyPowerModel {
    // W per (MHz × V²) per chip.
    double c_eff = 0.0;
    // Fixed W of one hash chain.
    double chain_overhead_w = 0.0;
    // Fixed W of the machine, counted once.
    double static_overhead_w = 0.0;
    // Always within [0.5, 1.5].
    double calibration_multiplier = 1.0;
    // The requested family (0x1372 stays 0x1372); 0x1387 for a family
    // without catalogue coefficients, which is then modelled as a BM1387.
    std::uint16_t chip_id = 0x1387;

    friend bool operator==(const FamilyPowerModel&, const FamilyPowerModel&) = default;
};

// Coefficients of a family without a catalogue row.
inline constexpr double DEFAULT_C_EFF = 0.00011599093835538712;
inline constexpr double DEFAULT_CHAIN_OVERHEAD_W = 50.0;
inline constexpr double DEFAULT_STATIC_OVERHEAD_W = 20.0;
inline constexpr double DEFAULT_GHS_PER_MHZ = 0.114;

// The family's coefficients (0x1372 as 0x1373; the defaults above for a
// family without a row) with the calibration's multiplier: `multiplier`
// clamped to [0.5, 1.5] when enabled, else 1.0; a non-finite one gives 1.0.
// Holds the read lock only while it copies the two fields.
[[nodiscard]] FamilyPowerModel power_model_for_family(const SharedPowerCalibration& calibration,
                                                      std::uint16_t chip_id);

// GH/s per MHz of one chip of the family (0x1372 as 0x1373); 0.114 without a row.
[[nodiscard]] double family_ghs_per_mhz(std::uint16_t chip_id);

// Machine power for a hashrate target at one chain voltage: the frequency
// that yields `hashrate_ths` on `chip_count` chips, through the model, plus
// the overheads. 0 for a hashrate ≤ 0 or no chips.
[[nodiscard]] double model_power_w(const FamilyPowerModel& model, std::uint32_t chip_count,
                                   std::uint8_t chain_count, double hashrate_ths, double voltage_v);

// Share weight of a grade: A 1.2, B 1.0, C 0.8, D 0.5.
[[nodiscard]] double grade_weight(profile::ChipGrade grade) noexcept;

// The ascending frequencies budget shares snap onto, chosen by the model's
// chip id: the family's search grid.
[[nodiscard]] std::span<const std::uint16_t> frequency_step_table(std::uint16_t chip_id);

// One frequency per chip (in chip order) that fits `budget_w` at `voltage_v`:
// an uncalibrated model (no `persisted_c_eff` and a multiplier within 0.001
// of 1) derates the budget by the family's safety factor first; the chip
// power left after the overheads is shared by grade weight, each chip held
// to its `max_stable_mhz`, snapped down onto the step table, and trimmed one
// step at a time (grade D first) while the total is over by more than 0.1 %.
// A budget below the overheads gives every chip `min_mhz`.
[[nodiscard]] std::vector<std::uint16_t> allocate_chip_frequencies(const FamilyPowerModel& model,
                                                                   std::span<const profile::ChipProfile> chips,
                                                                   double budget_w, double voltage_v,
                                                                   std::uint16_t min_mhz, std::uint8_t chain_count,
                                                                   std::optional<double> persisted_c_eff);

// ---- live estimate -------------------------------------------------------------------

// One chain of the live estimate.
struct ChainPowerInput {
    double voltage_v = 0.0;
    std::vector<std::uint16_t> chip_mhz;
    // False for a board whose rail is off: it draws nothing.
    bool powered = true;
};

// The dispatcher's watt-cap block; it fills it, the estimate only carries it.
struct PowerCapState {
    std::uint32_t cap_watts = 0;
    double headroom_watts = 0.0;
    double overage_watts = 0.0;
    double utilization_pct = 0.0;
    bool throttling = false;

    friend bool operator==(const PowerCapState&, const PowerCapState&) = default;
};

// A PSU reading the daemon attaches to the live estimate; the code that
// reads the supplies gives it its fields.
struct PsuEntry {
    friend bool operator==(const PsuEntry&, const PsuEntry&) = default;
};

// The live power record.
struct PowerEstimate {
    // Present only when the multiplier differs from 1 by more than 0.001.
    std::optional<double> calibration_multiplier;
    std::optional<PowerCapState> power_cap;
    double board_watts = 0.0;
    double wall_watts = 0.0;
    // Wall W per TH/s; 0 without a positive finite hashrate.
    double efficiency_jth = 0.0;
    double btu_h = 0.0;
    // UNIX milliseconds; 0 before 1970.
    std::uint64_t updated_at_ms = 0;
    // Per chain in input order, chain overhead included.
    std::vector<double> chain_watts;
    std::string source;
    std::vector<PsuEntry> psu_entries;
    bool modeled = false;
    bool calibrated = false;

    friend bool operator==(const PowerEstimate&, const PowerEstimate&) = default;
};

// The machine's modelled power from the chains' voltages and per-chip
// frequencies. BM1387 models (every family without a row included) use the
// fan-and-leakage model: fan power from the tachometer (5940 RPM full) or
// the PWM, and per chip a leakage share that grows 2 % per °C above 55 °C
// (`chain_temps_c` by chain position, 55 °C when missing). A PSU efficiency
// ≤ 0 counts as 0.93. Stamped with the clock's wall time.
[[nodiscard]] PowerEstimate estimate_chain_power(const FamilyPowerModel& model, std::span<const ChainPowerInput> chains,
                                                 double hashrate_ths, double psu_efficiency,
                                                 std::span<const float> chain_temps_c, std::uint8_t fan_pwm_pct,
                                                 std::uint32_t fan_rpm, const brovand_common::clock::Clock& clock);

// ---- provenance ------------------------------------------------------------------------

// Where a power figure comes from: the first two are measured, the last two
// modelled.
enum class PowerProvenance : std::uint8_t {
    PsuReported = 0,
    SensorMeasured = 1,
    CalibratedEstimate = 2,
    Modelled = 3,
};

// The class of a power-source label, trimmed and ASCII lower-cased; the
// label "estimated" is a calibrated estimate only when `calibrated`. None for
// any label the table does not list.
[[nodiscard]] std::optional<PowerProvenance> classify_power_source(std::string_view label, bool calibrated);

// ---- estimates from tuned profiles -------------------------------------------------------

struct ChipEfficiency {
    std::uint8_t chip_index = 0;
    std::uint16_t freq_mhz = 0;
    double power_w = 0.0;
    double hashrate_ghs = 0.0;
    double efficiency_jth = 0.0;
    double health_score = 0.0;
    profile::ChipGrade grade = profile::ChipGrade::A;
    bool thermally_derated = false;
    // The chip runs at 0 MHz.
    bool masked = false;

    friend bool operator==(const ChipEfficiency&, const ChipEfficiency&) = default;
};

struct ChainEfficiency {
    std::uint8_t chain_id = 0;
    // The voltage the estimate used.
    std::uint16_t voltage_mv = 0;
    std::optional<float> board_temp_c;
    std::vector<ChipEfficiency> chips;

    friend bool operator==(const ChainEfficiency&, const ChainEfficiency&) = default;
};

struct EfficiencySnapshot {
    // UNIX seconds; 0 before 1970.
    std::uint64_t timestamp = 0;
    std::vector<ChainEfficiency> chains;
    double total_power_w = 0.0;
    double total_hashrate_ghs = 0.0;
    // total_power_w per TH/s; 0 without hashrate.
    double total_efficiency_jth = 0.0;
    std::string power_basis;
    bool modeled = false;

    friend bool operator==(const EfficiencySnapshot&, const EfficiencySnapshot&) = default;
};

// The tuned chains' modelled power and hashrate from their saved profiles
// (each chip at its `operating_mhz`, the chain at its optimal voltage when
// known), the machine overhead counted once. `multiplier` is clamped to
// [0.5, 1.5]; a non-finite one counts as 1.
[[nodiscard]] EfficiencySnapshot estimate_power(const std::map<std::uint8_t, profile::TuningProfile>& profiles,
                                                double multiplier, const brovand_common::clock::Clock& clock);

// The voltage the engine chose for one chain.
struct ChainVoltageResult {
    std::uint8_t chain_id = 0;
    std::uint16_t chip_id = 0;
    std::uint16_t voltage_mv = 0;
};

// Writes each matched chain's modelled power, hashrate and J/TH into its
// profile in the tuner (the machine overhead shared evenly among the matched
// chains) and logs them. Results for chains without a profile are skipped.
void report_voltage_optimization(tuner::AutoTuner& tuner, std::span<const ChainVoltageResult> results);

}  // namespace brovand_autotuner::power_budget
