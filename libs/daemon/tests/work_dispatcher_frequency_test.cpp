/*
 * Checks how frequency ceilings become chip clocks, from the per-family limits up to what is
 * reported. A ceiling is stored per source in the frequency tables, combined with the requested
 * frequencies, and the result is sent through the fake driver and read back. What the chips run
 * then lands in the applied table, the chain record and the WORK_TIME register of the simulated
 * engine. The limiter and running-frequency reports are computed from those same tables, so their
 * tests fill the tables by hand and send nothing.
 */
#include "work_dispatcher_test_support.hpp"

#include <brovand/work_dispatcher/frequency.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>

#include <gtest/gtest.h>

namespace {

namespace wd = brovand::work_dispatcher;
namespace fc = brovand_hal::fpga_chain;
using brovand_common::sim::CaptureSubscriber;
using S = wd::FrequencyLimitSource;
using wd_test::FakeDriver;
using wd_test::SimChain;

// An id outside the known families, 0x9999, is not refused: it gets the same floor of 200 and the
// same grid length of 33 as 0x1387.
TEST(WorkDispatcherFrequency, FloorsAndGrids) {
    struct Case {
        std::uint16_t chip;
        std::uint16_t floor;
        std::size_t grid_len;
    };
    for (const Case c : {Case{0x1362, 400, 20}, Case{0x1366, 350, 17}, Case{0x1368, 400, 9}, Case{0x1370, 200, 17},
                         Case{0x1372, 200, 92}, Case{0x1373, 200, 92}, Case{0x1397, 200, 21}, Case{0x1398, 200, 22},
                         Case{0x1489, 280, 14}, Case{0x1387, 200, 33}, Case{0x9999, 200, 33}}) {
        SCOPED_TRACE(c.chip);
        EXPECT_EQ(wd::frequency_floor(c.chip), c.floor);
        EXPECT_EQ(wd::frequency_grid(c.chip).size(), c.grid_len);
    }
    const auto g1373 = wd::frequency_grid(0x1373);
    EXPECT_EQ(g1373.front(), 56);
    EXPECT_EQ(g1373[1], 63);  // 62.5 rounds up
    EXPECT_EQ(g1373.back(), 625);
    const auto other = wd::frequency_grid(0x1387);
    EXPECT_EQ(other[15], 462);
    EXPECT_EQ(other.back(), 900);
}

TEST(WorkDispatcherFrequency, SourceTextsAndReportNames) {
    namespace d = brovand_api_types::dispatcher;
    // The loop below pairs these rows with the sources by position, so they must stay in the order
    // of ALL_FREQUENCY_LIMIT_SOURCES, and a new source needs its row at the same place. Three
    // sources share the report name "thermal", so a report name cannot be mapped back to one
    // source.
    const std::pair<const char*, const char*> expect[] = {
        {"fan clamp ceiling", "fan_clamp"},         {"thermal ceiling", "thermal"},
        {"autotuner thermal ceiling", "thermal"},   {"sensor safety ceiling", "sensor_safety"},
        {"quiet-mode ceiling", "quiet_mode"},       {"off-grid ceiling", "off_grid"},
        {"solar-surplus ceiling", "solar_surplus"}, {"power-cap ceiling", "power_cap"},
        {"ATM profile-step ceiling", "thermal"},
    };
    for (std::size_t i = 0; i < d::FREQUENCY_LIMIT_SOURCE_COUNT; ++i) {
        const S source = d::ALL_FREQUENCY_LIMIT_SOURCES[i];
        EXPECT_EQ(d::source_index(source), i);
        EXPECT_EQ(d::reason_text(source), expect[i].first);
        EXPECT_EQ(d::report_name(source), expect[i].second);
    }
}

// The address is the chip's index times a spacing, and the spacing is 256 divided by the chip
// count, rounded down. With 126 chips it is 2, so chip 5 sits at 10; with 51 chips it is 5, so
// chip 5 sits at 25. A count of 0 must not divide and gives address 0.
TEST(WorkDispatcherFrequency, ChipAddressSpacing) {
    struct Case {
        std::size_t index;
        std::uint8_t chips;
        std::uint16_t chip_id;
        std::uint8_t address;
    };
    const Case cases[] = {
        {5, 63, 0x1387, 20}, {5, 126, 0x1362, 10}, {3, 0, 0x1398, 0}, {2, 114, 0x1398, 4},
        // A BM1387 chain where only 51 chips answered keeps the bring-up's
        // spacing of 4; another family's spreads over the address space.
        {5, 51, 0x1387, 20}, {5, 51, 0x1398, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.index) + " of " + std::to_string(c.chips));
        EXPECT_EQ(wd::chip_address(c.index, c.chips, c.chip_id), c.address);
    }
}

// The result pairs the frequency to record with an optional note. A chip that answers differently
// is recorded at what it answered, 575, and the note tells of the difference. When nothing can be
// read, the requested frequency is kept, since it is the best figure there is.
TEST(SimWorkDispatcherFrequency, ReadBackCheck) {
    SimChain chain(2, 0x1398, 4, 2, 0);
    FakeDriver driver;
    EXPECT_EQ(wd::verify_chip_frequency(driver, chain.record, 0x14, 600), (wd::ReadBack{600, std::nullopt}));
    driver.read_back[0x14] = 575;
    EXPECT_EQ(wd::verify_chip_frequency(driver, chain.record, 0x14, 600),
              (wd::ReadBack{575, "chain 2 freq readback mismatch on chip 0x14: requested 600 MHz, read back 575 MHz"}));
    // 620 asked, and the PLL setting it programs is 625's: the chip runs 625
    // as told, recorded without a note.
    driver.pll_rows[620] = 625;
    driver.read_back[0x14] = 625;
    EXPECT_EQ(wd::verify_chip_frequency(driver, chain.record, 0x14, 620), (wd::ReadBack{625, std::nullopt}));
    driver.no_read_back = true;
    EXPECT_EQ(wd::verify_chip_frequency(driver, chain.record, 0x40, 600), (wd::ReadBack{600, std::nullopt}));
    // A failed read differs from a driver without read-back: both keep the requested 600, but a
    // failure leaves a note that carries the driver's own error text.
    driver.read_error = true;
    const auto failed = wd::verify_chip_frequency(driver, chain.record, 0x40, 600);
    EXPECT_EQ(failed.mhz, 600);
    ASSERT_TRUE(failed.note);
    EXPECT_TRUE(failed.note->starts_with("chain 2 freq readback failed on chip 0x40: ")) << *failed.note;
    EXPECT_NE(failed.note->find("read refused"), std::string::npos);
}

TEST(WorkDispatcherFrequency, WorkTimeByFamily) {
    struct Case {
        std::uint16_t chip;
        std::uint8_t count;
        std::uint8_t bits;
        std::uint16_t f;
        std::uint32_t w;
    };
    // For 0x1362 the value falls with both frequency and chip count and is cut to a whole number:
    // one chip at 100 MHz gives 943718, so 126 chips at 500 MHz give 943718 / 5 / 126 = 1497.96,
    // stored as 1497. For 0x1370 three chips give 16600000 rather than a third of 50000000,
    // because the result is cut to a multiple of 100000.
    const Case cases[] = {
        {0x1362, 126, 0, 500, 1497},
        {0x1362, 0, 0, 50, 943718},           // f below 100 counts as 100, n 0 as 1
        {0x1368, 4, 0, 500, 12500000},
        {0x1368, 0, 0, 500, 0xFFFFFFFF},      // no chips: saturates
        {0x1370, 0, 0, 500, 50000000},
        {0x1370, 3, 0, 500, 16600000},
        {0x1398, 63, 2, 500, 377487},          // 4 x 524288 x 0.9 / 500e6 x 1e8
        {0x1397, 63, 0, 0, 0xFFFFFFFF},
        {0x1366, 1, 0, 65535, 720},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.chip << " n=" << int(c.count) << " f=" << c.f);
        EXPECT_EQ(wd::work_time_value(c.chip, c.count, c.bits, c.f), c.w);
    }
}

// A chain of four chips at 500 MHz over the engine, with its tables.
struct FreqFixture {
    // The member order matters: the record is copied out of the chain, and the tables are sized
    // from that copy. The copy still writes to the engine owned by this member, so the chain has
    // to outlive it. With four chips the addresses are 64 apart: 0, 64, 128 and 192.
    SimChain chain{7, 0x1398, 4, 2, 0};
    std::vector<wd::DispatchChain> chains{chain.record};
    wd::FrequencyTables tables = wd::FrequencyTables::for_chains(chains);
    FakeDriver driver;

    wd::ApplyResult chain_ceiling(S source, std::optional<std::uint16_t> v) {
        return wd::apply_chain_ceiling(driver, tables, chains, 0, source, v, "test reason");
    }
    // Reads the register from the engine itself, so a test sees what was really written and not
    // what the tables claim.
    std::uint32_t work_time() const { return chain.engine->peek(fc::Block::Common, fc::WORK_TIME); }
};

TEST(SimWorkDispatcherFrequency, ChainCeilingIsRaisedToTheFloorAndBroadcastOnce) {
    CaptureSubscriber capture;
    FreqFixture f;
    ASSERT_TRUE(f.chain_ceiling(S::Thermal, 150));
    // Index 1 is the place of Thermal in the source order. The slot holds the raised 200, not the
    // 150 that was asked, so reports built from the tables show the limit in force.
    EXPECT_EQ(f.tables.chain_ceilings[0][1], (brovand_api_types::dispatcher::CeilingSlot{1, 200}));
    // Address 255 is the broadcast. All four chips share one target here, so a single command
    // replaces four.
    EXPECT_EQ(f.driver.sets, (std::vector<std::pair<std::uint8_t, std::uint16_t>>{{255, 200}}));
    EXPECT_EQ(f.tables.applied[0], (std::vector<std::uint16_t>(4, 200)));
    EXPECT_EQ(f.chains[0].frequency_mhz, 200);
    EXPECT_EQ(f.work_time(), wd::work_time_value(0x1398, 4, 2, 200));
    EXPECT_TRUE(capture.contains("Reapplied effective chain frequencies after ceiling update"));
    // 4 x 524288 x 0.9 / 200e6 x 1e8 = 943718, which is 0x000E6666. The chip count does not enter
    // for this family.
    EXPECT_TRUE(capture.contains("AUTOTUNE: WORK_TIME updated chain=7 chip=0x1398 min_freq=200 MHz work_time=0x000E6666"));

    // The same ceiling again, and removing one never set: nothing sent.
    f.driver.sets.clear();
    ASSERT_TRUE(f.chain_ceiling(S::Thermal, 150));
    ASSERT_TRUE(f.chain_ceiling(S::QuietMode, std::nullopt));
    EXPECT_TRUE(f.driver.sets.empty());

    // Removing it goes back to the targets.
    ASSERT_TRUE(f.chain_ceiling(S::Thermal, std::nullopt));
    EXPECT_EQ(f.driver.sets, (std::vector<std::pair<std::uint8_t, std::uint16_t>>{{255, 500}}));
}

TEST(SimWorkDispatcherFrequency, ChipCeilingsGoPerChipAndFailuresArePartial) {
    CaptureSubscriber capture;
    FreqFixture f;
    ASSERT_TRUE(wd::apply_chip_ceiling(f.driver, f.tables, f.chains, 0, 1, S::PowerCap, 450, "power-cap ceiling"));
    // One chip now differs from the rest, so a broadcast would be wrong; the command goes to chip
    // 1 alone, at 1 x 64.
    EXPECT_EQ(f.driver.sets, (std::vector<std::pair<std::uint8_t, std::uint16_t>>{{64, 450}}));
    EXPECT_EQ(f.tables.applied[0], (std::vector<std::uint16_t>{500, 450, 500, 500}));
    // The chain's own figure stays at 500 and is no mean, which would be 487.5. The work time goes
    // by the slowest chip instead, 450.
    EXPECT_EQ(f.chains[0].frequency_mhz, 500);
    EXPECT_EQ(f.work_time(), wd::work_time_value(0x1398, 4, 2, 450));

    f.driver.sets.clear();
    f.driver.fail_set_for[128] = 1;
    // Address 128 belongs to chip 2, which this call does not change. It succeeds because chips
    // already at their target get no command, so the fault planted on chip 2 is not met until the
    // next call.
    ASSERT_TRUE(wd::apply_chip_ceiling(f.driver, f.tables, f.chains, 0, 3, S::PowerCap, 400, "r").has_value());
    const auto partial = wd::apply_chip_ceiling(f.driver, f.tables, f.chains, 0, 2, S::PowerCap, 425, "r");
    EXPECT_EQ(partial, std::unexpected(std::string("chain 7 only partially applied frequency updates during r")));
    // Chip 2 keeps 500, the frequency it still runs, although its ceiling of 425 is already
    // stored. Chip 3 keeps the 400 from the call before.
    EXPECT_EQ(f.tables.applied[0], (std::vector<std::uint16_t>{500, 450, 500, 400}));
    EXPECT_EQ(capture.with_message("Failed to reapply per-chip frequency after ceiling update").size(), 1u);
    EXPECT_TRUE(capture.contains("Partially reapplied effective chain frequencies after ceiling update"));
    // A chip index beyond the chain changes nothing.
    EXPECT_TRUE(wd::apply_chip_ceiling(f.driver, f.tables, f.chains, 0, 9, S::PowerCap, 300, "r").has_value());
}

TEST(SimWorkDispatcherFrequency, ReadBackMismatchIsRecordedAndReturned) {
    CaptureSubscriber capture;
    FreqFixture f;
    f.driver.read_back[0] = 475;
    const auto r = f.chain_ceiling(S::FanClamp, 480);
    EXPECT_EQ(r, std::unexpected(std::string(
                     "chain 7 freq readback mismatch on chip 0x00: requested 480 MHz, read back 475 MHz")));
    // The call returns the mismatch as an error, yet the tables take the reading. After a
    // broadcast chip 0 answers for the whole chain, so its 475 is recorded for all four chips.
    EXPECT_EQ(f.tables.applied[0], (std::vector<std::uint16_t>(4, 475)));
    EXPECT_TRUE(capture.contains("Frequency reapply verification mismatch"));

    // A ceiling between two rows of a table family: the chips run the row
    // the request programs, and that is the frequency applied and shown, with
    // no mismatch, and the work time follows it.
    FreqFixture g;
    // The fixture starts at 500 MHz, where a ceiling of 620 would limit nothing. Raising the
    // requested and applied values to 650 makes the ceiling bite, so that a command is sent.
    g.tables.requested[0].assign(4, 650);
    g.tables.applied[0].assign(4, 650);
    g.driver.pll_rows[620] = 625;
    g.driver.read_back[0] = 625;
    ASSERT_TRUE(g.chain_ceiling(S::PowerCap, 620));
    EXPECT_EQ(g.driver.sets, (std::vector<std::pair<std::uint8_t, std::uint16_t>>{{255, 620}}));
    EXPECT_EQ(g.tables.applied[0], (std::vector<std::uint16_t>(4, 625)));
    EXPECT_EQ(g.chains[0].frequency_mhz, 625);
    EXPECT_EQ(g.work_time(), wd::work_time_value(0x1398, 4, 2, 625));
    // The capture covers both fixtures, so the count of one is the mismatch from the first half;
    // the second half added none.
    EXPECT_EQ(capture.with_message("Frequency reapply verification mismatch").size(), 1u);
}

TEST(SimWorkDispatcherFrequency, BroadcastFailureAndMissingChains) {
    CaptureSubscriber capture;
    FreqFixture f;
    f.driver.fail_set_for[255] = 1;
    const auto r = f.chain_ceiling(S::OffGrid, 300);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("chain 7 broadcast frequency apply failed during test reason: ")) << r.error();
    // A refused broadcast must leave the applied table at 500. Recording 300 here would make the
    // resend below look already done, and the chips would stay too fast.
    EXPECT_EQ(f.tables.applied[0], (std::vector<std::uint16_t>(4, 500)));
    EXPECT_TRUE(capture.contains("Failed to reapply broadcast frequency after ceiling update"));
    // The limiting loops resend their ceiling unchanged: while the chips did
    // not take it, each resend tries again; once they did, a resend sends
    // nothing.
    ASSERT_FALSE(f.chain_ceiling(S::OffGrid, 300));
    // The retry's failure is not told again at WARN.
    const auto failures = capture.with_message("Failed to reapply broadcast frequency after ceiling update");
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].level, brovand_common::log::Level::Warn);
    EXPECT_EQ(failures[1].level, brovand_common::log::Level::Debug);
    f.driver.fail_set_for.clear();
    ASSERT_TRUE(f.chain_ceiling(S::OffGrid, 300));
    EXPECT_EQ(f.tables.applied[0], (std::vector<std::uint16_t>(4, 300)));
    // The driver also lists refused commands: two failed attempts and the one that worked make
    // three. The resend after that must not add a fourth.
    EXPECT_EQ(f.driver.sets.size(), 3u);
    ASSERT_TRUE(f.chain_ceiling(S::OffGrid, 300));
    EXPECT_EQ(f.driver.sets.size(), 3u);

    // A position beyond the chain list is handled differently by the two calls: setting a ceiling
    // logs the skip and succeeds, while applying frequencies directly returns an error.
    EXPECT_TRUE(wd::apply_chain_ceiling(f.driver, f.tables, f.chains, 5, S::OffGrid, 300, "x").has_value());
    EXPECT_TRUE(capture.contains("Skipping frequency-limit update for missing chain identity; refusing BM1387 fallback"));
    EXPECT_EQ(wd::apply_chain_frequency(f.driver, f.tables, f.chains, 5, "x"),
              std::unexpected(std::string("chain index 5 not found for x")));
    f.tables.requested[0].clear();
    EXPECT_EQ(wd::apply_chain_frequency(f.driver, f.tables, f.chains, 0, "x"),
              std::unexpected(std::string("chain 7 frequency vectors are unavailable for x")));
    // The requested list is still empty from the step above, so success here shows that an
    // inactive chain is passed over before its tables are looked at.
    f.chains[0].active = false;
    EXPECT_TRUE(wd::apply_chain_frequency(f.driver, f.tables, f.chains, 0, "x").has_value());
}

TEST(WorkDispatcherFrequency, LimiterReports) {
    struct Case {
        const char* name;
        std::vector<std::pair<S, std::uint16_t>> chain;
        std::vector<std::pair<S, std::uint16_t>> chip;
        std::optional<wd::ChainLimiterReport> expect;
    };
    // The lowest ceiling dominates, and its value and report name head the report. At an equal
    // 400, sensor safety wins over quiet mode. Solar surplus is listed but never named as
    // dominant, not even when it stands alone. In the last case AtmStep at 600 and
    // AutotunerThermal at 350 both report as "thermal" and are listed once, while the 300 of
    // FanClamp, set on a single chip, becomes the figure for the chain.
    const Case cases[] = {
        {"none", {}, {}, std::nullopt},
        {"thermal beats power cap", {{S::Thermal, 450}, {S::PowerCap, 475}}, {},
         wd::ChainLimiterReport{9, 450, "thermal", {"thermal", "power_cap"}}},
        {"tie goes to sensor safety", {{S::QuietMode, 400}, {S::SensorSafety, 400}}, {},
         wd::ChainLimiterReport{9, 400, "sensor_safety", {"sensor_safety", "quiet_mode"}}},
        {"solar never dominates", {{S::SolarSurplus, 500}}, {}, wd::ChainLimiterReport{9, 500, std::nullopt, {"solar_surplus"}}},
        {"chip ceilings merge, thermal once", {{S::AtmStep, 600}}, {{S::AutotunerThermal, 350}, {S::FanClamp, 300}},
         wd::ChainLimiterReport{9, 300, "fan_clamp", {"thermal", "fan_clamp"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wd_test::SimChain sim(9, 0, 2, 0, std::nullopt);
        wd::DispatchChain& chain = sim.record;
        wd::FrequencyTables t = wd::FrequencyTables::for_chains(std::span(&chain, 1));
        // Slots are addressed by source, so the order in which a case lists its ceilings has no
        // influence on the result.
        for (auto [s, v] : c.chain) t.chain_ceilings[0][brovand_api_types::dispatcher::source_index(s)] = {1, v};
        for (auto [s, v] : c.chip) t.chip_ceilings[0][1][brovand_api_types::dispatcher::source_index(s)] = {1, v};
        const auto reports = wd::chain_limiter_reports(t, std::span(&chain, 1));
        if (!c.expect) {
            EXPECT_TRUE(reports.empty());
        } else {
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0], *c.expect);
        }
        // A position beyond the chain list gives no report.
        EXPECT_TRUE(wd::chain_limiter_reports(t, {}).empty());
    }
}

// What the API is told a chain runs: the applied table's mean and per-chip
// list, and the dominant ceiling only while it holds some chip below its
// request.
TEST(WorkDispatcherFrequency, RunningFrequencies) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> requested;
        std::vector<std::uint16_t> applied;
        std::vector<std::pair<S, std::uint16_t>> chain;
        wd::RunningFrequency expect;
    };
    // The limiter is named by comparing applied with requested, not by a ceiling being present: a
    // cap of 600 over requests of 500 names nothing. The mean rounds half up, so 250 and 245 give
    // 247.5 and are shown as 248.
    const Case cases[] = {
        {"unlimited", {650, 650}, {650, 650}, {}, {650, {650, 650}, std::nullopt}},
        {"power cap holds", {650, 650}, {250, 250}, {{S::PowerCap, 250}}, {250, {250, 250}, "power_cap"}},
        {"thermal under the cap", {650, 650}, {450, 450}, {{S::PowerCap, 475}, {S::Thermal, 450}},
         {450, {450, 450}, "thermal"}},
        {"ceiling above every request holds nothing", {500, 500}, {500, 500}, {{S::PowerCap, 600}},
         {500, {500, 500}, std::nullopt}},
        {"mean of uneven chips, rounded", {650, 650}, {250, 245}, {{S::PowerCap, 250}}, {248, {250, 245}, "power_cap"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wd_test::SimChain sim(9, 0, 2, 0, std::nullopt);
        wd::DispatchChain& chain = sim.record;
        // Deliberately differs from the applied values in several cases: the thermal case must
        // show 450, which proves that the table wins over the record.
        chain.frequency_mhz = 650;
        wd::FrequencyTables t = wd::FrequencyTables::for_chains(std::span(&chain, 1));
        t.requested[0] = c.requested;
        t.applied[0] = c.applied;
        for (auto [s, v] : c.chain) t.chain_ceilings[0][brovand_api_types::dispatcher::source_index(s)] = {1, v};
        const std::vector<wd::RunningFrequency> running = wd::running_frequencies(t, std::span(&chain, 1));
        ASSERT_EQ(running.size(), 1u);
        EXPECT_EQ(running[0], c.expect);
    }
    // Without an applied table the chain's own figure stands.
    wd_test::SimChain sim(9, 0, 2, 0, std::nullopt);
    sim.record.frequency_mhz = 600;
    const wd::FrequencyTables empty;
    EXPECT_EQ(wd::running_frequencies(empty, std::span(&sim.record, 1)),
              (std::vector<wd::RunningFrequency>{{600, {}, std::nullopt}}));
}

}  // namespace
