/*
 * Checks how per-chip health is tracked from tuning profiles and measurement windows.
 * from_profiles creates one entry per profiled chip, observe_window folds nonce and error counts
 * into it, and record_backoff lowers its frequency; snapshot and chip_health_of turn entries into
 * a status, a score, a trend and a forecast. Two helpers build the profiles and windows that the
 * tracker tests start from, while the chip_health_of tests fill an entry by hand to set rates and
 * counts directly. The order of windows matters, since later readings are smoothed onto earlier
 * ones.
 */
#include <brovand_autotuner/binary_search.hpp>
#include <brovand_autotuner/chip_health.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

namespace ch = brovand_autotuner::chip_health;
namespace profile = brovand_autotuner::profile;
using brovand_autotuner::chip_stats::ChipStatsSnapshot;
using ch::ChipHealthEntry;
using ch::ChipHealthStatus;
using ch::ChipHealthTracker;

// A chip's index is its position in mhz, so {500, 480} gives chip 0 at 500 MHz and chip 1 at 480.
// Indexes and the count are cast to eight bits, so a list must not exceed 255 chips or the count
// wraps. An empty list gives a profile without chips.
profile::TuningProfile chain_profile(std::uint8_t chain_id, std::string chip_type, std::vector<std::uint16_t> mhz) {
    profile::TuningProfile p;
    p.chain_id = chain_id;
    p.chip_type = std::move(chip_type);
    for (std::size_t i = 0; i < mhz.size(); ++i) {
        profile::ChipProfile chip;
        chip.chip_index = static_cast<std::uint8_t>(i);
        chip.operating_mhz = mhz[i];
        chip.max_stable_mhz = mhz[i];
        p.chips.push_back(chip);
    }
    p.chip_count = static_cast<std::uint8_t>(p.chips.size());
    return p;
}

// The lists are indexed by chip and may differ in length. Difficulty is fixed at 256, the value
// the tests below also pass to expected_nonce_rate; if the two differed, the expected ratios would
// no longer fit.
ChipStatsSnapshot window(std::uint8_t chain_id, std::vector<std::uint64_t> nonces, std::vector<std::uint64_t> errors,
                         double window_s = 60.0) {
    ChipStatsSnapshot w;
    w.chain_id = chain_id;
    w.window_s = window_s;
    w.difficulty = 256;
    w.nonces = std::move(nonces);
    w.errors = std::move(errors);
    return w;
}

TEST(ChipHealthTracker, ChainFamilyFromChipType) {
    struct Case {
        const char* chip_type;
        std::uint16_t family;
    };
    // The digits after BM, with an optional plus sign, are read as hexadecimal, so BM1366 becomes
    // 0x1366. What does not parse falls back to 0x1387: no digits, a lower-case prefix, a minus
    // sign, a letter that is no hex digit, or a value such as 0x123456 that does not fit 16 bits.
    const Case cases[] = {{"BM1366", 0x1366}, {"BM+1370", 0x1370}, {"BM", 0x1387},    {"bm1366", 0x1387},
                          {"BM-1", 0x1387},   {"BM13G6", 0x1387},  {"BM123456", 0x1387}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chip_type);
        const auto tracker = ChipHealthTracker::from_profiles({{6, chain_profile(6, c.chip_type, {500})}});
        EXPECT_EQ(tracker.chain_families().at(6), c.family);
    }
}

TEST(ChipHealthTracker, BuildsOneEntryPerProfiledChipAtItsOperatingFrequency) {
    auto p = chain_profile(7, "BM1362", {500, 480});
    // A chip index met twice keeps the later chip.
    profile::ChipProfile again = p.chips[0];
    again.operating_mhz = 455;
    // The list now holds the indexes 0, 1, 0, which must collapse to two entries.
    p.chips.push_back(again);
    const auto tracker = ChipHealthTracker::from_profiles({{7, p}});
    ASSERT_EQ(tracker.entries().size(), 2U);
    const ChipHealthEntry& first = tracker.entries().at({7, 0});
    EXPECT_EQ(first.freq_mhz, 455);
    // The baseline comes from the same later chip, so the fresh entry does not look backed off.
    EXPECT_EQ(first.profile_mhz, 455);
    // Before the first window the ratio is a neutral 1.0 and the window length reads 60 s.
    EXPECT_EQ(first.hashrate_ratio, 1.0);
    EXPECT_EQ(first.samples, 0U);
    EXPECT_EQ(tracker.last_window_s(), 60.0);
}

TEST(ChipHealthTracker, WindowsSmoothTheErrorRate) {
    auto tracker = ChipHealthTracker::from_profiles({{6, chain_profile(6, "BM1362", {500, 500})}});
    // The first sample is taken as it is, without smoothing towards the initial 0: 2 errors among
    // 98 + 2 results are 0.02.
    tracker.observe_window(window(6, {98, 0}, {2, 0}, 30.0));
    const ChipHealthEntry& chip = tracker.entries().at({6, 0});
    EXPECT_DOUBLE_EQ(chip.error_rate, 0.02);
    EXPECT_EQ(chip.prev_error_rate, 0.0);
    EXPECT_EQ(chip.samples, 1U);
    EXPECT_EQ(tracker.last_window_s(), 30.0);

    // From the second sample on, the new rate weighs 0.3 and the old one 0.7: 0.7 * 0.02 + 0.3 * 0
    // = 0.014. The old rate moves to prev_error_rate.
    tracker.observe_window(window(6, {100, 0}, {0, 0}));
    EXPECT_NEAR(tracker.entries().at({6, 0}).error_rate, 0.014, 1e-12);
    EXPECT_DOUBLE_EQ(tracker.entries().at({6, 0}).prev_error_rate, 0.02);

    // No nonces and no errors: the current rate is the sample; the sample
    // still counts, the ratio does not move.
    const double ratio = tracker.entries().at({6, 0}).hashrate_ratio;
    tracker.observe_window(window(6, {0, 0}, {0, 0}));
    const ChipHealthEntry& idle = tracker.entries().at({6, 0});
    // 0.7 * 0.014 + 0.3 * 0.014 leaves the rate where it was, and prev_error_rate catches up with
    // it.
    EXPECT_NEAR(idle.error_rate, 0.014, 1e-12);
    EXPECT_NEAR(idle.prev_error_rate, 0.014, 1e-12);
    EXPECT_EQ(idle.samples, 3U);
    EXPECT_EQ(idle.hashrate_ratio, ratio);
}

TEST(ChipHealthTracker, NonceRatioAgainstTheExpectedRate) {
    auto tracker = ChipHealthTracker::from_profiles({{6, chain_profile(6, "BM1362", {500, 500})}});
    // Four minutes at 500 MHz are worth 60 nonces, enough to read at once.
    const double expected = 240.0 * brovand_autotuner::binary_search::expected_nonce_rate(500.0, 0x1362, 256);
    // The test relies on one window crossing this limit; below it the counts would only accumulate
    // and both ratios would stay at 1.0.
    ASSERT_GT(expected, brovand_autotuner::binary_search::RATIO_EVIDENCE_NONCES);
    // Chip 0 at three times the rate is capped at 2; chip 1 at about half of
    // it (counts are whole).
    const auto half = static_cast<std::uint64_t>(expected / 2);
    // The first reading replaces the initial 1.0 outright. Smoothing it in would give chip 0 a
    // ratio of 0.7 * 1.0 + 0.3 * 2.0 = 1.3 instead of 2.0.
    tracker.observe_window(window(6, {static_cast<std::uint64_t>(3 * expected), half}, {0, 0}, 240.0));
    EXPECT_EQ(tracker.entries().at({6, 0}).hashrate_ratio, 2.0);
    EXPECT_NEAR(tracker.entries().at({6, 1}).hashrate_ratio, static_cast<double>(half) / expected, 1e-9);
    // Cutting the count to a whole number moves the ratio by less than 1 / expected, about 0.017
    // for 60 nonces, so 0.05 is room enough.
    EXPECT_NEAR(tracker.entries().at({6, 1}).hashrate_ratio, 0.5, 0.05);
    // Later readings move it by 0.3 of the new ratio; chip 1's silent window
    // reads 0.
    tracker.observe_window(window(6, {static_cast<std::uint64_t>(expected), 0}, {0, 0}, 240.0));
    // Chip 0 goes from 2.0 to about 1.7, chip 1 from about 0.5 to 0.35. Chip 1's silence counts
    // because chip 0 returned nonces in the same window; the next test shows that silence of the
    // whole chain does not.
    EXPECT_NEAR(tracker.entries().at({6, 0}).hashrate_ratio, 0.7 * 2.0 + 0.3 * 1.0, 0.01);
    EXPECT_NEAR(tracker.entries().at({6, 1}).hashrate_ratio, 0.7 * static_cast<double>(half) / expected, 1e-9);
}

// An S9 chip at 500 MHz is worth half a nonce in a 10 s window: its windows
// read 0 or about 2, and the ratio must add them up before it says anything.
TEST(ChipHealthTracker, ThinWindowsAddUpBeforeTheRatioIsRead) {
    auto tracker = ChipHealthTracker::from_profiles({{6, chain_profile(6, "BM1387", {500, 500, 500})}});
    const double per_window = 10.0 * brovand_autotuner::binary_search::expected_nonce_rate(500.0, 0x1387, 256);
    // Keeps the test on thin windows: with less than one nonce expected in each, no single window
    // can be read alone.
    ASSERT_LT(per_window, 1.0);
    // Whole nonces at a chip's rate: window k brings what its running total
    // has gained since window k - 1.
    const auto at_rate = [](double rate, int k) {
        // At a rate of 0.5, window 1 brings floor(0.5) - floor(0) = 0 and window 2 brings
        // floor(1.0) - floor(0.5) = 1. The counts up to window k sum to floor(rate * k), so no
        // fraction is lost on the way.
        return static_cast<std::uint64_t>(std::floor(rate * k) - std::floor(rate * (k - 1)));
    };
    int first_nonce = 0;
    for (int k = 1; k <= 2000; ++k) {
        // Chip 0 runs at its rate, chip 1 at half of it, chip 2 is silent.
        const std::uint64_t n0 = at_rate(per_window, k);
        // The first window with a nonce is checked apart, since read alone it would give a ratio
        // of about 1 / 0.5 = 2. It is fed here and skipped below, so that it is observed once.
        if (n0 > 0 && first_nonce == 0) {
            first_nonce = k;
            tracker.observe_window(window(6, {n0, at_rate(per_window / 2, k), 0}, {0, 0, 0}, 10.0));
            // One window with a nonce is no reading yet.
            EXPECT_EQ(tracker.entries().at({6, 0}).hashrate_ratio, 1.0);
            EXPECT_EQ(tracker.entries().at({6, 2}).hashrate_ratio, 1.0);
            continue;
        }
        tracker.observe_window(window(6, {n0, at_rate(per_window / 2, k), 0}, {0, 0, 0}, 10.0));
    }
    ASSERT_GT(first_nonce, 0);
    EXPECT_NEAR(tracker.entries().at({6, 0}).hashrate_ratio, 1.0, 0.05);
    EXPECT_NEAR(tracker.entries().at({6, 1}).hashrate_ratio, 0.5, 0.05);
    // An exact 0 is possible because the first reading replaces the initial 1.0; smoothing down
    // from 1.0 would only approach it.
    EXPECT_EQ(tracker.entries().at({6, 2}).hashrate_ratio, 0.0);
    // The snapshot is ordered by chip within a chain, so with one chain of chips 0 to 2 the
    // position equals the chip index.
    const auto chips = tracker.snapshot();
    EXPECT_EQ(chips[0].status, ChipHealthStatus::Healthy);
    EXPECT_EQ(chips[2].status, ChipHealthStatus::Critical);

    // Windows in which the whole chain was silent where it should have
    // returned dozens (no work, a board outage) move nobody's ratio.
    const auto before = tracker.entries();
    // At about 0.05 nonces per second, 400 s should bring some 20 per chip and 60 for the chain.
    // If this silence counted, the ratios of chips 0 and 1 would sink towards 0.
    for (int k = 0; k < 20; ++k) tracker.observe_window(window(6, {0, 0, 0}, {0, 0, 0}, 400.0));
    for (std::uint8_t chip = 0; chip < 3; ++chip) {
        EXPECT_EQ(tracker.entries().at({6, chip}).hashrate_ratio, before.at({6, chip}).hashrate_ratio);
    }
}

TEST(ChipHealthTracker, UnknownChipsAndChainsAreIgnored) {
    brovand_common::sim::CaptureSubscriber capture;
    auto tracker = ChipHealthTracker::from_profiles({{6, chain_profile(6, "BM1362", {500})}});
    const auto before = tracker.entries();
    // Chain 7 has no profile, and the window after it belongs to chain 6 but covers no chip.
    tracker.observe_window(window(7, {10, 10}, {1, 1}));
    tracker.observe_window(window(6, {}, {}));
    // Chip 5 is unknown on a known chain, and chain 8 is unknown altogether. Neither call may
    // create an entry or write the log line.
    tracker.record_backoff(6, 5, 400);
    tracker.record_backoff(8, 0, 400);
    EXPECT_EQ(tracker.entries(), before);
    EXPECT_FALSE(capture.contains("Chip back-off recorded"));
    // Only the length of the latest window moved.
    EXPECT_EQ(tracker.last_window_s(), 60.0);

    // A window shorter in errors than in nonces covers only the shorter.
    tracker.observe_window(window(6, {10, 10}, {}));
    // Without an error count for chip 0 its 10 nonces are dropped too, so not even the sample
    // counter moves.
    EXPECT_EQ(tracker.entries().at({6, 0}).samples, 0U);
}

TEST(ChipHealthTracker, BackoffLowersTheFrequencyAndLogs) {
    brovand_common::sim::CaptureSubscriber capture;
    auto tracker = ChipHealthTracker::from_profiles({{6, chain_profile(6, "BM1362", {500})}});
    // Each call passes the new frequency itself, not a step, and adds one to the counter.
    // profile_mhz keeps the starting value, against which the score measures the drop.
    tracker.record_backoff(6, 0, 475);
    tracker.record_backoff(6, 0, 450);
    const ChipHealthEntry& chip = tracker.entries().at({6, 0});
    EXPECT_EQ(chip.freq_mhz, 450);
    EXPECT_EQ(chip.profile_mhz, 500);
    EXPECT_EQ(chip.backoff_count, 2U);
    const auto events = capture.with_message("Chip back-off recorded");
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[1].target, "brovand_autotuner::chip_health");
    EXPECT_EQ(events[1].level, brovand_common::log::Level::Debug);
    EXPECT_EQ(events[1].field("chain_id"), "6");
    EXPECT_EQ(events[1].field("chip_index"), "0");
    // The event is written from the state after the update, so the second one already carries a
    // count of 2.
    EXPECT_EQ(events[1].field("new_freq_mhz"), "450");
    EXPECT_EQ(events[1].field("backoff_count"), "2");
}

TEST(ChipHealthOf, StatusClassesAndScores) {
    struct Case {
        const char* name;
        double error_rate;
        std::uint32_t backoffs;
        double ratio;
        std::uint16_t freq;
        ChipHealthStatus status;
        double score;
    };
    // The score starts at 1 and loses half the error rate, 0.1 per back-off and 0.3 times the
    // share of frequency lost: one back-off at 450 of 500 MHz gives 1 - 0.1 - 0.03 = 0.87. It
    // stops at 0, where 1 - 0.25 - 0.5 - 0.3 would be negative. Status is judged apart: error
    // rate, back-offs or ratio can each worsen it alone, and frequency 0 means Dead whatever the
    // rest says. The ratio does not enter the score, and a NaN ratio fails the comparisons and so
    // changes nothing.
    const Case cases[] = {
        {"fresh", 0.0, 0, 1.0, 500, ChipHealthStatus::Healthy, 1.0},
        {"one back-off", 0.0, 1, 1.0, 500, ChipHealthStatus::Watch, 0.9},
        {"two back-offs", 0.0, 2, 1.0, 500, ChipHealthStatus::Warning, 0.8},
        {"three back-offs", 0.0, 3, 1.0, 500, ChipHealthStatus::Critical, 0.7},
        {"one back-off 10 % down", 0.0, 1, 1.0, 450, ChipHealthStatus::Watch, 1.0 - 0.1 - 0.03},
        {"1.1 % errors", 0.011, 0, 1.0, 500, ChipHealthStatus::Warning, 1.0 - 0.0055},
        {"5.1 % errors", 0.051, 0, 1.0, 500, ChipHealthStatus::Critical, 1.0 - 0.0255},
        {"0.11 % errors", 0.0011, 0, 1.0, 500, ChipHealthStatus::Watch, 1.0 - 0.00055},
        {"0.1 % errors exactly", 0.001, 0, 1.0, 500, ChipHealthStatus::Healthy, 1.0 - 0.0005},
        {"ratio 0.74", 0.0, 0, 0.74, 500, ChipHealthStatus::Watch, 1.0},
        {"ratio 0.49", 0.0, 0, 0.49, 500, ChipHealthStatus::Warning, 1.0},
        {"ratio 0.24", 0.0, 0, 0.24, 500, ChipHealthStatus::Critical, 1.0},
        {"frequency 0", 0.0, 0, 1.0, 0, ChipHealthStatus::Dead, 0.7},
        {"frequency 0, everything else bad", 0.5, 5, 0.1, 0, ChipHealthStatus::Dead, 0.0},
        {"NaN ratio", 0.0, 0, std::numeric_limits<double>::quiet_NaN(), 500, ChipHealthStatus::Healthy, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sample count and the previous rate keep their defaults, so the trend must be 0 even
        // in the row with 50 % errors.
        ChipHealthEntry e;
        e.error_rate = c.error_rate;
        e.backoff_count = c.backoffs;
        e.hashrate_ratio = c.ratio;
        e.freq_mhz = c.freq;
        e.profile_mhz = 500;
        const ch::ChipHealth h = ch::chip_health_of(e, 6, 3, 60.0);
        EXPECT_EQ(h.status, c.status);
        EXPECT_NEAR(h.health_score, c.score, 1e-12);
        EXPECT_EQ(h.trend, 0.0);
        EXPECT_FALSE(h.estimated_days_to_warning);
        EXPECT_NEAR(h.error_rate_pct, c.error_rate * 100.0, 1e-12);
        EXPECT_EQ(h.freq_mhz, c.freq);
        EXPECT_EQ(h.backoff_count, c.backoffs);
    }
}

TEST(ChipHealthOf, TrendAndDaysToWarning) {
    // Score 0.6 that fell by 0.01 in the latest 60 s window: ten more windows
    // to 0.5.
    ChipHealthEntry e;
    e.freq_mhz = e.profile_mhz = 500;
    e.samples = 5;
    // An error rate of 0.78 scores 1 - 0.39 = 0.61 and 0.8 scores 1 - 0.4 = 0.6, hence the trend
    // of -0.01 per window.
    e.prev_error_rate = 0.78;
    e.error_rate = 0.8;
    auto h = ch::chip_health_of(e, 0, 0, 60.0);
    EXPECT_NEAR(h.health_score, 0.6, 1e-12);
    EXPECT_NEAR(h.trend, -0.01, 1e-12);
    ASSERT_TRUE(h.estimated_days_to_warning);
    EXPECT_NEAR(*h.estimated_days_to_warning, 600.0 / 86400.0, 1e-9);

    struct Case {
        const char* name;
        std::uint64_t samples;
        double prev;
        double now;
        double window_s;
    };
    // Each row takes away one condition of a forecast: a second sample, a score still above 0.5, a
    // falling score, an arrival within a year. In the last row ten windows of 60 days make 600
    // days.
    const Case none[] = {
        {"one sample has no trend", 1, 0.78, 0.8, 60.0},
        {"score at 0.5", 5, 0.98, 1.0, 60.0},
        {"rising", 5, 0.8, 0.78, 60.0},
        {"a year or more away", 5, 0.78, 0.8, 60.0 * 86400.0},
    };
    for (const Case& c : none) {
        SCOPED_TRACE(c.name);
        e.samples = c.samples;
        e.prev_error_rate = c.prev;
        e.error_rate = c.now;
        h = ch::chip_health_of(e, 0, 0, c.window_s);
        EXPECT_FALSE(h.estimated_days_to_warning);
    }
}

TEST(ChipHealthTracker, SnapshotIsSortedAndFreshEntriesAreHealthy) {
    // Chips are added by hand because the helper numbers them from 0 without gaps. chip_count
    // stays 0 here, so the entries must come from the chip list itself.
    auto a = chain_profile(1, "BM1362", {});
    profile::ChipProfile chip3;
    chip3.chip_index = 3;
    chip3.operating_mhz = 500;
    a.chips = {chip3};
    auto b = chain_profile(0, "BM1362", {});
    profile::ChipProfile chip7 = chip3;
    chip7.chip_index = 7;
    profile::ChipProfile chip2 = chip3;
    chip2.chip_index = 2;
    chip2.operating_mhz = 0;
    // Chip 7 stands before chip 2; the snapshot must still sort by chain first and by chip second.
    b.chips = {chip7, chip2};
    const auto tracker = ChipHealthTracker::from_profiles({{1, a}, {0, b}});
    const auto snap = tracker.snapshot();
    ASSERT_EQ(snap.size(), 3U);
    EXPECT_EQ(snap[0].chain_id, 0);
    EXPECT_EQ(snap[0].chip_index, 2);
    EXPECT_EQ(snap[1].chain_id, 0);
    EXPECT_EQ(snap[1].chip_index, 7);
    EXPECT_EQ(snap[2].chain_id, 1);
    EXPECT_EQ(snap[2].chip_index, 3);
    // Chip 2 was profiled at 0 MHz, which makes it Dead before a window has been observed.
    EXPECT_EQ(snap[0].status, ChipHealthStatus::Dead);
    EXPECT_EQ(snap[1].status, ChipHealthStatus::Healthy);
    EXPECT_EQ(snap[1].health_score, 1.0);
    EXPECT_TRUE(ChipHealthTracker::from_profiles({}).snapshot().empty());
}

TEST(ChipHealthStatus, Texts) {
    // The labels are compared letter for letter, so rewording one fails here even if the enum is
    // unchanged.
    EXPECT_EQ(ch::status_text(ChipHealthStatus::Healthy), "Healthy");
    EXPECT_EQ(ch::status_text(ChipHealthStatus::Watch), "Watch");
    EXPECT_EQ(ch::status_text(ChipHealthStatus::Warning), "Warning");
    EXPECT_EQ(ch::status_text(ChipHealthStatus::Critical), "Critical");
    EXPECT_EQ(ch::status_text(ChipHealthStatus::Dead), "Dead");
}

}  // namespace
