/*
 * Tests the search for each chip's highest stable frequency, from the ladder of steps to the final
 * grade. settings_for turns a range into SearchSettings, ChipSearch::initial places low, high and
 * current as indexes into the ladder, run_search_round feeds one statistics window to the
 * unfinished searches, and grade_chips turns the searches into results. Several tests set current,
 * low, high or done by hand to reach a state without playing the rounds before it. The usual setup
 * is BM1362 over 200 to 750 MHz: indexes 0 to 19, starting at 9, which is 512 MHz.
 */
#include <brovand_autotuner/binary_search.hpp>
#include <brovand_autotuner/tuner.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>

namespace brovand_autotuner::binary_search {
namespace {

using brovand_common::sim::CaptureSubscriber;
using chip_stats::ChipStatsSnapshot;
using profile::ChipGrade;

// std::span has no equality operator, so the ladder is copied into a vector that EXPECT_EQ can
// compare and print.
std::vector<std::uint16_t> as_vector(std::span<const std::uint16_t> grid) { return {grid.begin(), grid.end()}; }

// Includes last when the steps land on it. The step must be above zero, or the loop never ends.
std::vector<std::uint16_t> stepped(std::uint16_t first, std::uint16_t last, std::uint16_t step) {
    std::vector<std::uint16_t> out;
    // Counting in unsigned keeps f from wrapping at 65535 as a 16-bit counter could.
    for (unsigned f = first; f <= last; f += step) out.push_back(static_cast<std::uint16_t>(f));
    return out;
}

// Everything but the range keeps the defaults of AutoTunerConfig. The nominal frequency does not
// move the ladder; it is what grades are measured against.
SearchSettings settings_for(std::uint16_t family, std::uint16_t min_mhz, std::uint16_t max_mhz,
                            std::uint16_t nominal = 500) {
    config::AutoTunerConfig config;
    config.min_freq_mhz = min_mhz;
    config.max_freq_mhz = max_mhz;
    return SearchSettings::from_config(config, nominal, family);
}

// One chip's window: `nonces` valid, `errors` plain errors.
ChipStatsSnapshot window_of(std::uint64_t nonces, std::uint64_t errors, double window_s = 10.0,
                            std::uint32_t difficulty = 256) {
    ChipStatsSnapshot w;
    w.window_s = window_s;
    // One entry in each list, so the window covers chip index 0 and no other.
    w.nonces = {nonces};
    w.errors = {errors};
    w.difficulty = difficulty;
    return w;
}

TEST(BinarySearchGrid, LaddersPerFamily) {
    const std::vector<std::uint16_t> bm1362 = {400, 412, 425, 437, 450, 462, 475, 487, 500, 512,
                                               525, 531, 537, 545, 550, 556, 562, 575, 587, 597};
    const std::vector<std::uint16_t> bm1397 = {50,  100, 150, 200, 250, 300, 350, 400, 425, 450, 475,
                                               500, 525, 550, 575, 600, 625, 650, 700, 750, 800};
    // Differs from the BM1397 ladder by one step, 675 MHz.
    const std::vector<std::uint16_t> bm1398 = {50,  100, 150, 200, 250, 300, 350, 400, 425, 450, 475,
                                               500, 525, 550, 575, 600, 625, 650, 675, 700, 750, 800};
    const std::vector<std::uint16_t> bm1489 = {280, 300, 320, 340, 360, 380, 400,
                                               425, 450, 470, 490, 510, 530, 550};
    // Used for families without a ladder of their own. Its steps are uneven: 462 sits between 450
    // and 475, and 675 is absent, so an index cannot be turned into a frequency by arithmetic.
    const std::vector<std::uint16_t> fallback = {100, 125, 150, 175, 200, 225, 250, 275, 300, 325, 350,
                                                 375, 400, 425, 450, 462, 475, 500, 525, 550, 575, 600,
                                                 625, 650, 700, 725, 750, 775, 800, 825, 850, 875, 900};
    struct Case {
        std::uint16_t family;
        std::vector<std::uint16_t> grid;
    };
    const Case cases[] = {
        {0x1362, bm1362},
        {0x1366, stepped(350, 750, 25)},
        {0x1368, stepped(400, 600, 25)},
        {0x1370, stepped(200, 600, 25)},
        {0x1397, bm1397},
        {0x1398, bm1398},
        {0x1489, bm1489},
        {0x1387, fallback},
        {0x1396, fallback},
        {0x0000, fallback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        EXPECT_EQ(as_vector(frequency_grid(c.family)), c.grid);
    }
    // Checks the stepped helper as well as the ladder: (750 - 350) / 25 + 1 = 17 steps, both ends
    // included.
    EXPECT_EQ(frequency_grid(0x1366).size(), 17U);
    EXPECT_EQ(frequency_grid(0x1368).size(), 9U);
    EXPECT_EQ(frequency_grid(0x1370).size(), 17U);

    const auto bm1373 = as_vector(frequency_grid(0x1373));
    // Must hold before the first eight and last three steps are taken through iterators below.
    ASSERT_EQ(bm1373.size(), 92U);
    EXPECT_EQ(std::vector<std::uint16_t>(bm1373.begin(), bm1373.begin() + 8),
              (std::vector<std::uint16_t>{56, 63, 69, 75, 81, 88, 94, 100}));
    EXPECT_EQ(std::vector<std::uint16_t>(bm1373.end() - 3, bm1373.end()),
              (std::vector<std::uint16_t>{613, 619, 625}));
    for (std::size_t i = 0; i < bm1373.size(); ++i) {
        // Multiples of 6.25 MHz from the 9th to the 100th, rounded half up: 9 * 6.25 = 56.25 gives
        // 56, 10 * 6.25 = 62.5 gives 63, and 100 * 6.25 = 625 ends the ladder.
        EXPECT_EQ(bm1373[i], static_cast<std::uint16_t>(std::floor(6.25 * static_cast<double>(i + 9) + 0.5)));
    }
    EXPECT_EQ(as_vector(frequency_grid(0x1372)), bm1373);
}

// high is the last step not above the maximum, low the first step not below the minimum but never
// past high, and current their midpoint rounded down. With no step in the range, the search
// collapses onto one index.
TEST(BinarySearchBounds, InitialStateFollowsTheConfiguredRange) {
    struct Case {
        const char* name;
        std::uint16_t family;
        std::uint16_t min_mhz;
        std::uint16_t max_mhz;
        std::uint32_t high;
        std::uint32_t low;
        std::uint32_t current;
        std::uint16_t floor_mhz;
    };
    // In the narrow case, 450 MHz is index 14 and 500 MHz, the last step within 520, is index 17,
    // so current is (14 + 17) / 2 = 15, or 462 MHz. With the minimum above the maximum, 400 MHz at
    // index 7 caps low too.
    const Case cases[] = {
        {"bm1362 default range", 0x1362, 200, 750, 19, 0, 9, 400},
        {"narrow range on the default ladder", 0x1387, 450, 520, 17, 14, 15, 450},
        {"max 0 acts as 1", 0x1387, 200, 0, 0, 0, 0, 100},
        {"minimum above every step", 0x1368, 700, 900, 8, 8, 8, 600},
        {"minimum above the maximum", 0x1397, 600, 400, 7, 7, 7, 400},
        {"range below the ladder", 0x1489, 100, 250, 0, 0, 0, 280},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SearchSettings s = settings_for(c.family, c.min_mhz, c.max_mhz);
        const ChipSearch search = ChipSearch::initial(s, 3);
        EXPECT_EQ(search.high, c.high);
        EXPECT_EQ(search.low, c.low);
        EXPECT_EQ(search.current, c.current);
        EXPECT_EQ(search.chip_index, 3);
        EXPECT_FALSE(search.done);
        EXPECT_EQ(search.best_index, std::nullopt);
        EXPECT_EQ(search.current_freq(), s.grid[c.current]);
        // The floor is a ladder step, not the configured minimum: a BM1362 minimum of 200 MHz
        // gives 400.
        EXPECT_EQ(s.floor_frequency(), c.floor_mhz);
    }
    EXPECT_EQ(ChipSearch::initial(settings_for(0x1387, 450, 520), 0).current_freq(), 462);
    // Default settings carry no ladder; both lookups must then answer 0 instead of indexing into
    // nothing.
    SearchSettings empty;
    EXPECT_EQ(empty.floor_frequency(), 0);
    EXPECT_EQ(ChipSearch::initial(empty, 0).current_freq(), 0);
}

TEST(BinarySearchWindow, ExpectedRatesAndRecommendedWindows) {
    // BM1362 at 500 MHz, difficulty 256: its 0.55 GH/s per MHz make 550
    // hashes a clock (not its 894 cores): 500 * 550e6 / (256 * 4.294e9).
    const double rate = expected_nonce_rate(500, 0x1362, 256);
    EXPECT_DOUBLE_EQ(rate, 500.0 * 550.0 * 1e6 / (256.0 * 4.294e9));
    EXPECT_NEAR(rate, 0.2502, 1e-4);
    // BM1398: 0.476 GH/s per MHz, where its 672 cores would expect 41 % more.
    EXPECT_DOUBLE_EQ(expected_nonce_rate(525, 0x1398, 256), 525.0 * 476.0 * 1e6 / (256.0 * 4.294e9));
    // Difficulty 0 takes the family's ticket difficulty (128 for BM1368).
    EXPECT_DOUBLE_EQ(expected_nonce_rate(500, 0x1368, 0), 500.0 * 1235.0 * 1e6 / (128.0 * 4.294e9));
    // Both ids share one rate, as they share one ladder.
    EXPECT_DOUBLE_EQ(expected_nonce_rate(500, 0x1372, 64), expected_nonce_rate(500, 0x1373, 64));
    // No catalogue row: 114 cores and a divisor of 256 * 4.294e9 at difficulty 0.
    EXPECT_DOUBLE_EQ(expected_nonce_rate(500, 0x1396, 0), 500.0 * 114.0 * 1e6 / 1.099264e12);
    // A difficulty that is given replaces the default divisor, here doubling it compared with 256.
    EXPECT_DOUBLE_EQ(expected_nonce_rate(500, 0x1396, 512), 500.0 * 114.0 * 1e6 / (512.0 * 4.294e9));

    const SearchSettings s = settings_for(0x1362, 200, 750);
    // The slowest unfinished search sets the window, since it returns nonces at the lowest rate.
    // That is 500 MHz here: 400 is done and 537 is faster.
    std::vector<ChipSearch> searches(3, ChipSearch::initial(s, 0));
    searches[0].current = 8;   // 500
    searches[1].current = 0;   // 400, but done
    searches[1].done = true;
    searches[2].current = 12;  // 537
    // 10 / 0.25 is about 40 s: held at 10.
    EXPECT_DOUBLE_EQ(recommended_window_s(650, 0x1362, searches, 256), 10.0);
    // A very easy difficulty makes the window short, never below 1 s.
    EXPECT_DOUBLE_EQ(recommended_window_s(650, 0x1362, searches, 1), 1.0);
    // The searches stay on the BM1362 ladder; the family passed in picks the rate alone. The
    // window is the time for ten expected nonces, here inside the limits of 1 and 10 s, so the
    // formula shows through.
    const double mid = recommended_window_s(650, 0x1373, searches, 128);
    EXPECT_DOUBLE_EQ(mid, 10.0 / expected_nonce_rate(500, 0x1373, 128));
    // Every search done, or none at all: the nominal frequency decides; 0 MHz gives 10.
    for (auto& search : searches) search.done = true;
    // With no active search left the 650 MHz nominal is used, which gives a shorter window than
    // 500 MHz did.
    EXPECT_DOUBLE_EQ(recommended_window_s(650, 0x1373, searches, 128), 10.0 / expected_nonce_rate(650, 0x1373, 128));
    EXPECT_DOUBLE_EQ(recommended_window_s(650, 0x1373, {}, 128), 10.0 / expected_nonce_rate(650, 0x1373, 128));
    EXPECT_DOUBLE_EQ(recommended_window_s(0, 0x1373, {}, 128), 10.0);
}

// A stable window sets best to 9 and low to 10, so current becomes (10 + 19) / 2 = 14. An unstable
// one sets high to 8 and current to 4. 2 errors in 100 are exactly 2 % and count as unstable, 19
// in 1000 are 1.9 % and stable.
TEST(BinarySearchRound, OneWindowPerChipDecidesOrWaits) {
    struct Case {
        const char* name;
        std::uint64_t nonces;
        std::uint64_t errors;
        double window_s;
        std::uint32_t difficulty;
        double threshold;
        // Expected afterwards.
        bool decided;
        // Index of the highest step found stable; empty while no window has been stable.
        std::optional<std::uint32_t> best;
        std::uint32_t low;
        std::uint32_t high;
        std::uint32_t current;
        bool done;
    };
    // BM1362, 200..750: low 0, high 19, current 9 (512 MHz).
    const Case cases[] = {
        {"nothing returned", 0, 0, 10.0, 256, 2.0, false, {}, 0, 19, 9, false},
        {"nine samples never decide", 0, 9, 10.0, 256, 2.0, false, {}, 0, 19, 9, false},
        {"ten samples decide", 10, 0, 10.0, 256, 2.0, true, 9, 10, 19, 14, false},
        {"unstable lowers the top", 90, 10, 10.0, 256, 2.0, true, {}, 0, 8, 4, false},
        {"at the threshold is unstable", 98, 2, 10.0, 256, 2.0, true, {}, 0, 8, 4, false},
        {"just below the threshold is stable", 981, 19, 10.0, 256, 2.0, true, 9, 10, 19, 14, false},
        // Difficulty 1 expects about 656 nonces at 512 MHz in 10 s: 30 % of
        // them is 196.7, counted whole as 196.
        {"below the expected share", 195, 0, 10.0, 1, 2.0, false, {}, 0, 19, 9, false},
        {"at the expected share", 196, 0, 10.0, 1, 2.0, true, 9, 10, 19, 14, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SearchSettings s = settings_for(0x1362, 200, 750);
        s.error_threshold_pct = c.threshold;
        std::vector<ChipSearch> searches{ChipSearch::initial(s, 0)};
        // The return value says whether all searches are finished, not whether this window decided
        // anything.
        EXPECT_EQ(run_search_round(s, searches, window_of(c.nonces, c.errors, c.window_s, c.difficulty)), c.done);
        const ChipSearch& r = searches[0];
        // A window with too little data leaves no observation, so it cannot distort a later curve
        // fit.
        EXPECT_EQ(r.observations.size(), c.decided ? 1U : 0U);
        EXPECT_EQ(r.best_index, c.best);
        EXPECT_EQ(r.low, c.low);
        EXPECT_EQ(r.high, c.high);
        EXPECT_EQ(r.current, c.current);
        EXPECT_EQ(r.done, c.done);
        // The count is taken over even when the window decides nothing.
        EXPECT_EQ(r.nonces_counted, c.nonces);
        // Without samples the rate would be 0 / 0, so it is not checked.
        if (c.nonces + c.errors > 0) {
            EXPECT_DOUBLE_EQ(r.error_rate, static_cast<double>(c.errors) / static_cast<double>(c.nonces + c.errors) *
                                               100.0);
        }
        if (c.decided) {
            // The observation belongs to the frequency the window ran at. current has already
            // moved on by now.
            EXPECT_EQ(r.observations[0].first, 512);
        }
    }
}

// A search ends once no untested step is left between low and high. Chips 0 and 3 are stable at
// their high bound, so low passes high; chips 1 and 2 fail at the bottom of their range with
// nothing lower to try.
TEST(BinarySearchRound, SearchesFinishAtTheEndsOfTheirRange) {
    const SearchSettings s = settings_for(0x1362, 200, 750);
    std::vector<ChipSearch> searches(4, ChipSearch::initial(s, 0));
    // chip_index picks the entry of the window that a search reads, so four searches can share one
    // window.
    for (std::uint8_t i = 0; i < 4; ++i) searches[i].chip_index = i;
    // Chip 0 stable at the top; chip 1 unstable at index 0; chip 2 unstable
    // at its low bound; chip 3 stable with low meeting high.
    searches[0].current = searches[0].high;
    searches[1].current = 0;
    searches[2].low = 5;
    searches[2].current = 5;
    // Stands for an earlier stable result just below the range; the failure at index 5 must not
    // erase it.
    searches[2].best_index = 4;
    searches[3].low = 7;
    searches[3].high = 8;
    searches[3].current = 8;
    ChipStatsSnapshot w;
    w.window_s = 10.0;
    w.difficulty = 256;
    // Chips 1 and 2 get 50 errors in 100 samples, far over the threshold, while chips 0 and 3 get
    // none.
    w.nonces = {100, 50, 50, 100};
    w.errors = {0, 50, 50, 0};
    EXPECT_TRUE(run_search_round(s, searches, w));
    EXPECT_EQ(searches[0].best_index, 19U);
    EXPECT_EQ(searches[1].best_index, std::nullopt);
    EXPECT_EQ(searches[2].best_index, 4U);
    EXPECT_EQ(searches[3].best_index, 8U);
    for (const auto& search : searches) EXPECT_TRUE(search.done);

    // Done searches are not touched again; a chip past the window is skipped.
    auto before = searches;
    // Different counts from the first window, so any update of a finished search would show in
    // nonces_counted.
    w.nonces = {1, 1, 1, 1};
    EXPECT_TRUE(run_search_round(s, searches, w));
    for (std::size_t i = 0; i < searches.size(); ++i) EXPECT_EQ(searches[i].nonces_counted, before[i].nonces_counted);
    // The window has entries for chips 0 to 3, so chip 5 gets no data and its search stays open.
    std::vector<ChipSearch> outside{ChipSearch::initial(s, 5)};
    EXPECT_FALSE(run_search_round(s, outside, w));
    EXPECT_EQ(outside[0].nonces_counted, 0U);
    std::vector<ChipSearch> none;
    // With no searches there is nothing left to do, so the round reports finished.
    EXPECT_TRUE(run_search_round(s, none, w));

    // A chip without a stable window grades D at the floor frequency.
    const auto graded = grade_chips(s, searches);
    EXPECT_EQ(graded[1].grade, ChipGrade::D);
    // Zero marks that no stable frequency was found; the chip still gets a frequency to run at,
    // the lowest allowed step.
    EXPECT_EQ(graded[1].max_stable_mhz, 0);
    EXPECT_EQ(graded[1].operating_mhz, 400);
}

// Three chips take three paths in one round: no samples, too few samples, and enough to decide.
// Chip 1 has 3 + 2 = 5 samples of the 10 needed; chip 2 has 3 errors in 100.
TEST(BinarySearchRound, EventsOfARound) {
    // Must exist before the round runs in order to capture its events.
    CaptureSubscriber capture;
    const SearchSettings s = settings_for(0x1362, 200, 750);
    std::vector<ChipSearch> searches{ChipSearch::initial(s, 0), ChipSearch::initial(s, 1), ChipSearch::initial(s, 2)};
    searches[1].chip_index = 1;
    searches[2].chip_index = 2;
    ChipStatsSnapshot w;
    // Slightly longer than the recommended 10 s; a silent chip is reported once the window was
    // long enough to expect nonces.
    w.window_s = 10.3;
    w.difficulty = 256;
    w.nonces = {0, 3, 97};
    w.errors = {0, 2, 3};
    (void)run_search_round(s, searches, w);

    const auto silent = capture.with_message(
        "AUTOTUNE_DIAG: chip 0 got 0 nonces in 10.3s window at 512 MHz — treating as insufficient data (not marking "
        "dead)");
    ASSERT_EQ(silent.size(), 1U);
    EXPECT_EQ(silent[0].level, brovand_common::log::Level::Warn);
    EXPECT_EQ(silent[0].target, "brovand_autotuner::binary_search");
    EXPECT_EQ(silent[0].field("freq_mhz"), "512");
    // The full ten nonces would take about 39 s at this rate, so the upper limit of 10 s is what
    // gets logged.
    EXPECT_EQ(silent[0].field("recommended_window_s"), "10.0");

    const auto thin = capture.with_message(
        "AUTOTUNE_DIAG: chip 1 has only 5 samples (need 10) at 512 MHz — insufficient data, keeping current frequency");
    ASSERT_EQ(thin.size(), 1U);
    EXPECT_EQ(thin[0].field("total"), "5");
    EXPECT_EQ(thin[0].field("min_guard"), "10");

    const auto step = capture.with_message(
        "AUTOTUNE_DIAG: binary search step — chip 2 at 512 MHz: 97 nonces, 3 stability errors, 0 comm issues, 3.00% "
        "err, stable=false");
    ASSERT_EQ(step.size(), 1U);
    EXPECT_EQ(step[0].field("error_rate"), "3.0");
    EXPECT_EQ(step[0].field("stable"), "false");
    EXPECT_EQ(step[0].field("observations"), "1");

    // A window shorter than recommended stays quiet about silent chips.
    capture.clear();
    // 9.9 s is under the recommended 10 s, so silence is expected and nothing is logged. The
    // events of the first round were cleared above, or the empty check would see them.
    w.window_s = 9.9;
    w.nonces = {0, 0, 0};
    w.errors = {0, 0, 0};
    (void)run_search_round(s, searches, w);
    EXPECT_TRUE(capture.events().empty());
}

// Once enough windows have measured an error rate, the search fits a logistic curve and goes
// straight to the step where the threshold is predicted, instead of halving the range.
TEST(BinarySearchRound, LogisticFitJumpsToThePredictedLimit) {
    CaptureSubscriber capture;
    const SearchSettings s = settings_for(0x1387, 200, 900);
    ChipSearch search = ChipSearch::initial(s, 0);
    // Earlier windows on a logistic curve with its 50 % point at 680 MHz.
    const auto on_curve = [](double f) { return 1.0 / (1.0 + std::exp(-0.08 * (f - 680.0))); };
    // The new window falls on the same curve: 1 error in 600 is 0.00167, and the curve gives
    // 0.00166 at 600 MHz. Three points on one curve explain the R² of 1.000 in the message.
    search.observations = {{650, on_curve(650)}, {700, on_curve(700)}};
    search.current = 21;  // 600 MHz
    std::vector<ChipSearch> searches{search};
    // 1 error in 600 at 600 MHz: stable; bisection alone would go to 750 MHz.
    EXPECT_FALSE(run_search_round(s, searches, window_of(599, 1)));
    const ChipSearch& r = searches[0];
    EXPECT_EQ(r.best_index, 21U);
    // The bounds move as in plain bisection; the prediction changes current alone, so a wrong
    // guess can still be corrected within the range.
    EXPECT_EQ(r.low, 22U);
    EXPECT_EQ(r.high, 32U);
    // The curve reaches 2 % near 631 MHz: the highest step not above it.
    EXPECT_EQ(r.current, 22U);
    EXPECT_EQ(r.current_freq(), 625);
    const auto events = capture.with_message("Sigmoid acceleration: predicted max stable 631 MHz (R²=1.000)");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].field("predicted_max_mhz"), "631");
}

// The same stable window at 600 MHz as in the jump test, but with earlier points that must not be
// trusted for a prediction.
TEST(BinarySearchRound, NoJumpWithoutAGoodRisingFit) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint16_t, double>> earlier;
    };
    // The new window adds one point to those listed. One earlier point therefore makes two, too
    // few for a fit, and rates as near to 1 as 0.999 are left out, so that case keeps a single
    // point. In the last case, a straight line through the log-odds would reach 2 % only near 730
    // MHz, far above the 604 MHz tested.
    const Case cases[] = {
        {"falling curve", {{500, 0.5}, {550, 0.1}}},
        {"one earlier point", {{700, 0.5}}},
        {"saturated points do not count", {{700, 0.999}, {750, 1.0}}},
        {"poor fit", {{650, 0.9}, {700, 0.05}, {750, 0.95}}},
        {"cliff far outside the tested range", {{602, 0.0017}, {604, 0.0018}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureSubscriber capture;
        const SearchSettings s = settings_for(0x1387, 200, 900);
        ChipSearch search = ChipSearch::initial(s, 0);
        search.observations = c.earlier;
        search.current = 21;
        std::vector<ChipSearch> searches{search};
        (void)run_search_round(s, searches, window_of(599, 1));
        // Plain bisection: low 22 and high 32 give (22 + 32) / 2 = 27, which is 775 MHz on this
        // ladder.
        EXPECT_EQ(searches[0].current, 27U);
        EXPECT_TRUE(capture.with_message("Sigmoid acceleration: predicted max stable 631 MHz (R²=1.000)").empty());
        // Covers a prediction with any number in it, where the check above matches one exact
        // message.
        for (const auto& e : capture.events()) EXPECT_FALSE(e.message.starts_with("Sigmoid"));
    }
}

// An unfinished search reports the step to test next, a finished one its best step, and a finished
// one without a stable step the floor.
TEST(BinarySearchResult, FrequenciesBetweenRounds) {
    const SearchSettings s = settings_for(0x1366, 300, 750);
    std::vector<ChipSearch> searches(3, ChipSearch::initial(s, 0));
    // Indexes start at 4, so a result built from the position in the list instead of chip_index
    // would fail.
    for (std::uint8_t i = 0; i < 3; ++i) searches[i].chip_index = static_cast<std::uint8_t>(i + 4);
    searches[1].done = true;
    // Index 10 on the BM1366 ladder is 350 + 10 * 25 = 600 MHz, while the open search sits at its
    // midpoint, index 8, or 550 MHz.
    searches[1].best_index = 10;
    searches[2].done = true;
    EXPECT_EQ(collect_chip_frequencies(s, searches),
              (std::vector<std::pair<std::uint8_t, std::uint16_t>>{{4, 550}, {5, 600}, {6, 350}}));
}

// Grades follow the ratio of the highest stable frequency to the 500 MHz nominal: A from 110 %
// (550), B from 95 % (475), C from 80 % (400), D below. Each limit is tested together with the
// value 1 MHz under it.
TEST(BinarySearchResult, GradesAgainstNominal) {
    struct Case {
        std::uint16_t max_stable;
        ChipGrade grade;
    };
    const Case cases[] = {{550, ChipGrade::A}, {549, ChipGrade::B}, {475, ChipGrade::B},
                          {474, ChipGrade::C}, {400, ChipGrade::C}, {399, ChipGrade::D}};
    // A ladder holding exactly these values, so best_index names them.
    static const std::vector<std::uint16_t> ladder = {300, 399, 400, 474, 475, 549, 550};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max_stable);
        SearchSettings s = settings_for(0x1387, 200, 900, 500);
        // Replaced before initial runs, so that the search and the grading look up indexes in the
        // same ladder.
        s.grid = ladder;
        ChipSearch search = ChipSearch::initial(s, 7);
        search.done = true;
        search.nonces_counted = 1234;
        search.error_rate = 0.5;
        // Every tested value is in the ladder, so find never returns end and the difference is a
        // valid index.
        const auto it = std::find(ladder.begin(), ladder.end(), c.max_stable);
        search.best_index = static_cast<std::uint32_t>(it - ladder.begin());
        const auto graded = grade_chips(s, std::span<const ChipSearch>(&search, 1));
        ASSERT_EQ(graded.size(), 1U);
        EXPECT_EQ(graded[0].grade, c.grade);
        EXPECT_EQ(graded[0].max_stable_mhz, c.max_stable);
        EXPECT_EQ(graded[0].chip_index, 7);
        EXPECT_EQ(graded[0].nonces_counted, 1234U);
        EXPECT_DOUBLE_EQ(graded[0].error_rate, 0.5);
        // Grading alone fills in neither the curve nor the thermal limit.
        EXPECT_EQ(graded[0].vf_curve, std::nullopt);
        EXPECT_EQ(graded[0].thermal_max_stable_mhz, std::nullopt);
    }
}

// The margin is taken off the stable frequency and the result snapped down to a step: 4 % of 500
// leaves 480, which becomes 475. A negative margin counts as none, so the chip never runs above
// its stable limit, and 150 % would go below zero but stops at the floor of 350.
TEST(BinarySearchResult, OperatingFrequencyKeepsTheSafetyMargin) {
    struct Case {
        double margin_pct;
        std::uint16_t operating;
    };
    // BM1366 ladder, stable up to 500 MHz, range 300..750 (floor 350).
    const Case cases[] = {{5.0, 475}, {0.0, 500}, {-10.0, 500}, {4.0, 475}, {30.0, 350}, {150.0, 350}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.margin_pct);
        SearchSettings s = settings_for(0x1366, 300, 750, 500);
        s.safety_margin_pct = c.margin_pct;
        ChipSearch search = ChipSearch::initial(s, 0);
        search.best_index = 6;  // 500 MHz
        search.done = true;
        const auto graded = grade_chips(s, std::span<const ChipSearch>(&search, 1));
        EXPECT_EQ(graded[0].operating_mhz, c.operating);
        EXPECT_EQ(graded[0].max_stable_mhz, 500);
        // The grade comes from the stable frequency, not the operating one, so the margin does not
        // change it.
        EXPECT_EQ(graded[0].grade, ChipGrade::B);
    }
}

// The step is subtracted first and the result then snapped down: 462 - 25 = 437 becomes 425. For
// 250 MHz, 225 snaps to 200, under the minimum of 245, so 245 is returned although it is no ladder
// step. 10 - 25 must end at 0 and not wrap, and a step of 0 keeps 462.
TEST(BinarySearchResult, StepDownSnapsOntoTheLadderAboveTheFloor) {
    struct Case {
        std::uint16_t family;
        std::uint16_t current;
        std::uint16_t step;
        std::uint16_t min_mhz;
        std::uint16_t result;
    };
    const Case cases[] = {
        {0x1387, 462, 25, 200, 425}, {0x1387, 210, 25, 200, 200}, {0x1489, 290, 25, 200, 200},
        {0x1387, 10, 25, 0, 0},      {0x1362, 597, 10, 200, 587}, {0x1387, 462, 0, 200, 462},
        // The ladder's next step down is under the floor: the floor, never below it.
        {0x1398, 250, 25, 245, 245}, {0x1398, 245, 25, 245, 245},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.current);
        config::AutoTunerConfig config;
        config.backoff_step_mhz = c.step;
        config.min_freq_mhz = c.min_mhz;
        EXPECT_EQ(step_down_frequency(config, c.current, c.family), c.result);
        // The overload taking a tuner must read the same limits from its settings, so both are run
        // on the same cases.
        tuner::AutoTuner tuner;
        tuner.settings = config;
        EXPECT_EQ(step_down_frequency(tuner, c.current, c.family), c.result);
    }
}

}  // namespace
}  // namespace brovand_autotuner::binary_search
