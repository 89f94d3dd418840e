/*
 * Estimates power, heat and efficiency from voltage, frequency and per-family coefficients,
 * without reading a meter. The core term is the same throughout: multiplier * c_eff * V² * MHz per
 * chip, plus a chain overhead and a static overhead shared by the machine. estimate_chain_power
 * works from live chain inputs up to wall power, estimate_power builds a snapshot from saved
 * profiles, and report_voltage_optimization writes its figures back into the tuner's profiles.
 * classify_power_source is separate and maps a source label to how far its reading was measured or
 * modelled.
 */
#include <brovand_autotuner/power_budget.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_autotuner/tuner.hpp>
#include <brovand_common/ascii_case.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

namespace brovand_autotuner::power_budget {
namespace {

namespace ascii_case = brovand_common::ascii_case;
namespace blog = brovand_common::log;
namespace text = brovand_common::text;

constexpr std::string_view TUNER_TARGET = "brovand_autotuner::tuner";

constexpr std::uint16_t BM1387 = 0x1387;
constexpr double DEFAULT_PSU_EFFICIENCY = 0.93;
constexpr double W_TO_BTU_H = 3.412;
// A multiplier within this distance of 1.0 counts as no calibration.
constexpr double CALIBRATED_TOLERANCE = 0.001;

// The BM1387 machine model: fans, control board, and per chip a leakage
// share that grows with the board temperature.
constexpr double FAN_FULL_RPM = 5940.0;
constexpr double FAN_FULL_W = 56.0;
constexpr double FAN_IDLE_W = 8.0;
constexpr double CONTROL_BOARD_W = 25.0;
constexpr double BM1387_CHAIN_W = 45.0;
constexpr double LEAKAGE_W = 0.25;
constexpr double LEAKAGE_REF_V = 9.1;
constexpr double LEAKAGE_REF_C = 55.0;
constexpr double LEAKAGE_PER_C = 0.02;
constexpr double LEAKAGE_MIN_FACTOR = 0.75;
constexpr double LEAKAGE_MAX_FACTOR = 2.5;

// Time since the epoch, held at 0 for a clock set before it. Callers cast the count to an unsigned
// type, where a negative value would wrap to a huge timestamp.
std::chrono::nanoseconds since_epoch(const brovand_common::clock::Clock& clock) {
    const auto d = clock.wall_now().time_since_epoch();
    return d.count() < 0 ? std::chrono::nanoseconds(0) : std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

// Fraction of full fan power the fans draw.
double fan_load(std::uint8_t fan_pwm_pct, std::uint32_t fan_rpm) {
    // A measured speed wins over the PWM setting, which is used only when the speed reads 0. Both
    // are capped at full load: 2970 rpm gives 0.5, and 7000 rpm gives 1.0.
    if (fan_rpm > 0) return std::min(static_cast<double>(fan_rpm) / FAN_FULL_RPM, 1.0);
    if (fan_pwm_pct > 0) return static_cast<double>(std::min<std::uint8_t>(fan_pwm_pct, 100)) / 100.0;
    return 0.0;
}

struct Coefficients {
    std::uint16_t chip_id;
    double c_eff;
    double chain_overhead_w;
    double static_overhead_w;
    double ghs_per_mhz;
};

// Coefficients of a profile's chip type: its catalogue row, the defaults for
// a family without one, and BM1387's for a type that does not parse.
Coefficients profile_coefficients(std::string_view chip_type) {
    // The id falls back to BM1387 only when the text does not parse. A type that parses but has no
    // catalogue row keeps its own id and gets the default coefficients.
    const std::uint16_t id = profile::parse_chip_type_id(chip_type).value_or(BM1387);
    if (const auto* spec = brovand_asic::drivers::chip_spec_for(id)) {
        return {id, spec->power_coeff, spec->chain_overhead_w, spec->base_overhead_w, spec->ghs_per_mhz};
    }
    return {id, DEFAULT_C_EFF, DEFAULT_CHAIN_OVERHEAD_W, DEFAULT_STATIC_OVERHEAD_W, DEFAULT_GHS_PER_MHZ};
}

// Joules per terahash, which equals watts per TH/s: 3000 W at 100000 GH/s is 3000 / 100 = 30.
// Without hashrate the result is 0 rather than a division by zero.
double per_th(double watts, double hashrate_ghs) {
    const double ths = hashrate_ghs / 1000.0;
    return ths > 0.0 ? watts / ths : 0.0;
}

}  // namespace

// Adds up board power by one of two models, then derives wall power, efficiency and heat from the
// sum. chain_watts gets one entry per input chain in input order, 0 for an unpowered one, so
// callers can match them by index. The static share is in board_watts but in no chain's entry, so
// the entries add up to less than the board total whenever that share is positive.
PowerEstimate estimate_chain_power(const FamilyPowerModel& model, std::span<const ChainPowerInput> chains,
                                   double hashrate_ths, double psu_efficiency, std::span<const float> chain_temps_c,
                                   std::uint8_t fan_pwm_pct, std::uint32_t fan_rpm,
                                   const brovand_common::clock::Clock& clock) {
    const double m = model.calibration_multiplier;
    PowerEstimate estimate;
    estimate.chain_watts.reserve(chains.size());
    double board = 0.0;
    if (model.chip_id != BM1387) {
        // Charged once for the machine, even when no chain is powered.
        board = m * model.static_overhead_w;
        for (const ChainPowerInput& chain : chains) {
            if (!chain.powered) {
                estimate.chain_watts.push_back(0.0);
                continue;
            }
            const double v2 = chain.voltage_v * chain.voltage_v;
            double watts = m * model.chain_overhead_w;
            for (const std::uint16_t mhz : chain.chip_mhz) watts += m * model.c_eff * v2 * mhz;
            estimate.chain_watts.push_back(watts);
            board += watts;
        }
    } else {
        const double w = fan_load(fan_pwm_pct, fan_rpm);
        // Fan power grows with the cube of speed on top of a fixed idle draw. At half speed with a
        // multiplier of 1 this is 56 * 0.125 + 8 = 15 W, plus 25 W for the control board.
        board = m * (FAN_FULL_W * w * w * w + FAN_IDLE_W) + m * CONTROL_BOARD_W;
        for (std::size_t i = 0; i < chains.size(); ++i) {
            const ChainPowerInput& chain = chains[i];
            if (!chain.powered) {
                estimate.chain_watts.push_back(0.0);
                continue;
            }
            const double v = chain.voltage_v;
            // Temperatures pair with chains by position, not by chain id. A chain past the end of
            // the list is taken to be at the reference temperature, which gives a factor of 1.
            const double t = i < chain_temps_c.size() ? static_cast<double>(chain_temps_c[i]) : LEAKAGE_REF_C;
            const double leakage = v > 0.0 ? m * LEAKAGE_W * v / LEAKAGE_REF_V : m * LEAKAGE_W;
            // Each degree from 55 C changes leakage by 2 percent, so 75 C gives 1.4. The limits
            // take hold below 42.5 C and above 130 C. A temperature of 0, below 0 or NaN fails the
            // test and leaves the factor at 1.
            const double factor = std::clamp(t > 0.0 ? 1.0 + LEAKAGE_PER_C * (t - LEAKAGE_REF_C) : 1.0,
                                             LEAKAGE_MIN_FACTOR, LEAKAGE_MAX_FACTOR);
            double watts = m * BM1387_CHAIN_W;
            for (const std::uint16_t mhz : chain.chip_mhz) {
                const double dynamic = m * model.c_eff * v * v * mhz;
                // Leakage is treated as part of the dynamic figure, so it is taken out before its
                // scaled value is added; at factor 1 the total is unchanged. With 5 W dynamic,
                // 0.25 W leakage and a factor of 1.4 the chip draws 4.75 + 0.35 = 5.1 W. The floor
                // at 0 keeps a slow chip from going negative, and a chip at 0 MHz still costs its
                // leakage.
                watts += std::max(dynamic - leakage, 0.0) + leakage * factor;
            }
            estimate.chain_watts.push_back(watts);
            board += watts;
        }
    }
    estimate.board_watts = board;
    // Conversion loss makes wall power larger than board power: 930 W at 0.93 is 1000 W. An
    // efficiency that is not positive, NaN included, is replaced by the default.
    estimate.wall_watts = board / (psu_efficiency > 0.0 ? psu_efficiency : DEFAULT_PSU_EFFICIENCY);
    estimate.efficiency_jth =
        std::isfinite(hashrate_ths) && hashrate_ths > 0.0 ? estimate.wall_watts / hashrate_ths : 0.0;
    estimate.btu_h = estimate.wall_watts * W_TO_BTU_H;
    estimate.updated_at_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch(clock)).count());
    estimate.source = "estimated";
    estimate.modeled = true;
    // The multiplier is stored only when it counts as a calibration; otherwise the field keeps its
    // default.
    estimate.calibrated = std::fabs(m - 1.0) > CALIBRATED_TOLERANCE;
    if (estimate.calibrated) estimate.calibration_multiplier = m;
    return estimate;
}

// Matches the whole label after trimming and lowercasing, so " PSU " is found but "psu2" is not.
// An empty or unknown label gives no provenance, leaving the caller to decide. The calibrated flag
// matters only for the label "estimated".
std::optional<PowerProvenance> classify_power_source(std::string_view label, bool calibrated) {
    struct Entry {
        std::string_view label;
        PowerProvenance provenance;
    };
    // Labels must be written in lower case here, because the key they are compared with has been
    // lowercased.
    static constexpr std::array<Entry, 12> LABELS = {{
        {"psu", PowerProvenance::PsuReported},
        {"apw", PowerProvenance::PsuReported},
        {"pmbus", PowerProvenance::PsuReported},
        {"apw12", PowerProvenance::PsuReported},
        {"apw121215", PowerProvenance::PsuReported},
        {"adc", PowerProvenance::SensorMeasured},
        {"ina", PowerProvenance::SensorMeasured},
        {"ina226", PowerProvenance::SensorMeasured},
        {"wall_calibrated_estimate", PowerProvenance::CalibratedEstimate},
        {"calibrated_estimate", PowerProvenance::CalibratedEstimate},
        {"runtime_bootstrap", PowerProvenance::Modelled},
        {"curtailment", PowerProvenance::Modelled},
    }};
    const std::string key = ascii_case::to_lower(text::trim(label));
    if (key.empty()) return std::nullopt;
    if (key == "estimated") return calibrated ? PowerProvenance::CalibratedEstimate : PowerProvenance::Modelled;
    for (const Entry& e : LABELS) {
        if (e.label == key) return e.provenance;
    }
    return std::nullopt;
}

// Models each saved profile at its operating frequencies and sums the chains into totals. No
// supply efficiency is applied, so the totals are not wall power as in estimate_chain_power.
EfficiencySnapshot estimate_power(const std::map<std::uint8_t, profile::TuningProfile>& profiles, double multiplier,
                                  const brovand_common::clock::Clock& clock) {
    // Keeps a bad calibration from distorting the snapshot: 2.0 is cut to 1.5, while NaN and
    // infinity count as 1.0. NaN needs its own test because clamping would not remove it.
    const double m = std::isfinite(multiplier) ? std::clamp(multiplier, 0.5, 1.5) : 1.0;
    EfficiencySnapshot snapshot;
    snapshot.chains.reserve(profiles.size());
    bool first = true;
    for (const auto& [key, profile] : profiles) {
        const Coefficients k = profile_coefficients(profile.chip_type);
        // The tuned voltage is preferred; the profile's base voltage stands in until one has been
        // found.
        const std::uint16_t voltage_mv = profile.optimal_voltage_mv.value_or(profile.voltage_mv);
        const double v = static_cast<double>(voltage_mv) / 1000.0;
        ChainEfficiency chain;
        chain.chain_id = profile.chain_id;
        chain.voltage_mv = voltage_mv;
        chain.board_temp_c = profile.equilibrium_temp_c;
        chain.chips.reserve(profile.chips.size());
        double chain_watts = 0.0;
        double chain_ghs = 0.0;
        for (const profile::ChipProfile& chip : profile.chips) {
            ChipEfficiency e;
            e.chip_index = chip.chip_index;
            e.freq_mhz = chip.operating_mhz;
            e.power_w = m * k.c_eff * v * v * chip.operating_mhz;
            e.hashrate_ghs = k.ghs_per_mhz * chip.operating_mhz;
            e.efficiency_jth = per_th(e.power_w, e.hashrate_ghs);
            e.health_score = 1.0;
            e.grade = chip.grade;
            e.thermally_derated = false;
            e.masked = chip.operating_mhz == 0;
            chain_watts += e.power_w;
            chain_ghs += e.hashrate_ghs;
            chain.chips.push_back(e);
        }
        chain_watts += m * k.chain_overhead_w;
        // The static overhead belongs to the whole machine, so it is charged once, to the first
        // chain in map order, which has the lowest key.
        if (first) chain_watts += m * k.static_overhead_w;
        first = false;
        snapshot.total_power_w += chain_watts;
        snapshot.total_hashrate_ghs += chain_ghs;
        snapshot.chains.push_back(std::move(chain));
    }
    snapshot.total_efficiency_jth = per_th(snapshot.total_power_w, snapshot.total_hashrate_ghs);
    snapshot.timestamp = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since_epoch(clock)).count());
    snapshot.power_basis = "estimated";
    snapshot.modeled = true;
    return snapshot;
}

// Recomputes the estimates of each chain that has both a result and a profile, then stores and
// logs them. Coefficients come from the result's chip id, not the profile's chip type. The figures
// go to the profile and to its stats, and both copies must stay equal.
void report_voltage_optimization(tuner::AutoTuner& tuner, std::span<const ChainVoltageResult> results) {
    if (tuner.profiles.empty()) return;
    std::size_t matched = 0;
    for (const ChainVoltageResult& r : results) {
        if (tuner.profiles.contains(r.chain_id)) ++matched;
    }
    // The static overhead is split evenly among the matched results, so two matches carry half
    // each and the chain figures still add up to the machine. The minimum of 1 avoids dividing by
    // zero when nothing matches. Counting has to finish before the second loop, as every chain
    // needs the final share.
    const double share = static_cast<double>(std::max<std::size_t>(matched, 1));
    static const SharedPowerCalibration uncalibrated;
    // Without a shared calibration the tuner falls back to a default-constructed one, kept static
    // so the reference stays valid.
    const SharedPowerCalibration& calibration = tuner.calibration ? *tuner.calibration : uncalibrated;
    for (const ChainVoltageResult& r : results) {
        const FamilyPowerModel model = power_model_for_family(calibration, r.chip_id);
        const auto it = tuner.profiles.find(r.chain_id);
        if (it == tuner.profiles.end()) continue;
        profile::TuningProfile& profile = it->second;
        // Falls back to the voltage in the result, not to the profile's base voltage as
        // estimate_power does.
        const std::uint16_t voltage_mv = profile.optimal_voltage_mv.value_or(r.voltage_mv);
        const double v = static_cast<double>(voltage_mv) / 1000.0;
        const double m = model.calibration_multiplier;
        const double g = family_ghs_per_mhz(r.chip_id);
        double power = 0.0;
        double hashrate_ghs = 0.0;
        for (const profile::ChipProfile& chip : profile.chips) {
            power += m * model.c_eff * v * v * chip.operating_mhz;
            hashrate_ghs += g * chip.operating_mhz;
        }
        power += m * model.chain_overhead_w + m * model.static_overhead_w / share;
        const double efficiency = per_th(power, hashrate_ghs);
        profile.estimated_power_w = power;
        profile.estimated_efficiency_jth = efficiency;
        profile.stats.estimated_hashrate_ghs = hashrate_ghs;
        profile.stats.estimated_power_w = power;
        profile.stats.estimated_efficiency_jth = efficiency;
        BROVAND_INFO(TUNER_TARGET, "Chain {} estimates: {}W, {} GH/s, {} J/TH at {} mV", r.chain_id,
                     text::fixed_f64(power, 0), text::fixed_f64(hashrate_ghs, 1), text::fixed_f64(efficiency, 1),
                     voltage_mv, blog::field("chain_id", r.chain_id), blog::display("power_w", power),
                     blog::display("hashrate_ghs", hashrate_ghs), blog::display("efficiency_jth", efficiency),
                     blog::field("voltage_mv", voltage_mv));
    }
}

}  // namespace brovand_autotuner::power_budget
