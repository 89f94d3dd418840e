#pragma once
// The JSON form of the autotuner's preset view that the resolved hardware
// identity carries.

#include <brovand_api_types/hardware_info.hpp>
#include <brovand_autotuner/telemetry/records.hpp>

#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace brovand_api::rest::late {

// null when absent; otherwise an object with its keys in byte order, absent
// texts as null and the capability summary as null or an object.
[[nodiscard]] nlohmann::json serialize_saved_preset_status(
    const std::optional<brovand_api_types::hardware_info::AutotunerPresetStatus>& status);
// The same form for the policy the autotuner publishes in its status, whose
// requested_preset_supported may be unknown (null).
[[nodiscard]] nlohmann::json serialize_saved_preset_status(
    const std::optional<brovand_autotuner::telemetry::AutotunerPolicyStatus>& status);

}  // namespace brovand_api::rest::late
