/*
 * Finds, for each chip, the highest step of a frequency ladder at which its error share stays
 * under a threshold, by bisecting the ladder with one measured window per step.
 * ChipSearch::initial sets the bounds from the settings, and run_search_round feeds one window to
 * all searches until it returns true. Between rounds the caller has to run the chips at the
 * frequencies collect_chip_frequencies gives, because a round credits the window to each search's
 * current step. A logistic fit of past observations may replace the midpoint to save rounds. At
 * the end grade_chips turns the searches into profiles, and step_down_frequency lowers a frequency
 * along the same ladders.
 */
#include <brovand_autotuner/binary_search.hpp>

#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_autotuner/tuner.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace blog = brovand_common::log;

namespace brovand_autotuner::binary_search {
namespace {

constexpr std::string_view TARGET = "brovand_autotuner::binary_search";

// Nonce rate constant: the ladder windows were sized with 4.294e9, not 2^32.
constexpr double HASHES_PER_DIFFICULTY = 4.294e9;
// Cores and divisor for a family the catalogue lacks.
constexpr double FALLBACK_CORES = 114.0;
// Used when the difficulty is 0 as well as the family unknown, hence the built-in 256.
constexpr double FALLBACK_DIVISOR = 256.0 * HASHES_PER_DIFFICULTY;

// A window aims at this many nonces from the slowest chip.
constexpr double TARGET_NONCES = 10.0;
constexpr double MIN_WINDOW_S = 1.0;
constexpr double MAX_WINDOW_S = 10.0;
// Below this many samples a chip is never judged.
constexpr std::uint64_t MIN_GUARD = 10;
// Fraction of the expected nonces a window must bring, and its lower bound.
constexpr double EXPECTED_SHARE = 0.3;
constexpr double MIN_SAMPLES_FLOOR = 4.0;

// Logistic fit.
constexpr double P_MIN = 0.0001;
// The bounds keep the log-odds finite: an error share of 0 counts as 0.0001, which gives about
// -9.21 instead of minus infinity.
constexpr double P_MAX = 0.9999;
// Observations at or above this error fraction carry no slope.
constexpr double SATURATED_FRACTION = 0.999;
// Two points always lie exactly on a line, so the R² test says something only from the third on.
constexpr std::size_t MIN_FIT_POINTS = 3;
constexpr double DEGENERATE = 1e-10;
constexpr double MIN_R_SQUARED = 0.85;

// Grade margins against the nominal frequency, MHz.
constexpr int GRADE_A_MARGIN = 50;
constexpr int GRADE_B_MARGIN = -25;
constexpr int GRADE_C_MARGIN = -100;

// Every ladder must be in ascending order: the lookups below are binary searches, and the search
// treats a higher index as a higher frequency.
constexpr std::array<std::uint16_t, 20> GRID_1362 = {400, 412, 425, 437, 450, 462, 475, 487, 500, 512,
                                                     525, 531, 537, 545, 550, 556, 562, 575, 587, 597};
constexpr std::array<std::uint16_t, 21> GRID_1397 = {50,  100, 150, 200, 250, 300, 350, 400, 425, 450, 475,
                                                     500, 525, 550, 575, 600, 625, 650, 700, 750, 800};
constexpr std::array<std::uint16_t, 22> GRID_1398 = {50,  100, 150, 200, 250, 300, 350, 400, 425, 450, 475,
                                                     500, 525, 550, 575, 600, 625, 650, 675, 700, 750, 800};
constexpr std::array<std::uint16_t, 14> GRID_1489 = {280, 300, 320, 340, 360, 380, 400,
                                                     425, 450, 470, 490, 510, 530, 550};
constexpr std::array<std::uint16_t, 33> GRID_DEFAULT = {100, 125, 150, 175, 200, 225, 250, 275, 300, 325, 350,
                                                        375, 400, 425, 450, 462, 475, 500, 525, 550, 575, 600,
                                                        625, 650, 700, 725, 750, 775, 800, 825, 850, 875, 900};

template <std::size_t N>
constexpr std::array<std::uint16_t, N> stepped(std::uint16_t first, std::uint16_t step) {
    std::array<std::uint16_t, N> grid{};
    for (std::size_t i = 0; i < N; ++i) grid[i] = static_cast<std::uint16_t>(first + i * step);
    return grid;
}

// The last step is first + (N - 1) * step, so this ladder runs from 350 to 750, the next from 400
// to 600 and the third from 200 to 600.
constexpr auto GRID_1366 = stepped<17>(350, 25);
constexpr auto GRID_1368 = stepped<9>(400, 25);
constexpr auto GRID_1370 = stepped<17>(200, 25);

// floor(6.25 n + 0.5) for n = 9 ..= 100: the BM1373 PLL's 6.25 MHz steps.
constexpr std::array<std::uint16_t, 92> GRID_1373 = [] {
    std::array<std::uint16_t, 92> grid{};
    for (std::size_t i = 0; i < grid.size(); ++i) {
        const std::size_t n = i + 9;
        // Integer arithmetic in hundredths, rounding halves up: n = 9 gives 5675 / 100 = 56, n =
        // 10 gives 6300 / 100 = 63 and n = 100 gives 625.
        grid[i] = static_cast<std::uint16_t>((625 * n + 50) / 100);
    }
    return grid;
}();

// Largest index whose value is <= `value`.
std::optional<std::uint32_t> last_at_or_below(std::span<const std::uint16_t> grid, std::uint32_t value) noexcept {
    // upper_bound finds the first greater step, so the wanted one lies just before it. On
    // GRID_1362, 460 finds 462 at index 5 and yields index 4, 450 MHz. A value under the first
    // step has no answer.
    const auto it = std::upper_bound(grid.begin(), grid.end(), value,
                                     [](std::uint32_t v, std::uint16_t g) { return v < g; });
    if (it == grid.begin()) return std::nullopt;
    return static_cast<std::uint32_t>(it - grid.begin() - 1);
}

// Smallest index whose value is >= `value`.
std::optional<std::uint32_t> first_at_or_above(std::span<const std::uint16_t> grid, std::uint32_t value) noexcept {
    // The counterpart rounds up: 460 on GRID_1362 yields index 5, 462 MHz. A value above the last
    // step has no answer.
    const auto it = std::lower_bound(grid.begin(), grid.end(), value,
                                     [](std::uint16_t g, std::uint32_t v) { return g < v; });
    if (it == grid.end()) return std::nullopt;
    return static_cast<std::uint32_t>(it - grid.begin());
}

std::uint16_t value_at(std::span<const std::uint16_t> ladder, std::uint32_t index) noexcept {
    // An index past the end reads as 0 MHz, which no ladder contains, so grade_chips can take 0 as
    // "no stable step".
    return index < ladder.size() ? ladder[index] : 0;
}

using brovand_common::num::saturating_add;

// Moves `search.current` to the ladder step a logistic fit of its
// observations predicts for the threshold, when the fit is good and the
// prediction lies inside the remaining bounds.
void accelerate(ChipSearch& search, double threshold_logit) {
    // Fits the straight line y = a + b * x by least squares, where x is the frequency and y the
    // log-odds of the error share. Each early return leaves `search.current` on the midpoint the
    // caller has just set.
    if (search.observations.size() < MIN_FIT_POINTS) return;
    double sx = 0.0;
    double sy = 0.0;
    double sxy = 0.0;
    double sxx = 0.0;
    std::size_t m = 0;
    for (const auto& [freq, q] : search.observations) {
        // Saturated points are left out because the clamp would flatten them and spoil the slope.
        // Written as a negation, the test drops a NaN as well.
        if (!(q < SATURATED_FRACTION)) continue;
        const double p = std::clamp(q, P_MIN, P_MAX);
        const double x = freq;
        const double y = std::log(p / (1.0 - p));
        sx += x;
        sy += y;
        sxy += x * y;
        sxx += x * x;
        ++m;
    }
    if (m < MIN_FIT_POINTS) return;
    const double mf = static_cast<double>(m);
    const double d = mf * sxx - sx * sx;
    // The denominator vanishes when all points share one frequency, as after repeated windows at
    // the same step, and then no slope exists.
    if (std::abs(d) < DEGENERATE) return;
    const double b = (mf * sxy - sx * sy) / d;
    // The model holds only if errors grow with frequency; a flat or falling line would put the
    // threshold on the wrong side.
    if (!(b > 0.0)) return;
    const double a = (sy - b * sx) / mf;

    const double mean_y = sy / mf;
    double ss_res = 0.0;
    double ss_tot = 0.0;
    for (const auto& [freq, q] : search.observations) {
        // Must skip the same points as the first pass, or the residuals would be measured against
        // a line fitted to other data.
        if (!(q < SATURATED_FRACTION)) continue;
        const double p = std::clamp(q, P_MIN, P_MAX);
        const double x = freq;
        const double y = std::log(p / (1.0 - p));
        const double fit = a + b * x;
        ss_res += (y - fit) * (y - fit);
        ss_tot += (y - mean_y) * (y - mean_y);
    }
    // Without spread in y there is nothing to explain, so R² becomes 0 and the fit is rejected
    // below.
    const double r_squared = ss_tot > DEGENERATE ? 1.0 - ss_res / ss_tot : 0.0;
    if (!(r_squared >= MIN_R_SQUARED)) return;

    // Where the line crosses zero log-odds, which is an error share of 50%.
    const double cliff = -a / b;
    const auto [lo_it, hi_it] = std::minmax_element(
        search.observations.begin(), search.observations.end(),
        [](const auto& l, const auto& r) { return l.first < r.first; });
    const double fmin = lo_it->first;
    const double fmax = hi_it->first;
    // Allows extrapolation by half the observed span on either side: observations from 400 to 500
    // MHz accept a cliff between 350 and 550.
    const double h = (fmax - fmin) / 2.0;
    if (cliff < fmin - h || cliff > fmax + h) return;

    // Solves a + b * x = threshold_logit for x. With a cliff at 550 MHz, b = 0.1 and a 1%
    // threshold (log-odds -4.595), x is 550 - 45.95, rounded to 504, which falls on the 500 MHz
    // step of GRID_1362.
    const double raw = brovand_common::num::round_f64(cliff + threshold_logit / b);
    const auto predicted = brovand_common::num::saturating_cast<std::uint16_t>(raw);
    if (predicted < value_at(search.ladder, search.low) || predicted > value_at(search.ladder, search.high)) return;
    const auto k = last_at_or_below(search.ladder, predicted);
    if (!k || *k < search.low || *k > search.high) return;

    BROVAND_INFO(TARGET, "Sigmoid acceleration: predicted max stable {} MHz (R²={})", predicted,
                 brovand_common::text::fixed_f64(r_squared, 3), blog::field("chip", search.chip_index),
                 blog::field("predicted_max_mhz", predicted), blog::field("r_squared", r_squared),
                 blog::field("cliff_mhz", cliff));
    // Staying within low and high keeps the bisection shrinking. The bounds themselves are
    // untouched, so the predicted step is still measured before it is accepted or ruled out.
    search.current = *k;
}

}  // namespace

// The spans refer to constants with static lifetime, so settings and searches can hold them
// without owning a copy. An unlisted family gets the default ladder.
std::span<const std::uint16_t> frequency_grid(std::uint16_t chip_family) noexcept {
    switch (chip_family) {
        case 0x1362: return GRID_1362;
        case 0x1366: return GRID_1366;
        case 0x1368: return GRID_1368;
        case 0x1370: return GRID_1370;
        case 0x1372:
        case 0x1373: return GRID_1373;
        case 0x1397: return GRID_1397;
        case 0x1398: return GRID_1398;
        case 0x1489: return GRID_1489;
        default: return GRID_DEFAULT;
    }
}

// Expected nonces per second for one chip, linear in frequency and inverse to difficulty. A
// difficulty of 0 means the family's own ticket difficulty, or 256 for a family without a spec.
double expected_nonce_rate(double freq_mhz, std::uint16_t chip_family, std::uint32_t difficulty) noexcept {
    const auto* spec = brovand_asic::drivers::chip_spec_for(chip_family);
    if (spec == nullptr) {
        const double divisor =
            difficulty == 0 ? FALLBACK_DIVISOR : static_cast<double>(difficulty) * HASHES_PER_DIFFICULTY;
        return freq_mhz * FALLBACK_CORES * 1e6 / divisor;
    }
    const double d = difficulty == 0 ? static_cast<double>(spec->ticket_difficulty) : static_cast<double>(difficulty);
    return freq_mhz * brovand_asic::drivers::hashes_per_clock(*spec) * 1e6 / (d * HASHES_PER_DIFFICULTY);
}

// ---- settings and searches ----------------------------------------------------------

SearchSettings SearchSettings::from_config(const config::AutoTunerConfig& effective, std::uint16_t nominal_mhz,
                                           std::uint16_t chip_family) {
    SearchSettings s;
    s.error_threshold_pct = effective.error_threshold_pct;
    s.safety_margin_pct = effective.safety_margin_pct;
    s.min_freq_mhz = effective.min_freq_mhz;
    s.max_freq_mhz = effective.max_freq_mhz;
    s.grid = frequency_grid(chip_family);
    s.nominal_mhz = nominal_mhz;
    s.chip_family = chip_family;
    return s;
}

std::uint32_t SearchSettings::high_index() const noexcept {
    const std::uint16_t cap_high = std::max<std::uint16_t>(max_freq_mhz, 1);
    // A cap below the whole ladder falls back to step 0, so there is always an index to search
    // from.
    return last_at_or_below(grid, cap_high).value_or(0);
}

std::uint32_t SearchSettings::floor_index() const noexcept {
    const std::uint16_t cap_high = std::max<std::uint16_t>(max_freq_mhz, 1);
    // A minimum above the maximum is pulled down to it.
    const std::uint16_t cap_low = std::min(min_freq_mhz, cap_high);
    const std::uint32_t j = high_index();
    const std::uint32_t k = first_at_or_above(grid, cap_low).value_or(j);
    // A band that lies between two steps would give a floor above the top: for 401 to 411 MHz on
    // GRID_1362 the lookups return 1 and 0. Taking the smaller keeps low <= high, which
    // ChipSearch::initial relies on.
    return std::min(j, k);
}

std::uint16_t SearchSettings::floor_frequency() const noexcept { return value_at(grid, floor_index()); }

// Starts at the midpoint of the allowed band: with all 20 steps of GRID_1362 the bounds are 0 and
// 19 and the first step is index 9, 512 MHz.
ChipSearch ChipSearch::initial(const SearchSettings& settings, std::uint8_t chip_index) {
    ChipSearch search;
    search.ladder = settings.grid;
    search.high = settings.high_index();
    search.low = settings.floor_index();
    search.current = (search.low + search.high) / 2;
    search.chip_index = chip_index;
    return search;
}

std::uint16_t ChipSearch::current_freq() const noexcept { return value_at(ladder, current); }

// ---- rounds -------------------------------------------------------------------------

double recommended_window_s(std::uint16_t nominal_mhz, std::uint16_t chip_family, std::span<const ChipSearch> searches,
                            std::uint32_t difficulty) noexcept {
    // The slowest unfinished chip needs the longest window, so it sets the length for all. Once
    // every search is done, the nominal frequency stands in.
    std::optional<std::uint16_t> slowest;
    for (const ChipSearch& s : searches) {
        if (s.done) continue;
        const std::uint16_t f = s.current_freq();
        if (!slowest || f < *slowest) slowest = f;
    }
    const double rate = expected_nonce_rate(slowest.value_or(nominal_mhz), chip_family, difficulty);
    if (!(rate > 0.0)) return MAX_WINDOW_S;
    // At 2 expected nonces a second the window is 5 s; at 0.5 it would be 20 s and is cut to 10.
    return std::clamp(TARGET_NONCES / rate, MIN_WINDOW_S, MAX_WINDOW_S);
}

bool run_search_round(const SearchSettings& settings, std::span<ChipSearch> searches,
                      const chip_stats::ChipStatsSnapshot& window) {
    // Computed before the loop moves any search, so it reflects the frequencies this window was
    // measured at.
    const double rw = recommended_window_s(settings.nominal_mhz, settings.chip_family, searches, window.difficulty);
    const double p = std::clamp(settings.error_threshold_pct / 100.0, P_MIN, P_MAX);
    const double threshold_logit = std::log(p / (1.0 - p));
    const double t = std::max(window.window_s, 1.0);

    for (ChipSearch& search : searches) {
        // Finished searches are skipped, which freezes their error rate and nonce count at the
        // last values.
        if (search.done || search.chip_index >= window.nonces.size()) continue;
        const std::size_t chip = search.chip_index;
        const std::uint64_t n = window.nonces[chip];
        const std::uint64_t e = chip_stats::window_error_count(window, chip);
        const std::uint64_t c = chip_stats::communication_issues(window, chip);
        const std::uint64_t s = saturating_add(n, e);
        const std::uint16_t freq = search.current_freq();
        search.nonces_counted = saturating_add(search.nonces_counted, n);

        // Silence is no evidence of instability, so the search neither moves nor records an
        // observation and waits at the same step for the next window.
        if (s == 0) {
            if (window.window_s >= rw) {
                BROVAND_WARN(TARGET,
                             "AUTOTUNE_DIAG: chip {} got 0 nonces in {}s window at {} MHz — treating as insufficient "
                             "data (not marking dead)",
                             search.chip_index, brovand_common::text::fixed_f64(window.window_s, 1), freq,
                             blog::field("chip", search.chip_index), blog::field("freq_mhz", freq),
                             blog::field("window_s", window.window_s), blog::field("recommended_window_s", rw));
            }
            continue;
        }

        const double fraction = static_cast<double>(e) / static_cast<double>(s);
        // Stored before the sample checks, so the reported rate can come from a window that was
        // too thin to judge the step.
        search.error_rate = fraction * 100.0;
        if (s < MIN_GUARD) {
            BROVAND_INFO(TARGET,
                         "AUTOTUNE_DIAG: chip {} has only {} samples (need {}) at {} MHz — insufficient data, "
                         "keeping current frequency",
                         search.chip_index, s, MIN_GUARD, freq, blog::field("chip", search.chip_index),
                         blog::field("freq_mhz", freq), blog::field("nonces", n), blog::field("errors", e),
                         blog::field("total", s), blog::field("min_guard", MIN_GUARD));
            continue;
        }

        const double expected = t * expected_nonce_rate(freq, settings.chip_family, window.difficulty);
        // At 40 expected nonces 12 samples are needed. At 20 the share asks for 6, but the fixed
        // guard above has already demanded 10.
        const auto min_samples =
            brovand_common::num::saturating_cast<std::uint64_t>(std::max(expected * EXPECTED_SHARE, MIN_SAMPLES_FLOOR));
        if (s < min_samples) {
            BROVAND_DEBUG(TARGET, "Too few samples ({}/{}) to make stable/unstable decision — waiting for next window",
                          s, min_samples, blog::field("chip", search.chip_index), blog::field("freq_mhz", freq),
                          blog::field("samples", s), blog::field("min_samples", min_samples));
            continue;
        }

        search.observations.emplace_back(freq, fraction);
        // The comparison is strict: an error rate equal to the threshold counts as unstable.
        const bool stable = search.error_rate < settings.error_threshold_pct;
        BROVAND_INFO(TARGET,
                     "AUTOTUNE_DIAG: binary search step — chip {} at {} MHz: {} nonces, {} stability errors, {} comm "
                     "issues, {}% err, stable={}",
                     search.chip_index, freq, n, e, c, brovand_common::text::fixed_f64(search.error_rate, 2), stable,
                     blog::field("chip", search.chip_index), blog::field("freq_mhz", freq), blog::field("nonces", n),
                     blog::field("errors", e), blog::field("communication_issues", c),
                     blog::field("error_rate", search.error_rate), blog::field("stable", stable),
                     blog::field("observations", search.observations.size()));

        if (stable) {
            // Since low moves past each stable step, later stable steps are higher and overwriting
            // keeps the best. From bounds 0 and 19, a stable 9 leads to 14; if 14 is unstable,
            // high becomes 13 and the midpoint is 11.
            search.best_index = search.current;
            if (search.current >= search.high) {
                search.done = true;
            } else {
                search.low = search.current + 1;
            }
        } else if (search.current == 0 || search.current <= search.low) {
            search.done = true;
        } else {
            // Here current is above low, so the unsigned subtraction cannot wrap and high does not
            // fall below low.
            search.high = search.current - 1;
        }
        if (search.low > search.high) search.done = true;
        if (search.done) continue;
        search.current = (search.low + search.high) / 2;
        // Must follow the midpoint assignment, which stands whenever the fit is rejected.
        accelerate(search, threshold_logit);
    }
    return std::all_of(searches.begin(), searches.end(), [](const ChipSearch& s) { return s.done; });
}

std::vector<std::pair<std::uint8_t, std::uint16_t>> collect_chip_frequencies(const SearchSettings& settings,
                                                                             std::span<const ChipSearch> searches) {
    std::vector<std::pair<std::uint8_t, std::uint16_t>> out;
    out.reserve(searches.size());
    for (const ChipSearch& s : searches) {
        std::uint16_t freq = 0;
        // An unfinished search gives the step to measure next, a finished one its best stable
        // step, and one that found none the floor frequency. The output has one entry per search
        // in the same order.
        if (!s.done) {
            freq = s.current_freq();
        } else if (s.best_index) {
            freq = value_at(settings.grid, *s.best_index);
        } else {
            freq = settings.floor_frequency();
        }
        out.emplace_back(s.chip_index, freq);
    }
    return out;
}

std::vector<profile::ChipProfile> grade_chips(const SearchSettings& settings, std::span<const ChipSearch> searches) {
    // The clamp keeps a margin above 100% or below zero from producing a negative or raised
    // frequency.
    const double derate = std::clamp(1.0 - settings.safety_margin_pct / 100.0, 0.0, 1.0);
    std::vector<profile::ChipProfile> out;
    out.reserve(searches.size());
    for (const ChipSearch& s : searches) {
        profile::ChipProfile chip;
        chip.chip_index = s.chip_index;
        chip.nonces_counted = s.nonces_counted;
        chip.error_rate = s.error_rate;
        const std::uint16_t best = s.best_index ? value_at(s.ladder, *s.best_index) : 0;
        if (best != 0) {
            const int margin = static_cast<int>(best) - static_cast<int>(settings.nominal_mhz);
            // Measured on the stable maximum before derating. With a nominal 500 MHz, 550 is an A,
            // 475 still a B, 400 still a C and less a D.
            chip.grade = margin >= GRADE_A_MARGIN   ? profile::ChipGrade::A
                         : margin >= GRADE_B_MARGIN ? profile::ChipGrade::B
                         : margin >= GRADE_C_MARGIN ? profile::ChipGrade::C
                                                    : profile::ChipGrade::D;
            // Rounded down to a ladder step so that the margin is never eaten up: 500 MHz less 3%
            // is 485, which becomes 475 on GRID_1362. A target below the ladder takes the floor
            // frequency instead.
            const auto target = brovand_common::num::saturating_cast<std::uint16_t>(derate * best);
            const auto at = last_at_or_below(settings.grid, target);
            chip.operating_mhz = at ? settings.grid[*at] : settings.floor_frequency();
            chip.max_stable_mhz = best;
        } else {
            chip.grade = profile::ChipGrade::D;
            chip.max_stable_mhz = 0;
            // A chip without a stable step still gets a frequency to run at, while the 0 in
            // max_stable_mhz records that none was found.
            chip.operating_mhz = settings.floor_frequency();
        }
        out.push_back(std::move(chip));
    }
    return out;
}

std::uint16_t step_down_frequency(const config::AutoTunerConfig& effective, std::uint16_t current_mhz,
                                  std::uint16_t chip_family) noexcept {
    // Comparing first avoids a wrap: a step as large as the current frequency gives 0, which the
    // minimum then raises. From 500 MHz with a step of 30 the target is 470, and GRID_1362 yields
    // 462.
    const std::uint16_t lowered =
        current_mhz > effective.backoff_step_mhz ? static_cast<std::uint16_t>(current_mhz - effective.backoff_step_mhz)
                                                 : std::uint16_t{0};
    const std::uint16_t target = std::max(lowered, effective.min_freq_mhz);
    const auto grid = frequency_grid(chip_family);
    const auto at = last_at_or_below(grid, target);
    // A ladder whose step below the target is under the floor (BM1398's 200
    // under a 245 MHz band) stops at the floor: a back-off never takes a chip
    // below the frequency its settings allow.
    return at && grid[*at] >= effective.min_freq_mhz ? grid[*at] : effective.min_freq_mhz;
}

std::uint16_t step_down_frequency(const tuner::AutoTuner& tuner, std::uint16_t current_mhz,
                                  std::uint16_t chip_family) noexcept {
    return step_down_frequency(tuner.settings, current_mhz, chip_family);
}

}  // namespace brovand_autotuner::binary_search
