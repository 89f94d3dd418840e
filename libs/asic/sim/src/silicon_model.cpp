/*
 * Models the chips of a miner's chains: how fast each runs before errors set in, what it draws,
 * how its chain warms and how many nonces a time window yields. The constructor draws each chip's
 * character from the seed. Voltage and temperature are kept per chain and move the stable limit,
 * from which the error curve follows; frequencies are not stored but passed in by the caller.
 * Power feeds advance_thermal, whose temperatures shift the limit in turn. sample draws from the
 * same generator as the constructor, so results depend on the order of calls.
 */
#include <brovand_asic/sim/silicon_model.hpp>

#include <brovand_asic/drivers/chip_spec.hpp>

#include <algorithm>
#include <cmath>

namespace brovand_asic::sim {
namespace {

// Hashes per unit of difficulty: 2^32, as the dispatcher counts them.
constexpr double HASHES_PER_DIFFICULTY = 4294967296.0;
// ln(0.98 / 0.02): how many widths f* sits below the curve's midpoint.
const double LN_49 = std::log(49.0);

// A chip id the catalogue does not hold keeps the config's default geometry and power figures;
// only the id and the seed are set.
SiliconModelConfig from_catalogue(std::uint16_t chip_id, std::uint64_t seed) {
    SiliconModelConfig c;
    c.chip_id = chip_id;
    c.seed = seed;
    if (const auto* spec = drivers::chip_spec_for(chip_id)) {
        c.chains = spec->chain_count;
        c.chips_per_chain = spec->chips_per_chain;
        c.hash_cores = spec->hash_cores;
        c.ghs_per_mhz = spec->ghs_per_mhz;
        c.difficulty = spec->ticket_difficulty;
        c.power_coeff = spec->power_coeff;
        c.chain_overhead_w = spec->chain_overhead_w;
        c.base_overhead_w = spec->base_overhead_w;
    }
    return c;
}

}  // namespace

SiliconModelConfig SiliconModelConfig::s9(std::uint64_t seed) {
    auto c = from_catalogue(0x1387, seed);
    // The start voltage equals v0_mv, so the voltage ratio begins at 1 and f0_mhz applies
    // unscaled.
    c.f0_mhz = 700.0;
    c.v0_mv = 8800.0;
    c.initial_voltage_mv = 8800.0;
    return c;
}

SiliconModelConfig SiliconModelConfig::s19jpro(std::uint64_t seed) {
    auto c = from_catalogue(0x1362, seed);
    c.f0_mhz = 560.0;
    c.v0_mv = 13700.0;
    c.initial_voltage_mv = 13700.0;
    c.error_width_mhz = 6.0;
    c.r_full_fan_c_per_w = 0.02;
    c.r_no_fan_c_per_w = 0.06;
    return c;
}

SiliconModelConfig SiliconModelConfig::s19pro(std::uint64_t seed) {
    auto c = from_catalogue(0x1398, seed);
    c.f0_mhz = 640.0;
    c.v0_mv = 13200.0;
    c.initial_voltage_mv = 13200.0;
    c.error_width_mhz = 6.0;
    c.r_full_fan_c_per_w = 0.02;
    c.r_no_fan_c_per_w = 0.06;
    return c;
}

SiliconModel::SiliconModel(SiliconModelConfig config)
    : m_config(std::move(config)),
      m_voltage_mv(m_config.chains, m_config.initial_voltage_mv),
      m_temp_c(m_config.chains, m_config.initial_temp_c),
      m_rng(m_config.seed) {
    // The order of draws is part of what a seed means: adding, dropping or swapping one changes
    // the chips drawn after it.
    std::normal_distribution<double> spread(1.0, m_config.f0_spread);
    std::normal_distribution<double> skew(1.0, m_config.power_skew_spread);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_real_distribution<double> weak_cut(0.15, 0.25);
    m_chips.assign(m_config.chains, std::vector<Chip>(m_config.chips_per_chain));
    for (auto& chain : m_chips) {
        for (auto& chip : chain) {
            // The floor of 0.5 keeps a far tail of the normal draw from giving a chip a tiny or
            // negative limit.
            chip.f0_mhz = m_config.f0_mhz * std::max(0.5, spread(m_rng));
            chip.power_skew = std::max(0.5, skew(m_rng));
            if (unit(m_rng) < m_config.weak_share) {
                chip.weak = true;
                // The cut is drawn for weak chips only and takes 15 to 25 % off the limit.
                chip.f0_mhz *= 1.0 - weak_cut(m_rng);
            }
        }
    }
    // Marked after the drawing, so a list of dead chips leaves the other chips of the seed
    // unchanged. Positions outside the geometry are ignored.
    for (const auto& [chain, chip] : m_config.dead_chips) {
        if (chain < m_chips.size() && chip < m_chips[chain].size()) m_chips[chain][chip].dead = true;
    }
}

const SiliconModel::Chip& SiliconModel::chip_at(std::size_t chain, std::size_t chip) const {
    return m_chips.at(chain).at(chip);
}

void SiliconModel::degrade_chain(std::size_t chain, double error_floor) {
    // Sets the floor rather than adding to it, so a later call with 0 restores the chain.
    for (Chip& chip : m_chips.at(chain)) chip.error_floor = std::clamp(error_floor, 0.0, 1.0);
}

bool SiliconModel::is_weak(std::size_t chain, std::size_t chip) const { return chip_at(chain, chip).weak; }
bool SiliconModel::is_dead(std::size_t chain, std::size_t chip) const { return chip_at(chain, chip).dead; }

// The highest frequency at which the logistic curve still gives 2 % errors. It scales with the
// voltage ratio to the power alpha and loses beta_mhz_per_c for each degree above t0_c, gaining
// the same below it.
double SiliconModel::stable_limit_mhz(std::size_t chain, std::size_t chip) const {
    const auto& c = chip_at(chain, chip);
    if (c.dead) return 0.0;
    const double v = m_voltage_mv.at(chain) / m_config.v0_mv;
    // A negative voltage is cut to 0, as pow of a negative base with a fractional exponent is NaN.
    const double f = c.f0_mhz * std::pow(std::max(v, 0.0), m_config.alpha) -
                     m_config.beta_mhz_per_c * (m_temp_c.at(chain) - m_config.t0_c);
    return std::max(f, 0.0);
}

double SiliconModel::error_fraction(std::size_t chain, std::size_t chip, double freq_mhz) const {
    const Chip& c = chip_at(chain, chip);
    if (c.dead) return 1.0;
    const double midpoint = stable_limit_mhz(chain, chip) + m_config.error_width_mhz * LN_49;
    // At the stable limit the exponent is ln 49, so the result is 1 / (1 + 49) = 0.02.
    const double logistic = 1.0 / (1.0 + std::exp(-(freq_mhz - midpoint) / m_config.error_width_mhz));
    // Curve and floor combine as independent causes of error: 0.02 with a floor of 0.1 gives 1 -
    // 0.98 * 0.9 = 0.118.
    return 1.0 - (1.0 - logistic) * (1.0 - c.error_floor);
}

// Inverts the logistic part alone, without the chip's error floor. A fraction of 0.02 gives back
// the stable limit, as ln(0.02 / 0.98) is -ln 49.
double SiliconModel::frequency_at_error(std::size_t chain, std::size_t chip, double fraction) const {
    const double midpoint = stable_limit_mhz(chain, chip) + m_config.error_width_mhz * LN_49;
    // Keeps the logarithm finite for fractions of 0 and 1.
    const double p = std::clamp(fraction, 1e-9, 1.0 - 1e-9);
    return midpoint + m_config.error_width_mhz * std::log(p / (1.0 - p));
}

double SiliconModel::nonce_rate(std::size_t chain, std::size_t chip, double freq_mhz, std::uint32_t difficulty) const {
    if (chip_at(chain, chip).dead || freq_mhz <= 0.0) return 0.0;
    const double d = difficulty != 0 ? difficulty : m_config.difficulty;
    // For example, 100 GH/s at difficulty 256 gives 1e11 / (256 * 2^32), about 0.091 nonces per
    // second.
    return hashrate_ghs(chain, chip, freq_mhz) * 1e9 / (d * HASHES_PER_DIFFICULTY);
}

double SiliconModel::hashrate_ghs(std::size_t chain, std::size_t chip, double freq_mhz) const {
    if (chip_at(chain, chip).dead || freq_mhz <= 0.0) return 0.0;
    // Without a catalogue rate, each core counts as one hash per clock: 114 cores at 700 MHz make
    // 79.8 GH/s.
    const double per_mhz = m_config.ghs_per_mhz > 0.0 ? m_config.ghs_per_mhz : m_config.hash_cores / 1000.0;
    return freq_mhz * per_mhz;
}

// Grows with the square of the voltage and linearly with frequency. There is no exception for a
// dead chip, which therefore still heats its chain.
double SiliconModel::chip_power_w(std::size_t chain, std::size_t chip, double freq_mhz) const {
    const double v = m_voltage_mv.at(chain) / 1000.0;
    return m_config.power_coeff * chip_at(chain, chip).power_skew * v * v * freq_mhz;
}

double SiliconModel::chain_power_w(std::size_t chain, const std::vector<std::uint16_t>& freqs) const {
    double watts = m_config.chain_overhead_w;
    // Surplus frequencies are ignored, and chips without one add nothing.
    const std::size_t n = std::min<std::size_t>(freqs.size(), m_config.chips_per_chain);
    for (std::size_t i = 0; i < n; ++i) watts += chip_power_w(chain, i, freqs[i]);
    return watts;
}

double SiliconModel::wall_power_w(const std::vector<std::vector<std::uint16_t>>& freqs) const {
    double watts = m_config.base_overhead_w;
    // A chain without a frequency list adds nothing, not even its overhead.
    const std::size_t n = std::min<std::size_t>(freqs.size(), m_config.chains);
    for (std::size_t c = 0; c < n; ++c) watts += chain_power_w(c, freqs[c]);
    return watts * m_config.wall_factor;
}

double SiliconModel::thermal_resistance() const noexcept {
    // Settings above 100 count as full fan. At 50 %, limits of 0.02 and 0.06 give 0.04 °C/W.
    const double share = std::min<double>(m_config.fan_pwm_pct, 100.0) / 100.0;
    return m_config.r_full_fan_c_per_w + (m_config.r_no_fan_c_per_w - m_config.r_full_fan_c_per_w) * (1.0 - share);
}

void SiliconModel::advance_thermal(double dt_s, const std::vector<std::vector<std::uint16_t>>& freqs) {
    if (dt_s <= 0.0) return;
    // The exact step of a first-order lag: at constant power two short steps end where one long
    // step does, and no step overshoots the target. A step as long as thermal_tau_s covers about
    // 63 % of the distance; a time constant of 0 jumps straight there.
    const double k = m_config.thermal_tau_s > 0.0 ? 1.0 - std::exp(-dt_s / m_config.thermal_tau_s) : 1.0;
    for (std::size_t c = 0; c < m_temp_c.size(); ++c) {
        const double power = c < freqs.size() ? chain_power_w(c, freqs[c]) : 0.0;
        const double target = m_config.ambient_c + thermal_resistance() * power;
        m_temp_c[c] += (target - m_temp_c[c]) * k;
    }
}

WindowCounts SiliconModel::sample(std::size_t chain, std::size_t chip, double freq_mhz, double window_s,
                                  std::uint32_t difficulty) {
    const double mean = nonce_rate(chain, chip, freq_mhz, difficulty) * std::max(window_s, 0.0);
    // The Poisson distribution needs a positive mean. Returning here also leaves the generator
    // untouched.
    if (mean <= 0.0) return {};
    std::poisson_distribution<std::uint64_t> results(mean);
    const std::uint64_t total = results(m_rng);
    // The Poisson count includes the faulty nonces; this splits them off, so the two returned
    // counts add up to the total.
    std::binomial_distribution<std::uint64_t> bad(total, error_fraction(chain, chip, freq_mhz));
    const std::uint64_t errors = total == 0 ? 0 : bad(m_rng);
    return {total - errors, errors};
}

}  // namespace brovand_asic::sim
