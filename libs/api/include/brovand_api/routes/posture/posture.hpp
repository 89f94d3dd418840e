#pragma once
// The two posture documents: GET "/api/thermal/posture" (how the miner
// stands thermally and what the operating mode allows) and
// GET "/api/mining/work/posture" (what the miner knows of its work, its
// pool and its recent shares). Both only classify published state: no
// hardware, pool, fan or file is touched.

#include <brovand_api/cgminer_luxos.hpp>
#include <brovand_api/http/types.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_api/config/config_table.hpp>
#include <brovand_api/routes/status/power_summary.hpp>
#include <brovand_api/share_history.hpp>
#include <brovand_api_types/mining_pipeline.hpp>
#include <brovand_api_types/operating_mode.hpp>
#include <brovand_stratum/v2/jd.hpp>
#include <brovand_thermal/curtailment.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_api {
struct AppState;
}

namespace brovand_api::rest {

// [thermal] `key` of a parsed configuration root when it is an integer from
// 0 to 255; `fallback` otherwise (also without a [thermal] table).
[[nodiscard]] std::uint8_t thermal_u8_or_default(const TomlValue& root, std::string_view key, std::uint8_t fallback);

// The thresholds the thermal status is judged against, with where they came
// from.
struct ThermalThresholds {
    std::uint8_t target_temp_c = 55;
    std::uint8_t hot_temp_c = 65;
    std::uint8_t dangerous_temp_c = 75;
    std::uint8_t fan_min_pwm = 0;
    std::uint8_t fan_max_pwm = 30;
    std::uint8_t hysteresis_c = 3;
    std::string source;
    std::string reason;
};

// From a loaded configuration document, or from the loader's error text.
[[nodiscard]] ThermalThresholds thermal_thresholds(const std::expected<TomlValue, std::string>& document);

// Everything the thermal posture reads, as copies.
struct ThermalPostureInputs {
    brovand_api_types::OperatingMode mode = brovand_api_types::OperatingMode::Standard;
    MinerState miner;
    cgminer_luxos::PowerReading power;
    // Milliseconds since the epoch of the last live power reading; 0 = none.
    std::uint64_t power_updated_at_ms = 0;
    std::optional<PowerCapState> watt_cap;
    std::vector<FrequencyCeilingEntry> dispatcher_limits;
    brovand_thermal::SleepState curtailment = brovand_thermal::SleepState::Active;
    ThermalThresholds thresholds;
    std::uint64_t now_ms = 0;
};

[[nodiscard]] nlohmann::json thermal_posture_document(const ThermalPostureInputs& in);

// Whether Job Declaration is switched on in the file, and its mode.
struct JdFileSettings {
    bool enabled = false;
    std::string mode = "coinbase_only";
};
// [job_declaration] of the configuration document; defaults when it cannot
// be read.
[[nodiscard]] JdFileSettings jd_file_settings(const std::expected<TomlValue, std::string>& document);

// Everything the work posture reads, as copies.
struct WorkPostureInputs {
    brovand_api_types::OperatingMode mode = brovand_api_types::OperatingMode::Standard;
    MinerState miner;
    brovand_api_types::MiningPipelineSnapshot snapshot;
    std::vector<share_history::ShareHistoryEntry> history;
    JdFileSettings jd_file;
    brovand_stratum::v2::jd::JdRuntimeStatus jd;
    std::uint64_t now_ms = 0;
};

[[nodiscard]] nlohmann::json work_posture_document(const WorkPostureInputs& in);

[[nodiscard]] brovand_common::runtime::Task<http::Response> thermal_posture(http::Request request,
                                                                            std::shared_ptr<AppState> state);
[[nodiscard]] brovand_common::runtime::Task<http::Response> work_posture(http::Request request,
                                                                         std::shared_ptr<AppState> state);

[[nodiscard]] http::RouteList posture_routes();

}  // namespace brovand_api::rest
