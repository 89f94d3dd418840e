/*
 * Checks how chip-health data becomes per-chip cells and per-board letter grades. chip_health_rows
 * fills a cell from a live record first, then from a saved profile, and with neither it infers the
 * cell from the chain's own counters. runtime_chain_summary then takes the chains, that report and
 * the same context, and turns dead chips and failed checks into a grade with a sentence explaining
 * it. A test that wants dead chips counted must therefore build the report first. Each test fills
 * its own ChipHealthContext, so no state passes between them.
 */
#include <brovand_diagnostics/builders.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using namespace brovand_diagnostics::builders;
using brovand_diagnostics::chip_health::ProfileChainRecord;
using brovand_diagnostics::chip_health::ProfileChipRecord;
using brovand_diagnostics::chip_health::RuntimeChipRecord;

// Fixed and in whole seconds, so health_ts can be compared with an exact number. The builder is
// handed the time as an argument, which keeps these tests independent of the real clock.
const auto NOW = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

// The defaults describe a board that raises no issue: a non-zero setpoint, no errors and 60
// degrees. Arguments are positional, so a test that changes only the temperature must also spell
// out frequency, errors and millivolts.
ChainSnapshot chain(std::uint8_t id, std::uint8_t responding, std::uint16_t freq = 500, std::uint32_t errors = 0,
                    std::uint16_t mv = 13'200, float temp = 60.0F) {
    ChainSnapshot c;
    c.chain_id = id;
    c.responding_chips = responding;
    c.frequency_mhz = freq;
    c.errors = errors;
    c.voltage_mv = mv;
    c.temperature_c = temp;
    c.hashrate_ghs = 33'000.0;
    c.status = "Mining";
    return c;
}

TEST(Builders, GridShapes) {
    struct Case {
        std::uint16_t expected, slots;
        std::uint8_t rows, columns;
    };
    // The cases sit on both sides of each step. Up to 63 chips share a 7 by 9 grid and 64 to 108
    // share 9 by 12, so a smaller board leaves slots empty. Above 108 the slots equal the chips,
    // the columns stay at 12 and the rows round up: 109 / 12 gives 10 rows, 255 / 12 gives 22.
    for (const Case c : {Case{0, 0, 0, 0}, Case{1, 63, 7, 9}, Case{63, 63, 7, 9}, Case{64, 108, 9, 12},
                         Case{76, 108, 9, 12}, Case{108, 108, 9, 12}, Case{109, 109, 10, 12},
                         Case{126, 126, 11, 12}, Case{255, 255, 22, 12}}) {
        SCOPED_TRACE(c.expected);
        const auto s = grid_shape(c.expected);
        EXPECT_EQ(s.slots, c.slots);
        EXPECT_EQ(s.rows, c.rows);
        EXPECT_EQ(s.columns, c.columns);
    }
}

TEST(Builders, GradeAndColourThresholds) {
    struct Case {
        double score;
        char grade;
        std::uint8_t colour;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each lower bound belongs to the better class. Grade and colour use different cut-offs: B
    // starts at 0.75 but colour 1 at 0.7, so 0.7 is a C in colour 1. Colour 4 is for scores of
    // zero or less and for values that are not finite, which is why infinity grades A yet gets
    // colour 4, and NaN fails both scales.
    for (const Case c : {Case{1.1, 'A', 0}, Case{0.9, 'A', 0}, Case{0.8999, 'B', 1}, Case{0.75, 'B', 1},
                         Case{0.7, 'C', 1}, Case{0.6999, 'C', 2}, Case{0.5, 'C', 2}, Case{0.4999, 'D', 3},
                         Case{0.25, 'D', 3}, Case{0.2499, 'F', 3}, Case{0.0, 'F', 4}, Case{-0.1, 'F', 4},
                         Case{nan, 'F', 4}, Case{std::numeric_limits<double>::infinity(), 'A', 4}}) {
        SCOPED_TRACE(c.score);
        EXPECT_EQ(grade_for_score(c.score), c.grade);
        EXPECT_EQ(colour_class_for_score(c.score), c.colour);
    }
}

TEST(Builders, ChipFamiliesAndAddresses) {
    // A longer label must not be taken for the shorter one it starts with: BM1387P has 128 cores
    // where BM1387 has 114. A label that is not listed still yields a usable figure, 1280 cores,
    // so callers that care must look at the known flag.
    EXPECT_EQ(chip_family("BM1387").cores_per_chip, 114U);
    EXPECT_EQ(chip_family("BM1387P").cores_per_chip, 128U);
    EXPECT_EQ(chip_family("BM1397plus").cores_per_chip, 672U);
    EXPECT_EQ(chip_family("BM1366").cores_per_chip, 894U);
    EXPECT_TRUE(chip_family("BM1368").known);
    EXPECT_FALSE(chip_family("bm1362").known);  // labels are case-sensitive
    EXPECT_EQ(chip_family("BM9999").cores_per_chip, 1280U);
    EXPECT_EQ(chip_address(0), 0);
    // Addresses are four apart, so index 63 gives 252. Index 64 would give 256, which does not fit
    // in a byte, and is held at 255 instead of wrapping to 0; from there on addresses no longer
    // tell chips apart.
    EXPECT_EQ(chip_address(63), 252);
    EXPECT_EQ(chip_address(64), 255);
}

TEST(Builders, LiveRecordsFilledFromProfileAndSortedByIndex) {
    ChipHealthContext ctx;
    ctx.chip_type = "BM1366";
    ctx.chains = {chain(0, 4)};
    // The last two fields are the chain and the chip index. The third record shares index 0 with
    // the second but belongs to chain 1; if the chain were ignored, its 0.9 could displace the 1.1
    // expected in cell 0.
    ctx.chip_records = {RuntimeChipRecord{0.0, -3.0, 500, 0, 2}, RuntimeChipRecord{1.1, 2.5, 500, 0, 0},
                        RuntimeChipRecord{0.9, 0.0, 500, 1, 0}};  // other chain: not this row
    // The profile covers chips 1, 2 and 3, and the live records cover 2 and 0. Together they give
    // four cells, with chip 2 present in both sources to show which one wins.
    ProfileChainRecord profile{{ProfileChipRecord{0.01, 77, 'B', 0, 1}, ProfileChipRecord{0.0, 5, 'A', 480, 2},
                                ProfileChipRecord{0.0, 9, 'A', 480, 3}},
                               0,
                               4};
    ctx.profile_chains = {profile};

    const auto report = chip_health_rows(ctx, std::uint8_t{0}, NOW);
    ASSERT_EQ(report.rows.size(), 1U);
    const auto& row = report.rows[0];
    // Two of the four cells come from the profile, yet the row carries the live label: live
    // records decide the source even when they cover only part of the board.
    EXPECT_EQ(row.source, "runtime_chip_health");
    EXPECT_EQ(report.data_source, "runtime_chip_health");
    ASSERT_EQ(row.grid.cells.size(), 4U);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(row.grid.cells[i].index, i);

    const auto& live0 = row.grid.cells[0];
    EXPECT_FLOAT_EQ(live0.health_score, 1.1F);
    EXPECT_EQ(live0.grade, 'A');
    EXPECT_EQ(live0.colour_class, 0);
    EXPECT_EQ(live0.crc_errors, 3U);  // 2.5 rounds away from zero
    EXPECT_EQ(live0.health_ts, std::optional<std::uint64_t>(1'700'000'000));
    ASSERT_TRUE(live0.expected_nonce_rate_hz);
    // 894 cores at 500 MHz make 447e9 attempts a second; divided by 2^32 that is about 104.08. The
    // figure needs a known family and a non-zero frequency, otherwise it stays empty.
    EXPECT_NEAR(*live0.expected_nonce_rate_hz, 104.08F, 0.01F);
    EXPECT_FALSE(live0.die_temp_c);

    const auto& from_profile = row.grid.cells[1];  // profile chip, graded B, 1% errors
    // A saved letter stands for a starting score, from which five times the error rate is taken:
    // 0.85 - 5 * 0.01 = 0.80 for this B. The error count is the rate per thousand, so 0.01 becomes
    // 10.
    EXPECT_FLOAT_EQ(from_profile.health_score, 0.8F);
    EXPECT_EQ(from_profile.grade, 'B');
    EXPECT_EQ(from_profile.colour_class, 1);
    EXPECT_EQ(from_profile.crc_errors, 10U);
    EXPECT_EQ(from_profile.nonce_count, 77U);
    EXPECT_EQ(from_profile.address, 4);
    EXPECT_FALSE(from_profile.expected_nonce_rate_hz);  // frequency 0

    const auto& live2 = row.grid.cells[2];  // live record wins over the profile
    EXPECT_EQ(live2.grade, 'F');
    EXPECT_EQ(live2.colour_class, 4);
    EXPECT_EQ(live2.crc_errors, 0U);  // negative figure taken as 0
    EXPECT_EQ(live2.nonce_count, 0U);

    // The mean runs over all four cells whatever their source, and the live 1.1 counts in full,
    // not cut to 1. The result, 0.72, is high enough that no inspection is recommended.
    EXPECT_NEAR(row.board_health_score, (1.1 + 0.8 + 0.0 + 0.98) / 4.0, 1e-6);
    EXPECT_EQ(report.recommendations.size(), 0U);
}

TEST(Builders, ProfileOnlyKeepsProfileOrder) {
    ChipHealthContext ctx;
    ctx.chip_type = "unlisted";
    ctx.chains = {chain(1, 2)};
    ctx.profile_chains = {ProfileChainRecord{
        {ProfileChipRecord{0.2, 1, 'A', 500, 5}, ProfileChipRecord{0.0, 1, 'Z', 500, 0}}, 1, 2}};
    const auto report = chip_health_rows(ctx, std::nullopt, NOW);
    ASSERT_EQ(report.rows.size(), 1U);
    const auto& cells = report.rows[0].grid.cells;
    ASSERT_EQ(cells.size(), 2U);
    // With no live record to merge, nothing is sorted: the cell with index 5 stays ahead of index
    // 0. Code that reads these cells must use the index field, not the position.
    EXPECT_EQ(cells[0].index, 5);
    EXPECT_EQ(cells[0].health_score, 0.0F);  // A at 20% errors: 0.98 - 1.0 clamps to 0
    // The saved letter was A. The grade is worked out again from the score after the error
    // penalty, so it can differ from the one in the profile.
    EXPECT_EQ(cells[0].grade, 'F');
    EXPECT_EQ(cells[0].colour_class, 4);
    EXPECT_EQ(cells[0].crc_errors, 200U);
    EXPECT_FLOAT_EQ(cells[1].health_score, 0.5F);  // unknown letter
    EXPECT_FALSE(cells[0].expected_nonce_rate_hz);  // unknown family
    EXPECT_EQ(report.data_source, "saved_profile_baseline");
    // The two cells average (0 + 0.5) / 2 = 0.25, which is low enough to bring the recommendation.
    EXPECT_EQ(report.recommendations,
              std::vector<std::string>{"Inspect chain 1 for weak silicon, thermal imbalance, or communication "
                                       "faults before increasing frequency."});
}

TEST(Builders, InferredCellsFromChainSummary) {
    ChipHealthContext ctx;
    ctx.chip_type = "BM1362";
    // Chain 2: stopped (frequency 0), 3 chips; chain 0: 80 of 126 expected with 10 errors.
    ctx.chains = {chain(2, 3, 0), chain(0, 80, 525, 10)};
    // Because this profile is for chain 9, it gives chain 0 no expected count. Chain 0 is measured
    // against its own 80 chips, so its ratio is 80 / 80 and only the errors lower the score.
    ctx.profile_chains = {ProfileChainRecord{{}, 9, 126}};  // another chain's profile

    const auto report = chip_health_rows(ctx, std::nullopt, NOW);
    ASSERT_EQ(report.rows.size(), 2U);
    EXPECT_EQ(report.rows[0].chain_id, 0);  // sorted by chain id
    EXPECT_EQ(report.rows[1].chain_id, 2);
    EXPECT_EQ(report.data_source, "runtime_chain_summary");

    const auto& stopped = report.rows[1];
    ASSERT_EQ(stopped.grid.cells.size(), 3U);
    // All three chips answer without errors, so the ratio alone would give 1.0. A frequency of 0
    // overrides it and puts each cell at zero.
    for (const auto& cell : stopped.grid.cells) EXPECT_EQ(cell.health_score, 0.0F);
    EXPECT_EQ(stopped.board_health_score, 0.0);

    const auto& running = report.rows[0];
    EXPECT_EQ(running.chip_count, 80);
    ASSERT_EQ(running.grid.cells.size(), 80U);
    // The grid's chip_count is its number of slots, not of chips: 80 chips fall in the 108-slot
    // layout, and only 80 cells are filled.
    EXPECT_EQ(running.grid.chip_count, 108);
    EXPECT_FLOAT_EQ(running.grid.cells[79].health_score, 0.9F);  // 80/80 - 10/100
    EXPECT_EQ(running.grid.cells[79].crc_errors, 10U);
    EXPECT_EQ(running.grid.cells[79].address, 255);
    EXPECT_EQ(report.total_chips, 83);
    EXPECT_EQ(report.board_count, 2);

    EXPECT_EQ(report.notes,
              (std::vector<std::string>{
                  "Chain 0 has no live autotuner chip-health or saved profile data; per-chip cells are inferred "
                  "from current board state.",
                  "Chain 2 has no live autotuner chip-health or saved profile data; per-chip cells are inferred "
                  "from current board state."}));
    EXPECT_EQ(report.recommendations,
              std::vector<std::string>{"Inspect chain 2 for weak silicon, thermal imbalance, or communication "
                                       "faults before increasing frequency."});

    // The error penalty stops at one half.
    ctx.chains = {chain(0, 2, 500, 100)};
    // Without the limit, 100 errors would take off 100 / 100 and leave nothing. With it the score
    // is 2 / 2 - 0.5.
    const auto heavy = chip_health_rows(ctx, std::nullopt, NOW);
    ASSERT_EQ(heavy.rows[0].grid.cells.size(), 2U);
    EXPECT_EQ(heavy.rows[0].grid.cells[0].health_score, 0.5F);
    EXPECT_TRUE(chip_health_rows(ctx, std::uint8_t{7}, NOW).rows.empty());
}

TEST(Builders, HealthTsAbsentBeforeEpoch) {
    ChipHealthContext ctx;
    ctx.chains = {chain(0, 1)};
    const auto before = std::chrono::system_clock::time_point(-std::chrono::seconds(5));
    const auto report = chip_health_rows(ctx, std::nullopt, before);
    ASSERT_EQ(report.rows[0].grid.cells.size(), 1U);
    // health_ts is unsigned, so five seconds before the epoch has no valid value and a plain cast
    // would wrap to a huge one. The field stays empty while the cell itself is still built.
    EXPECT_FALSE(report.rows[0].grid.cells[0].health_ts);
}

TEST(Builders, BoardHealthGrades) {
    struct Case {
        const char* name;
        ChainSnapshot snap;
        int dead_chips;
        char grade;
        const char* explanation;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // An issue is a failed check on voltage, CRC errors, temperature or missing chips; dead chips
    // are counted separately. One issue gives B, two give C and three give D. Three dead chips
    // alone already give C, and six with one issue give D. 70 degrees passes and 75 does not,
    // while NaN counts as a failed temperature check.
    const Case cases[] = {
        {"clean", chain(0, 4), 0, 'A', "4 chips responding/4 expected, 0 dead, 0 issues"},
        {"two CRC errors", chain(0, 4, 500, 2, 13'200, 70.0F), 0, 'B',
         "4 chips responding/4 expected, 0 dead, 1 issues"},
        {"three dead", chain(0, 4), 3, 'C', "4 chips responding/4 expected, 3 dead, 0 issues"},
        {"no setpoint, hot", chain(0, 4, 500, 0, 0, 75.0F), 0, 'C',
         "4 chips responding/4 expected, 0 dead, 2 issues"},
        {"NaN temperature and six dead", chain(0, 4, 500, 0, 13'200, nan), 6, 'D',
         "4 chips responding/4 expected, 6 dead, 1 issues"},
        {"everything", chain(0, 4, 500, 1, 0, 90.0F), 0, 'D', "4 chips responding/4 expected, 0 dead, 3 issues"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChipHealthContext ctx;
        ctx.chip_type = "BM1362";
        ctx.chains = {c.snap};
        ctx.eeprom_model = "BHB42601";
        for (std::uint8_t i = 0; i < 8; ++i) {
            // A score of 0.01 makes a chip dead and 1.0 makes it healthy, so the first dead_chips
            // indexes are the dead ones.
            ctx.chip_records.push_back(RuntimeChipRecord{i < c.dead_chips ? 0.01 : 1.0, 0.0, 500, 0, i});
        }
        auto chips = ctx.chains;
        // Report says 8 cells; expected comes from the chain (4), so the
        // 'responding < expected' issue does not fire.
        const auto report = chip_health_rows(ctx, std::nullopt, NOW);
        const auto rows = runtime_chain_summary(chips, std::nullopt, report, ctx);
        ASSERT_EQ(rows.size(), 1U);
        EXPECT_EQ(rows[0].grade, c.grade);
        EXPECT_EQ(rows[0].grade_explanation, c.explanation);
        ASSERT_TRUE(rows[0].dead_chip_addresses);
        EXPECT_EQ(rows[0].dead_chip_addresses->size(), static_cast<std::size_t>(c.dead_chips));
    }
}

// Without a saved profile a board where no chip answers is expected to
// carry its family's usual count, not none; a board whose chips answer is
// graded on them (boards of one family differ in size).
TEST(Builders, ALostBoardIsExpectedAtItsFamilySize) {
    ChipHealthContext ctx;
    ctx.chip_type = "BM1387";
    ctx.family_chips = 63;
    ChainSnapshot lost = chain(8, 0, 0, 0, 0);
    lost.temperature_c.reset();
    lost.status = "Failed";
    // The lost board comes first here but has the highest chain id. The report sorts by id and the
    // summary keeps this order, so the same board is row 2 in one and row 0 in the other.
    ctx.chains = {lost, chain(6, 65), chain(7, 40)};
    const auto report = chip_health_rows(ctx, std::nullopt, NOW);
    ASSERT_EQ(report.rows.size(), 3U);
    EXPECT_EQ(report.rows[2].grid.cells.size(), 63U);  // by chain id: the lost board last
    const auto rows = runtime_chain_summary(ctx.chains, std::nullopt, report, ctx);
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0].chips_expected, 63);
    EXPECT_FALSE(rows[0].temperature_ok);
    EXPECT_EQ(rows[0].grade, 'D');
    // The three issues are the zero setpoint, the absent temperature and the missing chips. The 63
    // dead come from the report's inferred cells, which all score 0.
    EXPECT_EQ(rows[0].grade_explanation, "0 chips responding/63 expected, 63 dead, 3 issues");
    // Chips answering, more or fewer than the family's count: those.
    EXPECT_EQ(rows[1].chips_expected, 65);
    EXPECT_EQ(rows[1].grade, 'A');
    EXPECT_EQ(rows[2].chips_expected, 40);
    EXPECT_EQ(rows[2].grade, 'A');
}

TEST(Builders, BoardHealthRowFields) {
    ChipHealthContext ctx;
    ctx.chip_type = "BM1362";
    ctx.chains = {chain(1, 3, 500, 2, 13'650, 70.0F), chain(0, 4, 0, 0, 0)};
    // A profile without chip entries still supplies the expected count, here 4, so three
    // responding chips count as one missing.
    ctx.profile_chains = {ProfileChainRecord{{}, 1, 4}};

    const auto no_report = runtime_chain_summary(ctx.chains, std::uint8_t{1}, ChipHealthReport{}, ctx);
    ASSERT_EQ(no_report.size(), 1U);
    const auto& r = no_report[0];
    EXPECT_EQ(r.data_source, "runtime_chain_summary");
    // Without a report row the dead chips are unknown, so the list is absent, not empty; an empty
    // list would mean that none were found dead.
    EXPECT_FALSE(r.dead_chip_addresses);
    EXPECT_EQ(r.measurement_type, "live_snapshot");
    EXPECT_EQ(r.chips_expected, 4);
    EXPECT_EQ(r.chips_responding, 3);
    EXPECT_FLOAT_EQ(r.voltage_setpoint_v, 13.65F);
    EXPECT_FLOAT_EQ(r.voltage_readback_v, 13.65F);  // not measured: the setpoint again
    EXPECT_EQ(r.voltage_deviation_pct, 0.0F);
    EXPECT_TRUE(r.voltage_ok);
    EXPECT_EQ(r.crc_errors_received, 2U);
    EXPECT_FALSE(r.crc_ok);
    EXPECT_TRUE(r.temperature_ok);
    EXPECT_FALSE(r.eeprom_present);
    EXPECT_FALSE(r.eeprom_valid);
    EXPECT_EQ(r.grade, 'C');  // CRC errors and a missing chip
    ASSERT_EQ(r.notes.size(), 3U);
    EXPECT_EQ(r.notes[1],
              "Voltage shown is the commanded/last-known setpoint \u2014 the rail was NOT measured in snapshot mode "
              "(no PIC/dsPIC set/get readback); deviation is not available. A collapsed rail can still show a "
              "non-zero commanded value.");
    EXPECT_EQ(r.notes[2], "Chain 1 already shows 2 cumulative CRC/communication errors in runtime counters.");

    const auto all = runtime_chain_summary(ctx.chains, std::nullopt, chip_health_rows(ctx, std::nullopt, NOW), ctx);
    ASSERT_EQ(all.size(), 2U);
    EXPECT_EQ(all[1].chain_id, 0);  // the chains' order; callers sort
    EXPECT_FALSE(all[1].voltage_ok);
    EXPECT_EQ(all[1].notes.size(), 2U);
    // Chain 0 stopped: its four inferred cells all score 0 and are dead.
    EXPECT_EQ(all[1].dead_chip_addresses, (std::vector<std::uint8_t>{0, 4, 8, 12}));
    EXPECT_EQ(all[1].grade, 'C');
}

}  // namespace
