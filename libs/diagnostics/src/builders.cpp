/*
 * Turns one ChipHealthContext into per-chip cells, a health score per board and a letter grade per
 * board. Data flows in two steps: chip_health_rows builds the grid of each selected chain, then
 * runtime_chain_summary takes that finished report together with the same context and reads dead
 * chips and the data source back out of it. Both steps size a board through expected_chips, so
 * their chip counts agree. Nothing is kept between calls, and time enters only as the `now`
 * argument.
 */
#include <brovand_diagnostics/builders.hpp>

#include <algorithm>
#include <cmath>
#include <string>

#include <brovand_common/text.hpp>

namespace brovand_diagnostics::builders {

using chip_health::ChipCell;
using chip_health::ChipHealthRow;
using chip_health::ProfileChainRecord;
using chip_health::ProfileChipRecord;
using chip_health::RuntimeChipRecord;

namespace {

// The three labels name where a chain's cells came from, in falling order of preference: live
// autotuner records, the saved profile, or an estimate from the chain's own totals.
constexpr std::string_view SOURCE_RUNTIME = "runtime_chip_health";
constexpr std::string_view SOURCE_PROFILE = "saved_profile_baseline";
constexpr std::string_view SOURCE_SUMMARY = "runtime_chain_summary";

// Keeps NaN as NaN, so a broken figure still grades F and shows as dead.
double clamp_keep_nan(double v, double lo, double hi) {
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

// Gives a saved letter a starting score that profile_cell then lowers by the error rate. A to D
// each start inside their own band of grade_for_score, so a chip without errors keeps its letter;
// an unknown letter such as '?' starts at 0.5.
double profile_base_score(char grade) {
    switch (grade) {
        case 'A': return 0.98;
        case 'B': return 0.85;
        case 'C': return 0.65;
        case 'D': return 0.35;
        default: return 0.5;
    }
}

// Converting a double that does not fit into an unsigned integer is undefined in C++, so the
// rounded figure goes through saturating_cast instead of a plain cast.
std::uint32_t rounded_count(double v) {
    return brovand_common::num::saturating_cast<std::uint32_t>(brovand_common::num::round_f64(v));
}

// The first entry with this chain id wins, and null means the chain has no saved profile. The
// pointer leads into the context's own vector, so it holds only while that vector is unchanged.
const ProfileChainRecord* profile_for(const ChipHealthContext& context, std::uint8_t chain_id) {
    for (const auto& p : context.profile_chains) {
        if (p.chain_id == chain_id) return &p;
    }
    return nullptr;
}

// Without a saved profile, the chips that answer; a board where none
// answers is expected to carry its chip family's usual count, not none. The
// family's count only stands in there: boards of one family differ (an S19
// carries 76 BM1398, an S19 Pro 114).
std::uint8_t expected_chips(const ChipHealthContext& context, const ChainSnapshot& chain) {
    const auto* profile = profile_for(context, chain.chain_id);
    std::uint8_t listed = profile != nullptr ? profile->expected_chip_count : chain.responding_chips;
    if (profile == nullptr && chain.responding_chips == 0) listed = context.family_chips;
    // The result is never below the chips that answer, even when the profile lists fewer: a
    // profile of 110 with 114 responding gives 114.
    return std::max(listed, chain.responding_chips);
}

// Fills only what the profile knows; grade, colour, address and time stamp come later, in the
// final cell loop of chip_health_rows. The error rate is a fraction that costs five times its
// value: grade A at 0.02 gives 0.98 - 0.10 = 0.88, which is later graded B, and the same rate is
// shown as 0.02 * 1000 = 20 errors.
ChipCell profile_cell(const ProfileChipRecord& chip) {
    ChipCell cell;
    const double score = clamp_keep_nan(profile_base_score(chip.grade) - 5.0 * chip.error_rate, 0.0, 1.0);
    cell.health_score = static_cast<float>(score);
    cell.crc_errors = rounded_count(chip.error_rate * 1000.0);
    cell.nonce_count = chip.nonce_count;
    cell.frequency_mhz = chip.frequency_mhz;
    cell.index = chip.chip_index;
    return cell;
}

// std::unique drops only neighbouring duplicates, so the sort must come first. The order is that
// of text, not of chain numbers: "Chain 10" sorts before "Chain 2".
void sort_dedup(std::vector<std::string>& texts) {
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

}  // namespace

// `known` is separate from the count because 1280 alone is ambiguous: BM1368 really has that
// entry, while an unknown label only falls back to it. chip_health_rows leaves the expected nonce
// rate empty when `known` is false.
ChipFamily chip_family(std::string_view chip_type) {
    if (chip_type == "BM1387") return {114, true};
    if (chip_type == "BM1387P") return {128, true};
    if (chip_type == "BM1397" || chip_type == "BM1397+" || chip_type == "BM1397plus" || chip_type == "BM1398" ||
        chip_type == "BM1362") {
        return {672, true};
    }
    if (chip_type == "BM1366") return {894, true};
    if (chip_type == "BM1368") return {1280, true};
    return {1280, false};
}

// Thresholds are tested from the top down, so the first one reached decides. Live scores may run
// up to 1.25 and still give A.
char grade_for_score(double score) {
    if (score >= 0.9) return 'A';
    if (score >= 0.75) return 'B';
    if (score >= 0.5) return 'C';
    if (score >= 0.25) return 'D';
    return 'F';
}

std::uint8_t colour_class_for_score(double score) {
    // This test must stay ahead of the thresholds: NaN fails every `<` comparison and would
    // otherwise fall through to 0, the healthy class. The colour limits are also not the grade
    // limits, so a score of 0.72 is grade C but colour class 1.
    if (score == 0.0 || !std::isfinite(score) || score < 0.0) return 4;
    if (score < 0.5) return 3;
    if (score < 0.7) return 2;
    if (score < 0.9) return 1;
    return 0;
}

std::uint8_t chip_address(std::uint16_t index) {
    // Index 63 gives 252, the last multiple of 4 that fits in a byte; 64 would give 256 and wrap
    // to 0. 255 is not a multiple of 4, so it cannot be mistaken for a computed address, but all
    // higher indices share it.
    if (index >= 64) return 255;
    return static_cast<std::uint8_t>(index * 4);
}

GridShape grid_shape(std::uint16_t expected_chips) {
    if (expected_chips == 0) return {};
    if (expected_chips <= 63) return {63, 7, 9};
    if (expected_chips <= 108) return {108, 9, 12};
    // Rounds up to whole rows of 12: 114 chips give (114 + 11) / 12 = 10 rows, which is 120 places
    // for 114 slots. The two smaller shapes have fixed slot counts, so a board of 60 chips still
    // gets 63 slots.
    const unsigned rows = (expected_chips + 11U) / 12U;
    return {expected_chips, static_cast<std::uint8_t>(std::min(rows, 255U)), 12};
}

ChipHealthReport chip_health_rows(const ChipHealthContext& context, std::optional<std::uint8_t> chain,
                                  std::chrono::system_clock::time_point now) {
    ChipHealthReport report;
    report.generated_at = context.generated_at;
    report.report_kind = "chip_health_snapshot";
    report.report_id = context.report_id;

    std::vector<const ChainSnapshot*> selected;
    for (const auto& c : context.chains) {
        if (!chain || c.chain_id == *chain) selected.push_back(&c);
    }
    // Sorts pointers, so the snapshots are not copied and the context keeps its order. Chains that
    // share an id stay in their original order and each get a row.
    std::stable_sort(selected.begin(), selected.end(),
                     [](const ChainSnapshot* a, const ChainSnapshot* b) { return a->chain_id < b->chain_id; });

    const ChipFamily family = chip_family(context.chip_type);
    std::optional<std::uint64_t> health_ts;
    const auto since_epoch = now.time_since_epoch();
    // A wall clock before the Unix epoch leaves the time stamp empty, since a negative count cast
    // to unsigned would become a huge number.
    if (since_epoch.count() >= 0) {
        health_ts = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    }

    bool any_runtime = false;
    bool any_profile = false;
    for (const ChainSnapshot* snap : selected) {
        const std::uint8_t expected = expected_chips(context, *snap);
        const std::string id = std::to_string(snap->chain_id);

        ChipHealthRow row;
        row.board_hashrate_ghs = snap->hashrate_ghs;
        row.status = snap->status;
        row.board_temp_c = snap->temperature_c;
        row.errors = snap->errors;
        row.chip_count = expected;
        row.frequency_mhz = snap->frequency_mhz;
        row.voltage_mv = snap->voltage_mv;
        row.chain_id = snap->chain_id;
        row.responding_chips = snap->responding_chips;

        const GridShape shape = grid_shape(expected);
        row.grid.chip_count = shape.slots;
        row.grid.rows = shape.rows;
        row.grid.columns = shape.columns;
        row.grid.chain_id = snap->chain_id;
        auto& cells = row.grid.cells;

        std::vector<const RuntimeChipRecord*> live;
        for (const auto& r : context.chip_records) {
            if (r.chain_id == snap->chain_id) live.push_back(&r);
        }
        const ProfileChainRecord* profile = profile_for(context, snap->chain_id);

        // The source is chosen per chain: a single live record is enough to make the whole row
        // count as runtime, even if most of its cells are then filled from the profile.
        if (!live.empty()) {
            row.source = SOURCE_RUNTIME;
            any_runtime = true;
            std::stable_sort(live.begin(), live.end(), [](const RuntimeChipRecord* a, const RuntimeChipRecord* b) {
                return a->chip_index < b->chip_index;
            });
            for (const RuntimeChipRecord* r : live) {
                ChipCell cell;
                // Live ratios may exceed 1, up to 1.25, so a strong chip can offset a weak one in
                // the board average. Profile and estimated scores stop at 1.
                cell.health_score = static_cast<float>(clamp_keep_nan(r->health_ratio, 0.0, 1.25));
                cell.crc_errors = rounded_count(std::max(r->error_figure, 0.0));
                cell.frequency_mhz = r->frequency_mhz;
                cell.index = r->chip_index;
                cells.push_back(cell);
            }
            if (profile != nullptr) {
                // Chips the autotuner has not reported on yet keep their
                // saved baseline, so the grid is not full of holes.
                for (const auto& chip : profile->chips) {
                    const bool covered = std::any_of(live.begin(), live.end(), [&](const RuntimeChipRecord* r) {
                        return r->chip_index == chip.chip_index;
                    });
                    if (!covered) cells.push_back(profile_cell(chip));
                }
            }
            // The baseline cells were appended after the live ones, so the grid has to be put back
            // into chip order.
            std::stable_sort(cells.begin(), cells.end(),
                             [](const ChipCell& a, const ChipCell& b) { return a.index < b.index; });
        } else if (profile != nullptr) {
            row.source = SOURCE_PROFILE;
            any_profile = true;
            for (const auto& chip : profile->chips) cells.push_back(profile_cell(chip));
        } else {
            row.source = SOURCE_SUMMARY;
            double board_score = 0.0;
            // There is no profile in this branch, so `expected` equals the responding chips
            // whenever one answers, and the ratio is then 1. Errors take off a hundredth each, at
            // most 0.5: 20 errors give 1 - 0.2 = 0.8, and 50 or more give 0.5. If no chip answers,
            // the family's count yields cells that all score 0; if that count is 0 too, the
            // division gives NaN, but the loop below then makes no cell to carry it.
            if (snap->frequency_mhz != 0) {
                board_score = static_cast<double>(snap->responding_chips) / static_cast<double>(expected) -
                              std::min(static_cast<double>(snap->errors) / 100.0, 0.5);
                board_score = clamp_keep_nan(board_score, 0.0, 1.0);
            }
            for (std::uint16_t i = 0; i < expected; ++i) {
                ChipCell cell;
                cell.health_score = i < snap->responding_chips ? static_cast<float>(board_score) : 0.0F;
                // The chain's error total is repeated in each cell because no per-chip split
                // exists here, so adding up the cells would count it many times over.
                cell.crc_errors = snap->errors;
                cell.frequency_mhz = snap->frequency_mhz;
                cell.index = i;
                cells.push_back(cell);
            }
            report.notes.push_back("Chain " + id +
                                   " has no live autotuner chip-health or saved profile data; per-chip cells are "
                                   "inferred from current board state.");
        }

        double sum = 0.0;
        for (auto& cell : cells) {
            // Must run before the nonce rate is worked out, since the rate uses the frequency. An
            // index past the end of the list keeps the frequency from the cell's own record.
            if (cell.index < snap->chip_frequency_mhz.size()) cell.frequency_mhz = snap->chip_frequency_mhz[cell.index];
            const double score = static_cast<double>(cell.health_score);
            cell.health_ts = health_ts;
            cell.grade = grade_for_score(score);
            cell.colour_class = colour_class_for_score(score);
            cell.address = chip_address(cell.index);
            if (family.known && cell.frequency_mhz != 0) {
                // Hashes per second divided by 2^32, with one hash per core and clock cycle: 672
                // cores at 500 MHz give 672 * 500,000,000 / 4294967296, about 78.2 per second.
                const double rate = static_cast<double>(family.cores_per_chip) *
                                    static_cast<double>(cell.frequency_mhz) * 1'000'000.0 / 4294967296.0;
                cell.expected_nonce_rate_hz = static_cast<float>(rate);
            }
            sum += score;
        }
        // The average is taken over the cells present, not over the expected chips or the grid
        // slots. A chain without cells scores 0 and always gets the recommendation below.
        row.board_health_score = cells.empty() ? 0.0 : sum / static_cast<double>(cells.size());
        if (cells.empty() || row.board_health_score < 0.7) {
            report.recommendations.push_back(
                "Inspect chain " + id +
                " for weak silicon, thermal imbalance, or communication faults before increasing frequency.");
        }
        report.total_chips = static_cast<std::uint16_t>(report.total_chips + row.chip_count);
        report.rows.push_back(std::move(row));
    }

    // The report carries the best source found in any row, so a report labelled as runtime may
    // still hold rows from the profile or estimated ones; each row's own `source` is the exact
    // answer.
    report.data_source = any_runtime ? SOURCE_RUNTIME : any_profile ? SOURCE_PROFILE : SOURCE_SUMMARY;
    sort_dedup(report.notes);
    sort_dedup(report.recommendations);
    report.board_count = static_cast<std::uint8_t>(std::min<std::size_t>(report.rows.size(), 255));
    return report;
}

std::vector<BoardHealthRow> runtime_chain_summary(std::span<const ChainSnapshot> chains,
                                                  std::optional<std::uint8_t> chain,
                                                  const ChipHealthReport& chip_report,
                                                  const ChipHealthContext& context) {
    std::vector<BoardHealthRow> out;
    for (const auto& snap : chains) {
        if (chain && snap.chain_id != *chain) continue;
        BoardHealthRow row;
        row.chain_id = snap.chain_id;
        row.chips_expected = expected_chips(context, snap);
        row.chips_responding = snap.responding_chips;

        const ChipHealthRow* chip_row = nullptr;
        for (const auto& r : chip_report.rows) {
            if (r.chain_id == snap.chain_id) {
                chip_row = &r;
                break;
            }
        }
        // With no matching row the list of dead chips stays unset, which differs from an empty
        // list: unset means not looked at, empty means none found. The grade below counts both as
        // 0 dead.
        if (chip_row != nullptr) {
            row.data_source = chip_row->source;
            std::vector<std::uint8_t> dead;
            for (const auto& cell : chip_row->grid.cells) {
                // Dead here means a score of at most 0.01, so it also takes in chips just above 0
                // that the colour classes still show as weak. Chips with index 64 and up all
                // appear as 255, so the list can repeat that value; its length is still the number
                // of dead cells.
                if (cell.health_score <= 0.01F) dead.push_back(cell.address);
            }
            row.dead_chip_addresses = std::move(dead);
        } else {
            row.data_source = SOURCE_SUMMARY;
        }

        row.measurement_type = "live_snapshot";
        row.notes = {
            "Board-health values are derived from the miner's current runtime snapshot; no standalone stress pass "
            "was launched.",
            "Voltage shown is the commanded/last-known setpoint \u2014 the rail was NOT measured in snapshot mode (no "
            "PIC/dsPIC set/get readback); deviation is not available. A collapsed rail can still show a non-zero "
            "commanded value.",
        };
        if (snap.errors != 0) {
            row.notes.push_back("Chain " + std::to_string(snap.chain_id) + " already shows " +
                                std::to_string(snap.errors) +
                                " cumulative CRC/communication errors in runtime counters.");
        }

        // No rail measurement exists in a snapshot: the readback repeats the
        // setpoint and "ok" only means a setpoint was commanded. The notes and
        // the page say so.
        row.voltage_setpoint_v = static_cast<float>(snap.voltage_mv) / 1000.0F;
        row.voltage_readback_v = row.voltage_setpoint_v;
        row.voltage_deviation_pct = 0.0F;
        row.voltage_ok = snap.voltage_mv != 0;
        // The snapshot counts errors but not commands, so no rate can be formed and both figures
        // stay 0. `crc_ok` therefore rests on the cumulative count alone, and one past error is
        // enough to clear it.
        row.crc_commands_sent = 0;
        row.crc_errors_received = snap.errors;
        row.crc_error_rate_pct = 0.0F;
        row.crc_ok = snap.errors == 0;
        row.temperature_c = snap.temperature_c;
        // A board whose temperature was never read is not known to be cool.
        const bool overheated = !snap.temperature_c || !(*snap.temperature_c < 75.0F);
        // False for a missing reading, for NaN and from exactly 75.0 upward; 74.9 passes. A
        // missing reading also counts as an issue in the grade.
        row.temperature_ok = !overheated;
        // The context holds one identity, so each board row gets the same model and serial, and
        // both flags say only whether a model was available.
        row.eeprom_present = context.eeprom_model.has_value();
        row.eeprom_valid = row.eeprom_present;
        row.eeprom_model = context.eeprom_model;
        row.eeprom_serial = context.eeprom_serial;
        row.estimated_hashrate_ghs = snap.hashrate_ghs;
        row.status = snap.status;

        const unsigned issues = (snap.errors != 0 ? 1U : 0U) + (snap.voltage_mv == 0 ? 1U : 0U) +
                                (overheated ? 1U : 0U) +
                                (row.chips_responding < row.chips_expected ? 1U : 0U);
        const std::size_t dead = row.dead_chip_addresses ? row.dead_chip_addresses->size() : 0;
        // Both limits must hold for a grade, so the worse of the two decides. With 111 of 114
        // chips answering, three dead cells and nothing else wrong, there is 1 issue but 3 dead,
        // which misses B and gives C. D is the lowest grade given here; the F default is always
        // overwritten.
        if (issues == 0 && dead == 0) {
            row.grade = 'A';
        } else if (issues <= 1 && dead <= 2) {
            row.grade = 'B';
        } else if (issues <= 2 && dead <= 5) {
            row.grade = 'C';
        } else {
            row.grade = 'D';
        }
        row.grade_explanation = std::to_string(row.chips_responding) + " chips responding/" +
                                std::to_string(row.chips_expected) + " expected, " + std::to_string(dead) +
                                " dead, " + std::to_string(issues) + " issues";
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace brovand_diagnostics::builders
