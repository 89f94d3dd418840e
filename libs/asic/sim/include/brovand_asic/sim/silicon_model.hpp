#pragma once
// A seeded model of a unit's silicon for tuning tests: every chip has its own
// stable frequency limit f*(V, T), an error fraction that rises logistically
// past it, a nonce rate, a power draw; every chain a board temperature that
// follows its power and the fans with a first-order lag. Weak chips sit
// 15-25 % lower; dead chips return nothing.
//
// The same seed gives the same unit. sample() draws a window's counts
// (statistical mode): results arrive at the chip's nonce rate, each one an
// error with the chip's error fraction.

#include <cstdint>
#include <random>
#include <vector>

namespace brovand_asic::sim {

struct SiliconModelConfig {
    std::uint16_t chip_id = 0x1387;
    std::uint8_t chains = 3;
    std::uint8_t chips_per_chain = 63;
    std::uint64_t seed = 1;

    // f*(V, T) = f0 * (V / V0)^alpha - beta * (T - T0).
    double f0_mhz = 700.0;
    double v0_mv = 8800.0;
    double alpha = 1.5;
    double beta_mhz_per_c = 1.0;
    double t0_c = 60.0;
    // Chip-to-chip spread of f0 (relative standard deviation).
    double f0_spread = 0.04;
    // Share of weak chips; a weak chip's f0 is 15-25 % lower.
    double weak_share = 0.05;
    // (chain index, chip index) of dead chips.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> dead_chips;

    // Width of the logistic error curve, MHz: 2 % at f*, 50 % about
    // 3.9 widths above.
    double error_width_mhz = 8.0;
    // Per-chip relative spread of the power draw.
    double power_skew_spread = 0.03;
    // Cores behind the nonce rate, the chips' ticket difficulty, watts per
    // chip per (MHz x V^2), watts per chain and per machine.
    double hash_cores = 114.0;
    // GH/s of one chip per MHz (the family's catalogue figure); 0: the
    // cores alone, hash_cores / 1000.
    double ghs_per_mhz = 0.0;
    std::uint32_t difficulty = 256;
    double power_coeff = 1.16e-4;
    double chain_overhead_w = 50.0;
    double base_overhead_w = 20.0;
    // Wall power = board power x this (PSU loss).
    double wall_factor = 1.0;

    // Board temperature target T_amb + R(fan) * P with
    // R(fan) = r_full_fan + (r_no_fan - r_full_fan) * (1 - pwm / 100), °C/W.
    double ambient_c = 25.0;
    double r_full_fan_c_per_w = 0.04;
    double r_no_fan_c_per_w = 0.12;
    double thermal_tau_s = 120.0;
    double initial_temp_c = 40.0;
    double initial_voltage_mv = 8800.0;
    std::uint8_t fan_pwm_pct = 100;

    // 3 x 63 BM1387 at 8800 mV.
    [[nodiscard]] static SiliconModelConfig s9(std::uint64_t seed);
    // 3 x 126 BM1362 at 13700 mV.
    [[nodiscard]] static SiliconModelConfig s19jpro(std::uint64_t seed);
    // 3 x 114 BM1398 at 13200 mV.
    [[nodiscard]] static SiliconModelConfig s19pro(std::uint64_t seed);
};

// A window's counts for one chip.
struct WindowCounts {
    std::uint64_t nonces = 0;
    std::uint64_t errors = 0;
};

class SiliconModel {
public:
    explicit SiliconModel(SiliconModelConfig config);

    [[nodiscard]] const SiliconModelConfig& config() const noexcept { return m_config; }
    [[nodiscard]] std::uint8_t chain_count() const noexcept { return m_config.chains; }
    [[nodiscard]] std::uint8_t chip_count() const noexcept { return m_config.chips_per_chain; }

    [[nodiscard]] bool is_weak(std::size_t chain, std::size_t chip) const;
    [[nodiscard]] bool is_dead(std::size_t chain, std::size_t chip) const;

    // f* at the chain's present voltage and temperature (0 for a dead chip).
    [[nodiscard]] double stable_limit_mhz(std::size_t chain, std::size_t chip) const;
    // The chip's error fraction at `freq_mhz` now (1 for a dead chip).
    [[nodiscard]] double error_fraction(std::size_t chain, std::size_t chip, double freq_mhz) const;
    // The frequency at which the error fraction reaches `fraction` now.
    [[nodiscard]] double frequency_at_error(std::size_t chain, std::size_t chip, double fraction) const;
    // Results per second at `freq_mhz` (0 for a dead chip); `difficulty` 0
    // uses the chips' own.
    [[nodiscard]] double nonce_rate(std::size_t chain, std::size_t chip, double freq_mhz,
                                    std::uint32_t difficulty = 0) const;
    // GH/s a chip hashes at `freq_mhz` (0 for a dead chip).
    [[nodiscard]] double hashrate_ghs(std::size_t chain, std::size_t chip, double freq_mhz) const;

    // Watts of one chip, of a chain with its per-chip frequencies, of the
    // machine at the wall (every chain's frequencies, by chain index).
    [[nodiscard]] double chip_power_w(std::size_t chain, std::size_t chip, double freq_mhz) const;
    [[nodiscard]] double chain_power_w(std::size_t chain, const std::vector<std::uint16_t>& freqs) const;
    [[nodiscard]] double wall_power_w(const std::vector<std::vector<std::uint16_t>>& freqs) const;

    [[nodiscard]] double voltage_mv(std::size_t chain) const { return m_voltage_mv.at(chain); }
    void set_voltage_mv(std::size_t chain, double mv) { m_voltage_mv.at(chain) = mv; }
    [[nodiscard]] double board_temp_c(std::size_t chain) const { return m_temp_c.at(chain); }
    void set_board_temp_c(std::size_t chain, double temp_c) { m_temp_c.at(chain) = temp_c; }
    void set_fan_pwm(std::uint8_t pct) noexcept { m_config.fan_pwm_pct = pct; }
    void set_ambient_c(double temp_c) noexcept { m_config.ambient_c = temp_c; }
    // A degraded board: at least `error_floor` of every result of the
    // chain's chips is an error, whatever the frequency (damaged cores).
    void degrade_chain(std::size_t chain, double error_floor);

    // Moves every chain's board temperature `dt_s` seconds towards
    // T_amb + R(fan) * P, P from the chain's frequencies.
    void advance_thermal(double dt_s, const std::vector<std::vector<std::uint16_t>>& freqs);

    // Draws one window of `window_s` seconds for a chip at `freq_mhz`.
    [[nodiscard]] WindowCounts sample(std::size_t chain, std::size_t chip, double freq_mhz, double window_s,
                                      std::uint32_t difficulty = 0);

private:
    struct Chip {
        double f0_mhz = 0.0;
        double power_skew = 1.0;
        double error_floor = 0.0;
        bool weak = false;
        bool dead = false;
    };
    [[nodiscard]] const Chip& chip_at(std::size_t chain, std::size_t chip) const;
    [[nodiscard]] double thermal_resistance() const noexcept;

    SiliconModelConfig m_config;
    std::vector<std::vector<Chip>> m_chips;
    std::vector<double> m_voltage_mv;
    std::vector<double> m_temp_c;
    std::mt19937_64 m_rng;
};

}  // namespace brovand_asic::sim
