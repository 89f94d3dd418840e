/*
 * Exercises the counters behind the autotuner's measurement windows and the decisions drawn from
 * them. Events are counted per chain slot and chip, take_snapshots closes and restarts windows
 * that are old enough, and begin_measurement restarts one chain under a new epoch. Free functions
 * then work on closed windows: they pick the error count that applies, merge windows and give a
 * stability verdict. Further tests cover the acceptance gate, the per-chip limits with their chain
 * walks and evaluation, and the recognition of transient fault texts. The ChipStats tests share a
 * clock that they advance by hand, so ages and window lengths are exact.
 */
#include <brovand_autotuner/chip_stats.hpp>
#include <brovand_autotuner/tuner.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/test_clock.hpp>

namespace brovand_autotuner::chip_stats {
namespace {

using namespace std::chrono_literals;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TestClock;
using Counts = std::vector<std::uint64_t>;

// The saturation tests start next to this value or add it to a count, where a plain addition could
// wrap to a small number.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Members are built in the order they are declared: clock takes io and stats takes clock, so
// moving stats up would hand it a clock that does not exist yet. Each test gets a fresh fixture
// with all counters at 0.
class ChipStatsTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
    TestClock clock{io};
    // Slot 0 is chain 6 with 3 chips, slot 1 chain 7 with 2, slot 2 chain 8 with none.
    static constexpr std::array<std::pair<std::uint8_t, std::uint8_t>, 3> CHAINS = {{{6, 3}, {7, 2}, {8, 0}}};
    ChipStats stats{clock, CHAINS};
};

TEST_F(ChipStatsTest, CreationShapesEveryVectorByChainOrder) {
    EXPECT_EQ(stats.chain_ids(), (std::vector<std::uint8_t>{6, 7, 8}));
    // The counting calls address a chain by slot, its position in CHAINS, not by its id. The chain
    // without chips keeps an empty list, so that a slot means the same chain in each of these
    // vectors.
    EXPECT_EQ(stats.nonces(), (std::vector<Counts>{{0, 0, 0}, {0, 0}, {}}));
    EXPECT_EQ(stats.errors(), stats.nonces());
    EXPECT_EQ(stats.stability_errors(), stats.nonces());
    EXPECT_EQ(stats.duplicate_nonces(), stats.nonces());
    // Windows open at creation, not with the first nonce.
    EXPECT_EQ(stats.window_start(), (std::vector(3, clock.now())));
    EXPECT_EQ(stats.measurement_epoch(), (std::vector<std::uint64_t>(3, 0)));
    EXPECT_EQ(stats.board_temp_c(), (std::vector<std::optional<float>>(3)));
    EXPECT_DOUBLE_EQ(stats.work_difficulty, 256.0);
    EXPECT_EQ(stats.difficulty, 256U);
}

TEST_F(ChipStatsTest, CountingRulesCreditTheRightCountersAndSkipWhatHasNoPlace) {
    stats.count_nonce(0, 0);
    stats.count_nonce(0, 2);
    stats.count_nonce(1, 1);
    // A stale nonce adds to errors alone, a duplicate to errors and to its own list. Neither adds
    // to the nonces.
    stats.count_stale(0, 1);
    stats.count_duplicate(1, 0);
    // Bits 24..29 name the chip; bits 30 and 31 do not belong to it.
    stats.count_undecodable(0, 0x1387, 0xC2000000);
    // Not a BM1387 chain: undecodable responses are not credited.
    stats.count_undecodable(0, 0x1397, 0x02000000);
    // Nowhere to count: no slot, a slot past the end, a chip past the chain,
    // a chain without chips, a BM1387 chip id beyond the chain's count.
    stats.count_nonce(std::nullopt, 0);
    stats.count_nonce(3, 0);
    stats.count_nonce(0, 3);
    stats.count_stale(2, 0);
    stats.count_duplicate(1, 2);
    // Bits 24..29 give chip 63 here, while slot 1 has two chips.
    stats.count_undecodable(1, 0x1387, 0x3F000000);

    EXPECT_EQ(stats.nonces(), (std::vector<Counts>{{1, 0, 1}, {0, 1}, {}}));
    // In slot 0, chip 1 has the stale nonce and chip 2 the undecodable response, since 0xC2 & 0x3F
    // is 2. In slot 1, chip 0 has the duplicate.
    EXPECT_EQ(stats.errors(), (std::vector<Counts>{{0, 1, 1}, {1, 0}, {}}));
    // Of the three kinds of error only the undecodable response counts here as well.
    EXPECT_EQ(stats.stability_errors(), (std::vector<Counts>{{0, 0, 1}, {0, 0}, {}}));
    EXPECT_EQ(stats.duplicate_nonces(), (std::vector<Counts>{{0, 0, 0}, {1, 0}, {}}));
}

TEST_F(ChipStatsTest, SnapshotsCloseWindowsOfTheMinimumLengthAndRestartThem) {
    stats.difficulty = 512;
    stats.count_nonce(0, 1);
    stats.count_stale(0, 2);
    stats.count_nonce(1, 0);
    // Ages are compared in whole seconds: 5.25 s counts as 5, which fails a minimum of 6 and meets
    // one of 5. The reported window length keeps the fraction.
    clock.advance(5s + 250ms);

    // Nothing is open for 6 whole seconds yet.
    EXPECT_TRUE(stats.take_snapshots(6).empty());
    // A call that closes nothing must leave the counts in place, or they would be missing from the
    // later window.
    EXPECT_EQ(stats.nonces()[0], (Counts{0, 1, 0}));

    const auto windows = stats.take_snapshots(5);
    // Chain 8 yields a window too, although it has no chips and its count lists are empty.
    ASSERT_EQ(windows.size(), 3U);
    const ChipStatsSnapshot& w = windows[0];
    EXPECT_EQ(w.chain_id, 6);
    EXPECT_EQ(w.taken_at, clock.now());
    EXPECT_DOUBLE_EQ(w.window_s, 5.25);
    EXPECT_EQ(w.nonces, (Counts{0, 1, 0}));
    EXPECT_EQ(w.errors, (Counts{0, 0, 1}));
    // All-zero optional lists are left out.
    EXPECT_EQ(w.stability_errors, std::nullopt);
    EXPECT_EQ(w.duplicate_nonces, std::nullopt);
    EXPECT_EQ(w.board_temp_c, std::nullopt);
    EXPECT_EQ(w.chip_temp_c, std::nullopt);
    EXPECT_EQ(w.difficulty, 512U);
    EXPECT_EQ(w.measurement_epoch, 0U);
    EXPECT_EQ(windows[1].chain_id, 7);
    EXPECT_EQ(windows[1].nonces, (Counts{1, 0}));
    EXPECT_EQ(windows[2].chain_id, 8);
    EXPECT_TRUE(windows[2].nonces.empty());

    // Counters cleared, windows restarted, epochs untouched.
    EXPECT_EQ(stats.nonces(), (std::vector<Counts>{{0, 0, 0}, {0, 0}, {}}));
    EXPECT_EQ(stats.errors(), stats.nonces());
    EXPECT_EQ(stats.window_start(), (std::vector(3, clock.now())));
    EXPECT_EQ(stats.measurement_epoch(), (std::vector<std::uint64_t>(3, 0)));
    // The restarted windows are 0 s old at this clock time, so a second call finds nothing to
    // close.
    EXPECT_TRUE(stats.take_snapshots(1).empty());
}

TEST_F(ChipStatsTest, OptionalListsTravelWhenAnyChipHasACount) {
    stats.count_duplicate(0, 2);
    stats.count_undecodable(1, 0x1387, 0x01000000);
    // A minimum of 0 closes even windows opened at this same instant.
    const auto windows = stats.take_snapshots(0);
    ASSERT_EQ(windows.size(), 3U);
    // Each optional list is decided per chain: chain 6 saw only a duplicate, chain 7 only an
    // undecodable response on chip 1. A list that is present covers all chips of its chain, zeros
    // included.
    EXPECT_EQ(windows[0].duplicate_nonces, (Counts{0, 0, 1}));
    EXPECT_EQ(windows[0].stability_errors, std::nullopt);
    EXPECT_EQ(windows[1].stability_errors, (Counts{0, 1}));
    EXPECT_EQ(windows[1].duplicate_nonces, std::nullopt);
    // Closing a window also clears the counters behind the optional lists; otherwise the next
    // window would report the same events again.
    EXPECT_EQ(stats.duplicate_nonces()[0], (Counts{0, 0, 0}));
    EXPECT_EQ(stats.stability_errors()[1], (Counts{0, 0}));
}

TEST_F(ChipStatsTest, BoardTemperatureIsReportedWhileAtMostThirtyWholeSecondsOld) {
    struct Case {
        std::chrono::milliseconds age;
        bool reported;
    };
    // The age is cut to whole seconds before it is compared, so 30.999 s counts as 30 and still
    // passes, while 31 s does not.
    const Case cases[] = {{0ms, true}, {30s, true}, {30s + 999ms, true}, {31s, false}, {120s, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.age.count());
        // Each case needs its own object because the clock only moves forward between cases. The
        // age runs from set_board_temp, so the time spent by earlier cases does not matter.
        ChipStats fresh{clock, CHAINS};
        fresh.set_board_temp(0, 61.5F);
        clock.advance(c.age);
        const auto windows = fresh.take_snapshots(0);
        ASSERT_EQ(windows.size(), 3U);
        if (c.reported) {
            EXPECT_EQ(windows[0].board_temp_c, 61.5F);
            // The board reading is used for the chips as well, one copy for each of the chain's
            // three.
            EXPECT_EQ(windows[0].chip_temp_c, (std::vector<float>{61.5F, 61.5F, 61.5F}));
        } else {
            EXPECT_EQ(windows[0].board_temp_c, std::nullopt);
            EXPECT_EQ(windows[0].chip_temp_c, std::nullopt);
        }
        // Slot 1 was given no reading, and slot 0's must not spill over into it.
        EXPECT_EQ(windows[1].board_temp_c, std::nullopt);
    }
    // A slot that does not exist is ignored.
    stats.set_board_temp(3, 70.0F);
    EXPECT_EQ(stats.board_temp_c(), (std::vector<std::optional<float>>(3)));
}

TEST_F(ChipStatsTest, BeginMeasurementRaisesTheEpochAndRestartsOnlyThatChain) {
    stats.count_nonce(0, 0);
    stats.count_nonce(1, 1);
    stats.count_duplicate(1, 0);
    clock.advance(3s);

    // The argument is a chain id, not a slot: 9 is unknown, and 7 lives in slot 1. The result is
    // the chain's new epoch, which tells later windows from those taken before the restart.
    EXPECT_EQ(stats.begin_measurement(9), std::nullopt);
    EXPECT_EQ(stats.begin_measurement(7), 1U);
    EXPECT_EQ(stats.begin_measurement(7), 2U);
    EXPECT_EQ(stats.measurement_epoch(), (std::vector<std::uint64_t>{0, 2, 0}));
    // Chain 6 keeps its nonce and its opening time, while chain 7 loses what it had counted.
    EXPECT_EQ(stats.nonces(), (std::vector<Counts>{{1, 0, 0}, {0, 0}, {}}));
    EXPECT_EQ(stats.duplicate_nonces()[1], (Counts{0, 0}));
    EXPECT_EQ(stats.window_start()[1], clock.now());
    EXPECT_EQ(stats.window_start()[0], clock.now() - 3s);

    // Only chain 6's window is 3 s old; the next snapshots carry the epochs.
    const auto windows = stats.take_snapshots(3);
    ASSERT_EQ(windows.size(), 2U);
    // Chain 8 was not restarted either, so its empty window closes along with chain 6's. Chain 7's
    // window is 0 s old and stays open.
    EXPECT_EQ(windows[0].chain_id, 6);
    EXPECT_EQ(windows[1].chain_id, 8);
    clock.advance(3s);
    const auto later = stats.take_snapshots(3);
    ASSERT_EQ(later.size(), 3U);
    // The epoch is the one returned by the second begin_measurement.
    EXPECT_EQ(later[1].measurement_epoch, 2U);
}

TEST(ChipStatsWindow, OneDuplicateSwitchesEveryChipsErrorCountToStabilityErrors) {
    ChipStatsSnapshot w;
    w.nonces = {10, 10, 10};
    w.errors = {3, 4, 5};
    // Without the optional lists the plain errors apply. A chip past the end of the list, like
    // chip 3 below, counts 0 instead of failing.
    EXPECT_EQ(window_error_count(w, 0), 3U);
    EXPECT_EQ(window_error_count(w, 2), 5U);
    EXPECT_EQ(window_error_count(w, 3), 0U);
    EXPECT_EQ(communication_issues(w, 0), 0U);

    // A duplicate on chip 2 only: no family stability errors, so every chip
    // counts 0 errors in this window.
    w.duplicate_nonces = Counts{0, 0, 1};
    EXPECT_EQ(window_error_count(w, 0), 0U);
    EXPECT_EQ(window_error_count(w, 2), 0U);
    // Duplicates are reported through this separate count, so they stay visible although the error
    // count of the same chip is 0.
    EXPECT_EQ(communication_issues(w, 2), 1U);
    EXPECT_EQ(communication_issues(w, 5), 0U);

    // The stability list may be shorter than the nonce list; chip 1 lies past its end and counts
    // 0.
    w.stability_errors = Counts{2};
    EXPECT_EQ(window_error_count(w, 0), 2U);
    EXPECT_EQ(window_error_count(w, 1), 0U);
}

TEST(ChipStatsWindow, AddCountsSaturatesAndExtends) {
    // Place 0 adds up to 2, place 1 would pass the maximum by 4 and stops there, and place 2 has
    // no counterpart and keeps its 7.
    Counts target{1, U64_MAX - 1, 7};
    add_counts(target, Counts{1, 5});
    EXPECT_EQ(target, (Counts{2, U64_MAX, 7}));
    // A longer addend extends the target, with the new places starting from 0. Adding 0 to a
    // saturated place leaves it at the maximum.
    add_counts(target, Counts{0, 0, 0, 4, 5});
    EXPECT_EQ(target, (Counts{2, U64_MAX, 7, 4, 5}));
    Counts empty;
    add_counts(empty, Counts{});
    EXPECT_TRUE(empty.empty());
}

TEST(ChipStatsWindow, MergeFoldsALaterWindowIn) {
    using namespace std::chrono_literals;
    const Instant t0{};
    ChipStatsSnapshot acc;
    acc.taken_at = t0 + 1s;
    acc.measurement_epoch = 4;
    acc.window_s = 2.5;
    acc.nonces = {5, 6};
    acc.errors = {1};
    acc.duplicate_nonces = Counts{0, 1};
    acc.board_temp_c = 50.0F;
    acc.chip_temp_c = std::vector<float>{50.0F, 50.0F};
    acc.difficulty = 256;
    acc.chain_id = 6;

    ChipStatsSnapshot later;
    later.taken_at = t0 + 5s;
    later.measurement_epoch = 9;
    later.window_s = 3.0;
    later.nonces = {1, 1, 1};
    later.errors = {0, 2};
    later.stability_errors = Counts{0, 0, 3};
    later.difficulty = 0;
    later.chain_id = 7;

    // Counts add up chip by chip, and so do the lengths: 2.5 + 3.0 = 5.5. The end time comes from
    // the later window, chain id and epoch from the accumulated one. merge accepts windows whose
    // ids differ, so the caller has to pair those that belong together.
    acc.merge(later);
    EXPECT_EQ(acc.nonces, (Counts{6, 7, 1}));
    EXPECT_EQ(acc.errors, (Counts{1, 2}));
    // The accumulated window had no stability list and takes over the later one.
    EXPECT_EQ(acc.stability_errors, (Counts{0, 0, 3}));
    // The later window lacks duplicates: the accumulated list stays.
    EXPECT_EQ(acc.duplicate_nonces, (Counts{0, 1}));
    EXPECT_DOUBLE_EQ(acc.window_s, 5.5);
    EXPECT_EQ(acc.taken_at, t0 + 5s);
    // The later window has no temperature and a difficulty of 0, and neither replaces a known
    // value.
    EXPECT_EQ(acc.board_temp_c, 50.0F);
    EXPECT_EQ(acc.chip_temp_c, (std::vector<float>{50.0F, 50.0F}));
    EXPECT_EQ(acc.difficulty, 256U);
    EXPECT_EQ(acc.chain_id, 6);
    EXPECT_EQ(acc.measurement_epoch, 4U);

    later.board_temp_c = 62.0F;
    later.chip_temp_c = std::vector<float>{62.0F};
    later.difficulty = 1024;
    later.duplicate_nonces = Counts{U64_MAX};
    // Temperatures are replaced rather than combined, so the one-chip list takes the place of the
    // two-chip list. The same later window goes in a second time, which turns its 3 stability
    // errors into 6. Duplicates become 0 + U64_MAX for chip 0 and stay 1 for chip 1.
    acc.merge(later);
    EXPECT_EQ(acc.board_temp_c, 62.0F);
    EXPECT_EQ(acc.chip_temp_c, (std::vector<float>{62.0F}));
    EXPECT_EQ(acc.difficulty, 1024U);
    EXPECT_EQ(acc.duplicate_nonces, (Counts{U64_MAX, 1}));
    EXPECT_EQ(acc.stability_errors, (Counts{0, 0, 6}));
}

TEST(ChipStatsVerdict, StabilityVerdictCases) {
    struct Case {
        const char* name;
        double window_s;
        std::uint8_t chips;
        Counts nonces;
        Counts errors;
        std::optional<Counts> stability;
        std::optional<Counts> duplicates;
        WindowVerdict verdict;
    };
    // The threshold is inclusive: 2 errors beside 98 nonces are 2 / 100 = 2 % and already
    // unstable. Fewer than eight samples make a chip thin, but its error rate is looked at first:
    // in the last row 1 error in 2 samples is 50 % and decides at once. Duplicates on silent chips
    // give a communication fault; on a chip that returns nonces, as in the row where they hide
    // plain errors, they do not.
    const Case cases[] = {
        {"short window", 4.9, 2, {100, 100}, {0, 0}, {}, {}, WindowVerdict::LowConfidence},
        {"half the window is enough", 5.0, 2, {100, 100}, {0, 0}, {}, {}, WindowVerdict::Stable},
        {"at the threshold is unstable", 10.0, 2, {98, 100}, {2, 0}, {}, {}, WindowVerdict::Unstable},
        {"just below the threshold", 10.0, 2, {99, 100}, {1, 0}, {}, {}, WindowVerdict::Stable},
        {"seven samples are thin", 10.0, 2, {7, 100}, {0, 0}, {}, {}, WindowVerdict::LowConfidence},
        {"eight samples are not", 10.0, 2, {8, 100}, {0, 0}, {}, {}, WindowVerdict::Stable},
        {"silent chips with duplicates are faults", 10.0, 4, {0, 0, 0, 0}, {1, 1, 0, 0}, {}, Counts{1, 1, 0, 0},
         WindowVerdict::CommunicationFaults},
        {"silent chips without duplicates", 10.0, 4, {0, 0, 50, 50}, {0, 0, 0, 0}, {}, {},
         WindowVerdict::LowConfidence},
        {"three of four active, one silent", 10.0, 4, {50, 50, 50, 0}, {0, 0, 0, 0}, {}, {},
         WindowVerdict::LowConfidence},
        {"chips beyond the counts are silent", 10.0, 3, {50, 50}, {0, 0}, {}, {}, WindowVerdict::LowConfidence},
        {"no chips", 10.0, 0, {}, {}, {}, {}, WindowVerdict::LowConfidence},
        // With a duplicate anywhere the plain errors no longer count.
        {"duplicates hide plain errors", 10.0, 2, {100, 100}, {50, 0}, {}, Counts{0, 1}, WindowVerdict::Stable},
        {"stability errors count", 10.0, 2, {90, 100}, {0, 0}, Counts{10, 0}, {}, WindowVerdict::Unstable},
        // The first unstable chip decides even when later chips are silent.
        {"unstable before silent", 10.0, 3, {1, 0, 0}, {1, 0, 0}, {}, {}, WindowVerdict::Unstable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empty braces in the two optional columns mean that there is no list, which is how
        // take_snapshots hands on counts that are all zero.
        ChipStatsSnapshot w;
        w.window_s = c.window_s;
        w.nonces = c.nonces;
        w.errors = c.errors;
        w.stability_errors = c.stability;
        w.duplicate_nonces = c.duplicates;
        // 2.0 is the error threshold in percent and 10.0 the intended window in seconds. Half of
        // that, 5.0 s, is the least that gives a verdict, so 4.9 s is too short even with clean
        // counts.
        EXPECT_EQ(stability_verdict(w, c.chips, 2.0, 10.0), c.verdict);
    }
}

TEST(ChipStatsGate, AcceptanceGateCases) {
    struct Case {
        double acceptance;
        std::optional<double> rate;
        bool allowed;
        const char* rate_text;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // An acceptance of 99.0 passes and 98.99 does not; a rate of 0.0199 passes and 0.02 does not.
    // A missing rate does not block, but NaN in either value does, so a step up needs numbers that
    // really compare as good.
    const Case cases[] = {
        {99.0, std::nullopt, true, ""},     {100.0, 0.0199, true, ""},  {99.0, 0.02, false, "0.0200"},
        {98.99, std::nullopt, false, "none"}, {nan, std::nullopt, false, "none"}, {99.5, nan, false, "NaN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.acceptance);
        // A new capture for each case keeps the events of one case out of the next one's count.
        CaptureSubscriber capture;
        SharedRollingAcceptance shared;
        // The rate comes first here and the acceptance second, the reverse of the table's columns.
        shared.value = RollingAcceptance{c.rate, c.acceptance};
        EXPECT_EQ(check_acceptance_gate(&shared, 6, 12, 575), c.allowed);
        const auto events = capture.events();
        if (c.allowed) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1U);
        const auto& e = events[0];
        EXPECT_EQ(e.level, brovand_common::log::Level::Warn);
        EXPECT_EQ(e.target, "brovand_autotuner::tuner");
        EXPECT_EQ(e.message,
                  "Autotuner step-up gate BLOCKED: refusing to raise chip frequency while pool acceptance < 99% or "
                  "per-chip HW err >= 2%. Staying at current freq until rolling window clears.");
        EXPECT_EQ(e.field("chain_id"), "6");
        EXPECT_EQ(e.field("chip"), "12");
        EXPECT_EQ(e.field("target_freq_mhz"), "575");
        // The rate is logged with four decimals; a missing rate and NaN get different texts, so
        // the log tells them apart.
        EXPECT_EQ(e.field("worst_chip_hw_err_rate"), c.rate_text);
        EXPECT_EQ(e.field("acceptance_threshold"), "99.0");
        EXPECT_EQ(e.field("hw_err_threshold"), "0.02");
    }
    CaptureSubscriber capture;
    // Without shared acceptance data the gate lets the step pass and logs nothing.
    EXPECT_TRUE(check_acceptance_gate(nullptr, 6, 0, 900));
    EXPECT_TRUE(capture.events().empty());
}

TEST(ChipStatsLimiters, LimiterReasonPrefersSensorSafetyThenThermalThenFanClamp) {
    ChipLimitsMap limits;
    EXPECT_EQ(limiter_reason(limits), std::nullopt);
    // The caps are set on different chips and chains and none is removed, so the reason is picked
    // over the whole map. The kind of cap decides, not the lowest frequency: the evaluation test
    // below has a thermal cap of 550 under a sensor cap of 560 and still reports the sensor.
    limits[{6, 0}].fan_clamp_mhz = 500;
    EXPECT_EQ(limiter_reason(limits), "fan_clamp");
    limits[{6, 1}].thermal_cap_mhz = 450;
    EXPECT_EQ(limiter_reason(limits), "thermal");
    limits[{8, 5}].sensor_safety_cap_mhz = 300;
    EXPECT_EQ(limiter_reason(limits), "sensor_safety");
}

TEST(ChipStatsLimiters, ChainWalksStayInsideTheirChain) {
    ChipLimitsMap limits;
    // 0 and 255 are the ends of the eight-bit ids. An upper bound formed as an eight-bit chain + 1
    // would wrap to 0 for chain 255, and chip 255 must still belong to the walk.
    for (const auto& [chain, chip] : std::vector<std::pair<int, int>>{{0, 0}, {0, 2}, {0, 5}, {1, 0}, {255, 0}, {255, 255}}) {
        // Each entry stores its own key as a number, so a lookup that strays into another chain
        // shows in the value: 256 is chain 1, chip 0.
        limits[{static_cast<std::uint8_t>(chain), static_cast<std::uint8_t>(chip)}].effective_mhz =
            static_cast<std::uint16_t>(chain * 256 + chip);
    }
    const auto chips_of = [&](std::uint8_t chain) {
        std::vector<int> out;
        for (const auto& [key, l] : chain_entries(std::as_const(limits), chain)) {
            EXPECT_EQ(key.first, chain);
            out.push_back(key.second);
        }
        return out;
    };
    EXPECT_EQ(chips_of(0), (std::vector<int>{0, 2, 5}));
    EXPECT_EQ(chips_of(1), (std::vector<int>{0}));
    EXPECT_EQ(chips_of(7), (std::vector<int>{}));
    EXPECT_EQ(chips_of(255), (std::vector<int>{0, 255}));

    // Lookups by ascending chip: gaps and chips past the chain's last find
    // nothing, never an entry of the next chain.
    struct Case {
        std::uint8_t chain;
        std::vector<std::pair<int, int>> lookups;  // chip, its effective_mhz or -1
    };
    // A miss must not use up the entry behind it: in the second row chip 4 finds nothing, and chip
    // 5 is still found afterwards. New rows have to keep their chips in ascending order.
    const std::vector<Case> cases = {
        {0, {{0, 0}, {1, -1}, {2, 2}, {3, -1}, {5, 5}, {6, -1}, {255, -1}}},
        {0, {{4, -1}, {5, 5}}},
        {1, {{0, 256}, {1, -1}}},
        {7, {{0, -1}, {200, -1}}},
        {255, {{0, 65280}, {254, -1}, {255, 65535}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int{c.chain});
        // A cursor serves one ascending pass over one chain, so each row starts a new one.
        ChainCursor cursor(limits, c.chain);
        for (const auto& [chip, mhz] : c.lookups) {
            SCOPED_TRACE(chip);
            ChipRuntimeLimits* found = cursor.find(static_cast<std::uint8_t>(chip));
            // A miss is written as -1 because 0 is a real value here, stored for chain 0, chip 0.
            EXPECT_EQ(found == nullptr ? -1 : int{found->effective_mhz}, mhz);
        }
    }
}

TEST(ChipStatsLimiters, EvaluateLimitersRebasesOnProfilesAndAveragesCountingChips) {
    tuner::AutoTuner tuner;
    profile::TuningProfile p;
    p.chain_id = 6;
    for (std::uint8_t i = 0; i < 4; ++i) {
        profile::ChipProfile chip;
        chip.chip_index = i;
        chip.operating_mhz = 600;
        p.chips.push_back(chip);
    }
    tuner.profiles[6] = p;
    // An old value is set beforehand to show that the evaluation overwrites it.
    tuner.active_limiting_factor = "stale";

    ChipLimitsMap limits;
    // This reference is used after further inserts, so the map type must keep its elements in
    // place when it grows, as std::map does.
    ChipRuntimeLimits& capped = limits[{6, 0}];
    capped.fan_clamp_mhz = 580;
    capped.thermal_cap_mhz = 550;
    capped.sensor_safety_cap_mhz = 560;
    // These three counters start above 0 to show that rebasing on the profile sets them back.
    capped.deficit_windows = 4;
    capped.clean_windows = 2;
    capped.boost_attempts = 1;
    limits[{6, 1}].thermal_cap_mhz = 650;  // above the profile: not derated
    limits[{6, 2}].excluded = true;
    // Chip 3 has no entry and gets none; chain 7 has no profile and stays.
    limits[{7, 0}].effective_mhz = 0;
    limits[{7, 1}].effective_mhz = 450;

    evaluate_limiters(tuner, limits);
    // Three entries belong to chain 6 and two to chain 7. The next line asks with count because
    // operator[] would insert the very entry that must be absent.
    EXPECT_EQ(limits.size(), 5U);
    EXPECT_EQ(limits.count({6, 3}), 0U);
    EXPECT_EQ(capped.profile_mhz, 600);
    EXPECT_TRUE(capped.thermally_derated);
    // The lowest of profile and caps wins: min(600, 580, 550, 560) = 550.
    EXPECT_EQ(capped.effective_mhz, 550);
    EXPECT_EQ(capped.deficit_windows, 0U);
    EXPECT_EQ(capped.clean_windows, 0U);
    EXPECT_EQ(capped.boost_attempts, 0U);
    EXPECT_FALSE((limits[{6, 1}].thermally_derated));
    EXPECT_EQ((limits[{6, 1}].effective_mhz), 600);
    // An excluded chip still gets its effective frequency and is left out only from the average.
    EXPECT_EQ((limits[{6, 2}].effective_mhz), 600);
    // Without a profile there is nothing to rebase on, yet the chip's 450 MHz enters the average
    // below.
    EXPECT_EQ((limits[{7, 1}].profile_mhz), 0);
    EXPECT_EQ(tuner.active_limiting_factor, "sensor_safety");
    // (550 + 600 + 450) / 3: the excluded chip and the unset one do not count.
    ASSERT_TRUE(tuner.avg_frequency_mhz.has_value());
    EXPECT_DOUBLE_EQ(*tuner.avg_frequency_mhz, 1600.0 / 3.0);

    ChipLimitsMap none;
    none[{6, 0}].excluded = true;
    tuner.profiles.clear();
    // With no chip left to count, the average of the first call is cleared rather than kept, and
    // without caps the limiting factor goes too.
    evaluate_limiters(tuner, none);
    EXPECT_EQ(tuner.avg_frequency_mhz, std::nullopt);
    EXPECT_EQ(tuner.active_limiting_factor, std::nullopt);
}

TEST(ChipStatsFaults, TransientFaultTexts) {
    struct Case {
        const char* text;
        bool transient;
    };
    // A known phrase may stand anywhere in the text and in either case, as in the i2c row. Texts
    // without one, the empty text included, are not transient.
    const Case cases[] = {
        {"I/O error", true},
        {"Temporarily unavailable", true},
        {"Connection TIMED OUT", true},
        {"i2c Timeout after 50ms", true},
        {"runtime voltage reply channel dropped", true},
        {"Input/Output failure", true},
        {"device sent NACK", true},
        {"SMBus busy", true},
        {"Resource Busy", true},
        {"invalid argument", false},
        {"Invalid Argument", false},
        {"", false},
        // Only ASCII letters fold: a dotted capital I stays as it is.
        {"\xC4\xB0/O error", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_transient_fault_text(c.text), c.transient);
    }
}

}  // namespace
}  // namespace brovand_autotuner::chip_stats
