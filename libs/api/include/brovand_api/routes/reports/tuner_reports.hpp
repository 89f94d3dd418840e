#pragma once
// The autotuner's reading routes and calculators: the chips view and chip
// health, the fleet-profile export, the saved profiles with their resume
// state, the saved status, the visibility report, the characterization
// telemetry (JSON and CSV), the efficiency and profitability estimates, the
// room-temperature factor and the noise-profile refusal. None of them writes
// a file or talks to the autotuner. The route list is in tuner_routes.hpp.

#include <brovand_api/http/types.hpp>
#include <brovand_api/routes/reports/tuner_routes.hpp>
#include <brovand_api_types/hardware_info.hpp>
#include <brovand_autotuner/profile.hpp>
#include <brovand_autotuner/telemetry/records.hpp>
#include <brovand_autotuner/tuner/resume_state.hpp>
#include <brovand_common/fs.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_api {
struct AppState;
}

namespace brovand_api::rest {

// ---- saved state ---------------------------------------------------------------

// What "state.toml" in the profile directory says: the parsed state when it
// was read and parsed, and the evidence object that reports either way.
struct ResumeStateEvidence {
    std::optional<brovand_autotuner::tuner::AutotunerResumeState> state;
    nlohmann::json evidence;
};
[[nodiscard]] ResumeStateEvidence resume_state_evidence(const brovand_common::fs::Root& root,
                                                        std::string_view profile_dir);

// One chain of GET /api/autotuner/tuned_profiles: the profile's figures, the
// MCR(V) fit summary of its chips' V/F points and its resume-state entry.
[[nodiscard]] nlohmann::json tuned_profile_chain_summary(
    std::uint8_t chain_id, const brovand_autotuner::profile::TuningProfile& profile,
    const std::optional<brovand_autotuner::tuner::AutotunerResumeState>& state);

// One profile file judged on its own: present, readable, parseable.
[[nodiscard]] nlohmann::json profile_file_evidence(const brovand_common::fs::Root& root, std::string_view profile_dir,
                                                   std::uint8_t chain_id, bool backup);

// The power-calibration factor the saved-profile estimates use: the
// multiplier clamped to [0.5, 1.5] when calibration is enabled, else 1.
struct CalibrationFactor {
    double factor = 1.0;
    bool enabled = false;
};
[[nodiscard]] CalibrationFactor power_calibration_factor(const AppState& state);

// ---- telemetry -----------------------------------------------------------------

// The GET /api/autotuner/telemetry document (keys in byte order at every
// level) written piece by piece: no piece is longer than
// http::BODY_PIECE_MAX and the pieces joined are the whole document.
[[nodiscard]] std::shared_ptr<http::BodySource> telemetry_json_source(
    brovand_autotuner::telemetry::CharacterizationTelemetry telemetry, std::uint64_t now_unix_s);
// The CSV rows of the last run, header first, piece by piece; the record
// must hold at least one run.
[[nodiscard]] std::shared_ptr<http::BodySource> telemetry_csv_source(
    brovand_autotuner::telemetry::CharacterizationTelemetry telemetry);

// The same documents written whole into one buffer.
[[nodiscard]] std::string telemetry_json_text(brovand_autotuner::telemetry::CharacterizationTelemetry telemetry,
                                              std::uint64_t now_unix_s);
[[nodiscard]] std::string telemetry_csv_text(brovand_autotuner::telemetry::CharacterizationTelemetry telemetry);

// The CSV header line, with its line feed.
inline constexpr std::string_view TELEMETRY_CSV_HEADER =
    "elapsed_s,chain_id,chip_index,nonces,errors,freq_mhz,board_temp_c,state,difficulty\n";

// The record the telemetry routes serve: the autotuner's latest when it
// publishes, else the state's seed.
[[nodiscard]] brovand_autotuner::telemetry::CharacterizationTelemetry published_telemetry(const AppState& state);

// ---- calculators ---------------------------------------------------------------

// The room-temperature power factor, 0.1 to 1.0.
[[nodiscard]] double room_temp_power_factor(float room_c, float target_c, float hysteresis_c);

struct ProfitabilityInputs {
    double electricity_cost_kwh = 0.0;
    double btc_price_usd = 0.0;
    double network_difficulty = 0.0;
};
// The 21-key profitability answer from the modelled hashrate (GH/s) and
// power (W) at `now_unix_s` (none: no clock reading).
[[nodiscard]] std::string profitability_answer(const ProfitabilityInputs& in, double hashrate_ghs, double power_w,
                                               std::optional<std::uint64_t> now_unix_s, bool calibrated);

// GET /api/chips: the chips of one chain (or all) with their last tuning.
[[nodiscard]] http::Response get_chips(http::Request request, std::shared_ptr<AppState> state);

}  // namespace brovand_api::rest
