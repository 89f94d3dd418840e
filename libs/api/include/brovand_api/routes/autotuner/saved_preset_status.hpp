#pragma once
// The JSON form of the tuner's preset policy, which the published autotuner
// status and the resolved hardware identity both carry. One writer serves
// both: the identity's record converts to the autotuner's.

#include <brovand_api_types/hardware_info.hpp>
#include <brovand_autotuner/telemetry/records.hpp>

#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace brovand_api::rest {

// The identity's preset record as the autotuner's policy record.
[[nodiscard]] brovand_autotuner::telemetry::AutotunerPolicyStatus saved_preset_status_of(
    const brovand_api_types::hardware_info::AutotunerPresetStatus& status);

// null when absent; otherwise an object with its eleven keys in byte order,
// absent values as null and the capability summary as null or an object.
[[nodiscard]] nlohmann::json serialize_saved_preset_status(
    const std::optional<brovand_autotuner::telemetry::AutotunerPolicyStatus>& status);
[[nodiscard]] nlohmann::json serialize_saved_preset_status(
    const std::optional<brovand_api_types::hardware_info::AutotunerPresetStatus>& status);

// null when absent, else the eight capability keys in byte order.
[[nodiscard]] nlohmann::json serialize_preset_capabilities(
    const std::optional<brovand_autotuner::config::CapabilityProfile>& capabilities);

}  // namespace brovand_api::rest
