#pragma once
// Per-board health snapshot records: the context the API assembles from the
// live runtime state, the saved autotuner profile and the hardware identity,
// and the chip-health and board-health records built from it. Member names
// are the names under which the diagnostics routes publish them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <brovand_common/uuid.hpp>

namespace brovand_diagnostics::chip_health {

// Live state of one chain.
struct ChainSnapshot {
    double hashrate_ghs = 0.0;  // estimated
    std::string status;
    // None while the board's temperature was not read.
    std::optional<float> temperature_c{};
    std::uint32_t errors = 0;  // CRC/communication errors, cumulative
    std::uint16_t frequency_mhz = 0;
    std::uint16_t voltage_mv = 0;  // the commanded setpoint, not a measurement
    std::uint8_t chain_id = 0;
    std::uint8_t responding_chips = 0;
    // What each chip runs, in chip order; empty when unknown. A chip found
    // here shows this frequency whatever record its cell comes from.
    std::vector<std::uint16_t> chip_frequency_mhz{};
};

// The autotuner's live health of one chip.
struct RuntimeChipRecord {
    double health_ratio = 0.0;
    double error_figure = 0.0;
    std::uint16_t frequency_mhz = 0;
    std::uint8_t chain_id = 0;
    std::uint8_t chip_index = 0;
};

struct ProfileChipRecord {
    double error_rate = 0.0;  // a fraction
    std::uint64_t nonce_count = 0;
    char grade = '?';
    std::uint16_t frequency_mhz = 0;
    std::uint8_t chip_index = 0;
};

// One chain of the saved autotuner profile.
struct ProfileChainRecord {
    std::vector<ProfileChipRecord> chips;
    std::uint8_t chain_id = 0;
    std::uint8_t expected_chip_count = 0;
};

struct ChipHealthContext {
    brovand_common::Uuid report_id;
    std::string generated_at;
    std::optional<std::string> eeprom_model;
    std::optional<std::string> eeprom_serial;
    std::string chip_type;  // chip family label, such as "BM1362"
    // The chips a board of this family usually carries; 0 when unknown.
    // Stands in only for a board where no chip answers.
    std::uint8_t family_chips = 0;
    std::vector<ChainSnapshot> chains;
    std::vector<RuntimeChipRecord> chip_records;     // may be empty
    std::vector<ProfileChainRecord> profile_chains;  // may be empty
};

struct ChipCell {
    std::optional<std::uint64_t> health_ts;  // Unix seconds at build time
    std::optional<float> expected_nonce_rate_hz;
    std::optional<float> die_temp_c;
    std::uint64_t nonce_count = 0;
    char grade = 'F';
    float health_score = 0.0F;
    std::uint32_t crc_errors = 0;
    std::uint16_t index = 0;
    std::uint16_t frequency_mhz = 0;
    std::uint8_t colour_class = 4;  // 0 healthy .. 3 weak, 4 dead
    std::uint8_t address = 0;
};

struct ChipGrid {
    std::vector<ChipCell> cells;
    std::uint16_t chip_count = 0;  // grid slots
    std::uint8_t chain_id = 0;
    std::uint8_t columns = 0;
    std::uint8_t rows = 0;
};

struct ChipHealthRow {
    double board_hashrate_ghs = 0.0;
    double board_health_score = 0.0;
    std::string source;
    std::string status;
    ChipGrid grid;
    std::optional<float> board_temp_c{};
    std::uint32_t errors = 0;
    std::uint16_t chip_count = 0;  // expected chips
    std::uint16_t frequency_mhz = 0;
    std::uint16_t voltage_mv = 0;
    std::uint8_t chain_id = 0;
    std::uint8_t responding_chips = 0;
};

struct ChipHealthReport {
    std::string generated_at;
    std::string report_kind;
    std::string data_source;
    std::vector<std::string> notes;
    std::vector<std::string> recommendations;
    std::vector<ChipHealthRow> rows;
    brovand_common::Uuid report_id;
    std::uint16_t total_chips = 0;
    std::uint8_t board_count = 0;
};

struct BoardHealthRow {
    std::uint8_t chain_id = 0;
    std::string data_source;
    std::string measurement_type;
    std::string status;
    double estimated_hashrate_ghs = 0.0;
    std::vector<std::string> notes;
    std::uint8_t chips_expected = 0;
    std::uint8_t chips_responding = 0;
    std::optional<std::vector<std::uint8_t>> dead_chip_addresses;
    float voltage_setpoint_v = 0.0F;
    // The setpoint again: the snapshot has no rail measurement (see notes).
    float voltage_readback_v = 0.0F;
    float voltage_deviation_pct = 0.0F;
    bool voltage_ok = false;  // a setpoint was commanded
    std::uint32_t crc_commands_sent = 0;
    std::uint32_t crc_errors_received = 0;
    float crc_error_rate_pct = 0.0F;
    bool crc_ok = false;
    std::optional<float> temperature_c{};
    // Not over the limit: an unread temperature counts as no overheat.
    bool temperature_ok = false;
    bool eeprom_present = false;
    bool eeprom_valid = false;
    std::optional<std::string> eeprom_model;
    std::optional<std::string> eeprom_serial;
    char grade = 'F';
    std::string grade_explanation;
};

}  // namespace brovand_diagnostics::chip_health
