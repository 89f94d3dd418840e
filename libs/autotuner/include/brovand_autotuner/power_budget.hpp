#pragma once
// Power model pieces of the autotuner. So far: the quadratic fit of a chip's
// voltage-frequency curve.

#include <cstdint>
#include <optional>
#include <span>

namespace brovand_autotuner::power_budget {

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

}  // namespace brovand_autotuner::power_budget
