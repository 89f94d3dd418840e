/*
 * Fits a curve of frequency against voltage to measured samples, and looks up the best stable
 * frequency a chip's stored curve allows at a voltage. The fit takes the richest model the data
 * supports: a quadratic, then a line, then a constant. Voltages are converted from millivolts to
 * volts before fitting, so the coefficients apply to volts.
 */
#include <brovand_autotuner/power_budget.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

namespace brovand_autotuner::power_budget {
namespace {

constexpr double SINGULAR = 1e-12;

struct Point {
    double x;
    double y;
};

// Straight-line least squares: (slope, intercept).
std::pair<double, double> fit_line(const std::vector<Point>& pts) {
    const double n = static_cast<double>(pts.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const Point& p : pts) {
        sx += p.x;
        sy += p.y;
        sxx += p.x * p.x;
        sxy += p.x * p.y;
    }
    // Zero when all points share one x; the slope then becomes 0 and the intercept the mean of y.
    // Two points at 9.0 V with 500 and 520 MHz give det = 2 * 162 - 18 * 18 = 0 and the line y =
    // 510.
    const double det = n * sxx - sx * sx;
    const double slope = std::fabs(det) < SINGULAR ? 0.0 : (n * sxy - sx * sy) / det;
    return {slope, (sy - sx * slope) / n};
}

// Normal equations of y = a x² + b x + c by Gaussian elimination with partial
// pivoting (the later row on equal magnitudes); none when singular.
std::optional<std::array<double, 3>> fit_quadratic(const std::vector<Point>& pts) {
    double s[5] = {0, 0, 0, 0, 0};  // Σx^k
    double t[3] = {0, 0, 0};        // Σx^k y
    for (const Point& p : pts) {
        double xk = 1.0;
        for (int k = 0; k < 5; ++k) {
            s[k] += xk;
            if (k < 3) t[k] += xk * p.y;
            xk *= p.x;
        }
    }
    // Rows run from the highest power down, so the unknowns come out in the order a, b, c; the
    // last column is the right-hand side.
    double m[3][4] = {{s[4], s[3], s[2], t[2]}, {s[3], s[2], s[1], t[1]}, {s[2], s[1], s[0], t[0]}};
    for (int col = 0; col < 3; ++col) {
        int pivot = col;
        for (int row = col + 1; row < 3; ++row) {
            if (std::fabs(m[row][col]) >= std::fabs(m[pivot][col])) pivot = row;
        }
        // No usable pivot is left in this column, as when the points have fewer than three
        // distinct voltages. Returning here also keeps the divisions below away from a near-zero
        // pivot.
        if (std::fabs(m[pivot][col]) < SINGULAR) return std::nullopt;
        std::swap(m[col], m[pivot]);
        for (int row = col + 1; row < 3; ++row) {
            const double f = m[row][col] / m[col][col];
            for (int k = col; k < 4; ++k) m[row][k] -= f * m[col][k];
        }
    }
    std::array<double, 3> r{};
    // Back substitution: the last row holds only c, and each row above uses the values already
    // solved.
    for (int row = 2; row >= 0; --row) {
        double v = m[row][3];
        for (int k = row + 1; k < 3; ++k) v -= m[row][k] * r[static_cast<std::size_t>(k)];
        r[static_cast<std::size_t>(row)] = v / m[row][row];
    }
    return r;
}

}  // namespace

std::optional<VfCurveFit> fit_vf_curve(std::span<const VfSample> samples) {
    std::vector<Point> pts;
    VfCurveFit fit;
    for (const VfSample& s : samples) {
        // Unusable samples are skipped before they can affect the voltage range, the point count
        // or the error.
        if (!std::isfinite(s.value) || s.value <= 0.0 || s.voltage_mv == 0) continue;
        if (pts.empty()) {
            fit.min_voltage_mv = s.voltage_mv;
            fit.max_voltage_mv = s.voltage_mv;
        }
        fit.min_voltage_mv = std::min(fit.min_voltage_mv, s.voltage_mv);
        fit.max_voltage_mv = std::max(fit.max_voltage_mv, s.voltage_mv);
        pts.push_back({static_cast<double>(s.voltage_mv) / 1000.0, s.value});
    }
    if (pts.empty()) return std::nullopt;
    if (pts.size() == 1) {
        fit.c = pts[0].y;
    } else {
        std::optional<std::array<double, 3>> quad;
        // Three points are the least that fix a quadratic. Fewer, or a singular system, leave quad
        // empty and lead to the line.
        if (pts.size() >= 3) quad = fit_quadratic(pts);
        if (quad) {
            fit.a = (*quad)[0];
            fit.b = (*quad)[1];
            fit.c = (*quad)[2];
        } else {
            const auto [slope, intercept] = fit_line(pts);
            fit.b = slope;
            fit.c = intercept;
        }
    }
    double sq = 0.0;
    for (const Point& p : pts) {
        const double r = fit.a * p.x * p.x + fit.b * p.x + fit.c - p.y;
        sq += r * r;
    }
    fit.rms_error_mhz = std::sqrt(sq / static_cast<double>(pts.size()));
    fit.points = static_cast<std::uint32_t>(pts.size());
    return fit;
}

// Takes the highest frequency among all points at or below the voltage, so the curve needs no
// sorting and may dip. With 9000 mV at 650 MHz and 9200 mV at 660 MHz, asking for 9100 mV gives
// 650. The result is empty without a curve or when every point lies above the voltage.
std::optional<std::uint16_t> max_stable_mhz_at_voltage(const profile::ChipProfile& chip, std::uint16_t voltage_mv) {
    if (!chip.vf_curve) return std::nullopt;
    std::optional<std::uint16_t> best;
    for (const profile::VfPoint& point : *chip.vf_curve) {
        if (point.voltage_mv > voltage_mv) continue;
        if (!best || point.max_stable_mhz > *best) best = point.max_stable_mhz;
    }
    return best;
}

}  // namespace brovand_autotuner::power_budget
