#include <brovand_api/routes/autotuner/saved_preset_status.hpp>

#include <brovand_api/nullable_json.hpp>

#include <nlohmann/json.hpp>

namespace brovand_api::rest {

namespace {

using nullable_json::optional_or_null;

using nlohmann::json;

}  // namespace

brovand_autotuner::telemetry::AutotunerPolicyStatus saved_preset_status_of(
    const brovand_api_types::hardware_info::AutotunerPresetStatus& s) {
    brovand_autotuner::telemetry::AutotunerPolicyStatus p;
    p.requested_preset = s.requested_preset;
    p.effective_preset = s.effective_preset;
    p.requested_preset_supported = s.requested_preset_supported;
    p.requested_preset_display_name = s.requested_preset_display_name;
    p.effective_preset_display_name = s.effective_preset_display_name;
    p.requested_preset_reason = s.requested_preset_reason;
    p.degraded_from_requested = s.degraded_from_requested;
    p.capabilities = s.capabilities;
    p.active_objective = s.active_objective;
    p.active_limiting_factor = s.active_limiting_factor;
    p.safety_override = s.safety_override;
    return p;
}

json serialize_preset_capabilities(const std::optional<brovand_autotuner::config::CapabilityProfile>& capabilities) {
    if (!capabilities) return nullptr;
    const auto& c = *capabilities;
    json o = json::object();
    o["dvfs_runtime_supported"] = c.dvfs_runtime_supported;
    o["family_key"] = c.family_key;
    o["mixed_family_ready"] = c.mixed_family_ready;
    o["profile_key"] = c.profile_key;
    o["quiet_home_presets"] = c.quiet_home_presets;
    o["supported_preset_slugs"] = c.supported_preset_slugs;
    o["voltage_control"] = c.voltage_control;
    o["voltage_optimization_supported"] = c.voltage_optimization_supported;
    return o;
}

json serialize_saved_preset_status(const std::optional<brovand_autotuner::telemetry::AutotunerPolicyStatus>& status) {
    if (!status) return nullptr;
    const auto& s = *status;
    json o = json::object();
    o["active_limiting_factor"] = optional_or_null(s.active_limiting_factor);
    o["active_objective"] = optional_or_null(s.active_objective);
    o["capabilities"] = serialize_preset_capabilities(s.capabilities);
    o["degraded_from_requested"] = s.degraded_from_requested;
    o["effective_preset"] = optional_or_null(s.effective_preset);
    o["effective_preset_display_name"] = optional_or_null(s.effective_preset_display_name);
    o["requested_preset"] = optional_or_null(s.requested_preset);
    o["requested_preset_display_name"] = optional_or_null(s.requested_preset_display_name);
    o["requested_preset_reason"] = optional_or_null(s.requested_preset_reason);
    o["requested_preset_supported"] = s.requested_preset_supported ? json(*s.requested_preset_supported) : json(nullptr);
    o["safety_override"] = optional_or_null(s.safety_override);
    return o;
}

json serialize_saved_preset_status(const std::optional<brovand_api_types::hardware_info::AutotunerPresetStatus>& status) {
    if (!status) return nullptr;
    return serialize_saved_preset_status(std::optional(saved_preset_status_of(*status)));
}

}  // namespace brovand_api::rest
