#pragma once
// One in-memory snapshot of everything the API knows about the boards at a
// moment, from which the chip listing and the board-health, chip-health and
// hash reports are rendered; plus the two helpers the report routes share.

#include <brovand_api/history.hpp>
#include <brovand_api/http/types.hpp>
#include <brovand_autotuner/chip_health.hpp>
#include <brovand_autotuner/profile.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/uuid.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brovand_api {
struct AppState;
}

namespace brovand_api::rest {

// A chain as the reports show it (the temperature source left out).
struct ChainSummary {
    std::uint8_t id = 0;
    std::string status;
    std::uint16_t frequency_mhz = 0;
    std::uint8_t chips = 0;
    std::uint16_t voltage_mv = 0;
    std::optional<float> temp_c;
    double hashrate_ghs = 0.0;
    std::uint32_t errors = 0;
    // Per chip as the dispatcher applied them; empty until published.
    std::vector<std::uint16_t> chip_frequency_mhz{};
};

// One autotuner chip-health record with its status as text ("Healthy",
// "Watch", "Warning", "Critical", "Dead").
struct ChipHealthRow {
    brovand_autotuner::chip_health::ChipHealth record;
    std::string status;
};

struct ProfileChipBaseline {
    std::uint8_t chip_index = 0;
    std::uint16_t operating_mhz = 0;
    std::optional<std::uint16_t> thermal_max_stable_mhz;
    std::uint64_t nonces_counted = 0;
    double error_rate = 0.0;
    // "A", "B", "C" or "D".
    std::string grade;
};

struct ProfileBaseline {
    std::uint8_t chain_id = 0;
    std::uint8_t chip_count = 0;
    std::uint16_t voltage_mv = 0;
    double estimated_hashrate_ghs = 0.0;
    std::vector<ProfileChipBaseline> chips;
};

struct ChipBoardSnapshot {
    brovand_common::Uuid report_id;
    std::string report_id_text;
    std::vector<ChainSummary> chains;
    std::uint32_t fan_rpm = 0;
    std::uint8_t fan_pwm_percent = 0;
    // The active pool's display form: no user name or password.
    std::string pool_url;
    std::string pool_status;
    // Runtime figures as the runtime state holds them.
    std::string version;
    double hashrate_ghs = 0.0;
    double hashrate_5s_ghs = 0.0;
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    std::uint64_t uptime_s = 0;
    std::optional<double> worst_chip_hw_err_rate;
    // Identity.
    std::string control_board;
    std::string chip_type;
    std::optional<std::uint16_t> chip_id;
    std::optional<std::string> serial;
    // The hash-board type, else "<chip type> miner", else none.
    std::optional<std::string> model;
    std::optional<std::string> mac_address;
    std::vector<ChipHealthRow> chip_health;
    std::vector<ProfileBaseline> profile_baselines;
    std::vector<history::SnapshotHistorySample> history;
};

// Copies the runtime state, the hardware information (the unresolved
// placeholder when none) and the chip-health records one lock at a time,
// loads the saved profiles of chains 6, 7 and 8 from `profile_dir`, parses
// the history and reads eth0's MAC address. Never fails.
[[nodiscard]] ChipBoardSnapshot build_chip_board_report(const AppState& state, std::string_view profile_dir);

// The saved profiles of chains 6, 7 and 8 by chain id; chains without a
// loadable profile are left out.
[[nodiscard]] std::map<std::uint8_t, brovand_autotuner::profile::TuningProfile> load_saved_tuning_profile(
    const brovand_common::fs::Root& root, std::string_view profile_dir);

// The UUID, or the finished 400 {"message":"invalid test_id: <text>",
// "status":"error"}.
[[nodiscard]] std::variant<brovand_common::Uuid, http::Response> parse_test_id(std::string_view text);

}  // namespace brovand_api::rest
