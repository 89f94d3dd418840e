#pragma once
// The fixed tables every tuning phase shares: the settable PLL frequencies of
// each chip family (every frequency the tuner chooses sits on one), the PVT
// envelopes of the known hash-board SKUs, and the fan factor that scales
// profile frequencies down while the fans are set to run slowly.

#include <cstdint>
#include <optional>
#include <span>

namespace brovand_autotuner::tuner {

// The family's ascending ladder, MHz; never empty. 0x1372 shares the 0x1373
// ladder; ids without a ladder of their own (0x1387 among them) use the
// default one.
[[nodiscard]] std::span<const std::uint16_t> family_ladder(std::uint16_t chip_id) noexcept;

// The largest step not above `value`; none when every step is above it (the
// caller picks its own fall-back).
[[nodiscard]] std::optional<std::uint16_t> snap_down_on_ladder(std::span<const std::uint16_t> ladder,
                                                               std::uint16_t value) noexcept;

// Whether a chip asked for `asked_mhz` runs at `acknowledged_mhz` a whole step
// of `ladder` or more below it: a frequency ceiling (the wall-power cap's, a
// thermal one) holds it there. PLL rounding never moves a frequency that far.
[[nodiscard]] bool held_below(std::span<const std::uint16_t> ladder, std::uint16_t asked_mhz,
                              std::uint16_t acknowledged_mhz) noexcept;

// The highest frequency the engine may choose on `ladder` under
// `max_freq_mhz`: the largest step not above it, or the lowest step when every
// step is above it (the search range bottoms out there too).
[[nodiscard]] std::uint16_t frequency_cap(std::span<const std::uint16_t> ladder, std::uint16_t max_freq_mhz) noexcept;
// `freq_mhz` held at or below frequency_cap().
[[nodiscard]] std::uint16_t cap_frequency(std::span<const std::uint16_t> ladder, std::uint16_t max_freq_mhz,
                                          std::uint16_t freq_mhz) noexcept;

struct PvtPoint {
    std::uint16_t freq_mhz = 0;
    std::uint16_t voltage_mv = 0;
    friend bool operator==(const PvtPoint&, const PvtPoint&) = default;
};

// One SKU class's envelope: its points, highest frequency first, and the
// rectangle they span.
struct PvtEnvelope {
    std::span<const PvtPoint> points;
    std::uint16_t max_freq_mhz = 0;
    std::uint16_t min_freq_mhz = 0;
    std::uint16_t min_voltage_mv = 0;
    std::uint16_t max_voltage_mv = 0;
};

// SKU classes 0..=14 have an envelope; 15 (an unknown SKU) and above do not.
[[nodiscard]] std::optional<PvtEnvelope> pvt_envelope(std::uint8_t sku_class) noexcept;

// Profile frequency scale for a fan PWM percentage (above 100 counts as 100):
// 1.0 at 0 (fans not steered), 0.65 up to 10 %, then piecewise linear through
// (30, 0.70) and (64, 0.85) to (100, 1.0).
[[nodiscard]] double fan_factor(std::uint8_t pwm_pct) noexcept;

// A factor this high or more means no fan clamp.
inline constexpr double FAN_CLAMP_THRESHOLD = 0.99;

}  // namespace brovand_autotuner::tuner
