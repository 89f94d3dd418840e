/*
 * Answers frequency questions against a chip family's ladder, looks up voltage and frequency
 * limits by SKU class, and maps fan duty to a factor. The ladder helpers build on
 * snap_down_on_ladder, which needs an ascending ladder. Everything here is stateless and works on
 * constant tables or the caller's span.
 */
#include <brovand_autotuner/tuner/ladders.hpp>

#include <brovand_autotuner/binary_search.hpp>

#include <algorithm>
#include <array>

namespace brovand_autotuner::tuner {
namespace {

constexpr std::array<PvtPoint, 5> PVT_426X = {{{545, 1320}, {525, 1330}, {505, 1345}, {485, 1360}, {465, 1380}}};
// Voltage does not simply rise as frequency falls: 440 MHz takes 1340 mV, less than the 1380 mV at
// 465 MHz. The voltage limits therefore cannot be read off the end points.
constexpr std::array<PvtPoint, 6> PVT_4263X = {
    {{545, 1320}, {525, 1330}, {505, 1345}, {485, 1360}, {465, 1380}, {440, 1340}}};
constexpr std::array<PvtPoint, 4> PVT_42801 = {{{675, 1530}, {645, 1545}, {615, 1565}, {585, 1600}}};
constexpr std::array<PvtPoint, 3> PVT_42811 = {{{675, 1530}, {645, 1545}, {615, 1600}}};
constexpr std::array<PvtPoint, 4> PVT_42831 = {{{675, 1530}, {645, 1530}, {615, 1530}, {585, 1540}}};
constexpr std::array<PvtPoint, 4> PVT_42803 = {{{675, 1530}, {645, 1530}, {615, 1530}, {585, 1530}}};
constexpr std::array<PvtPoint, 4> PVT_42611 = {{{670, 1320}, {650, 1340}, {630, 1360}, {610, 1380}}};
constexpr std::array<PvtPoint, 4> PVT_42701 = {{{575, 1240}, {550, 1240}, {525, 1240}, {500, 1220}}};
constexpr std::array<PvtPoint, 4> PVT_42841 = {{{475, 1360}, {450, 1360}, {430, 1360}, {410, 1360}}};

// The spans view static tables, so they stay valid for the whole program. An unknown class yields
// an empty span.
std::span<const PvtPoint> points_of(std::uint8_t sku_class) noexcept {
    switch (sku_class) {
        case 0:
        case 1:
        case 2:
        case 3: return PVT_426X;
        case 4:
        case 5:
        case 6: return PVT_4263X;
        case 7: return PVT_42801;
        case 8:
        case 9: return PVT_42811;
        case 10: return PVT_42831;
        case 11: return PVT_42803;
        case 12: return PVT_42611;
        case 13: return PVT_42701;
        case 14: return PVT_42841;
        default: return {};
    }
}

// p0 and p1 must differ, or this divides by zero.
double lerp(double p, double p0, double f0, double p1, double f1) noexcept {
    return f0 + (p - p0) * (f1 - f0) / (p1 - p0);
}

}  // namespace

std::span<const std::uint16_t> family_ladder(std::uint16_t chip_id) noexcept {
    return binary_search::frequency_grid(chip_id);
}

std::optional<std::uint16_t> snap_down_on_ladder(std::span<const std::uint16_t> ladder, std::uint16_t value) noexcept {
    // Finds the first rung above value, so the one before it is the answer. With rungs 475 and
    // 500, 490 gives 475, 500 stays 500, and 470 gives nullopt.
    const auto it = std::upper_bound(ladder.begin(), ladder.end(), value);
    if (it == ladder.begin()) return std::nullopt;
    return *(it - 1);
}

bool held_below(std::span<const std::uint16_t> ladder, std::uint16_t asked_mhz,
                std::uint16_t acknowledged_mhz) noexcept {
    // Without this, asked_mhz - 1 would wrap to 65535 and match the top rung.
    if (asked_mhz == 0) return false;
    // Subtracting 1 excludes the asked rung itself. With rungs 475 and 500 and 500 asked, an
    // acknowledged 475 is held below but 490 is not. Asking for the lowest rung gives false.
    const auto below = snap_down_on_ladder(ladder, static_cast<std::uint16_t>(asked_mhz - 1));
    return below.has_value() && acknowledged_mhz <= *below;
}

std::uint16_t frequency_cap(std::span<const std::uint16_t> ladder, std::uint16_t max_freq_mhz) noexcept {
    if (ladder.empty()) return max_freq_mhz;
    // A maximum under the lowest rung yields that lowest rung.
    return snap_down_on_ladder(ladder, max_freq_mhz).value_or(ladder.front());
}

std::uint16_t cap_frequency(std::span<const std::uint16_t> ladder, std::uint16_t max_freq_mhz,
                            std::uint16_t freq_mhz) noexcept {
    // Only the cap is a rung; a lower freq_mhz passes through unsnapped.
    return std::min(freq_mhz, frequency_cap(ladder, max_freq_mhz));
}

std::optional<PvtEnvelope> pvt_envelope(std::uint8_t sku_class) noexcept {
    const auto points = points_of(sku_class);
    if (points.empty()) return std::nullopt;
    // Starts from the first point, hence the empty check above.
    PvtEnvelope envelope{points, points.front().freq_mhz, points.front().freq_mhz, points.front().voltage_mv,
                         points.front().voltage_mv};
    for (const auto& p : points) {
        envelope.max_freq_mhz = std::max(envelope.max_freq_mhz, p.freq_mhz);
        envelope.min_freq_mhz = std::min(envelope.min_freq_mhz, p.freq_mhz);
        envelope.max_voltage_mv = std::max(envelope.max_voltage_mv, p.voltage_mv);
        envelope.min_voltage_mv = std::min(envelope.min_voltage_mv, p.voltage_mv);
    }
    return envelope;
}

// Piecewise linear and continuous from 1% up: 20% gives 0.675 and 47% gives 0.775. A duty of 0 is
// set apart and returns 1.0, the same as 100%; larger values are clamped to 100.
double fan_factor(std::uint8_t pwm_pct) noexcept {
    const double p = std::min<double>(pwm_pct, 100.0);
    if (pwm_pct == 0) return 1.0;
    if (p <= 10.0) return 0.65;
    if (p <= 30.0) return lerp(p, 10.0, 0.65, 30.0, 0.70);
    if (p <= 64.0) return lerp(p, 30.0, 0.70, 64.0, 0.85);
    return lerp(p, 64.0, 0.85, 100.0, 1.0);
}

}  // namespace brovand_autotuner::tuner
