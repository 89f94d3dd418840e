#pragma once
// The autotuner status answer, built from a copy of the published record.

#include <brovand_api/routes/status/power_summary.hpp>
#include <brovand_autotuner/telemetry/records.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace brovand_api::rest {

// The dominant source of the lowest ceiling (an absent ceiling counts as
// 65535), ties broken by the limit's priority (sensor_safety, thermal,
// off_grid, power_cap, quiet_mode, fan_clamp, then any other name), then by
// list order; none when no entry names a source.
[[nodiscard]] std::optional<std::string> limiting_factor(std::span<const FrequencyCeilingEntry> ceilings);

// The whole answer, keys in byte order: freshness against `now_s` (none:
// the clock could not be read, age 0), stale after 15 s; a policy without a
// limiting factor gets the ceilings' one.
[[nodiscard]] nlohmann::json autotuner_status_json(brovand_autotuner::telemetry::AutotunerStatus status,
                                                   std::span<const FrequencyCeilingEntry> ceilings,
                                                   std::optional<std::uint64_t> now_s, bool live_command_channel);

}  // namespace brovand_api::rest
