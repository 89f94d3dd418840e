#include <brovand_api/rest/late/saved_preset_status.hpp>

#include <nlohmann/json.hpp>

namespace brovand_api::rest::late {

namespace {

using nlohmann::json;

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json capabilities_json(const brovand_api_types::hardware_info::CapabilitySummary& c) {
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

}  // namespace

json serialize_saved_preset_status(const std::optional<brovand_api_types::hardware_info::AutotunerPresetStatus>& status) {
    if (!status) return nullptr;
    const auto& s = *status;
    json o = json::object();
    o["active_limiting_factor"] = optional_text(s.active_limiting_factor);
    o["active_objective"] = optional_text(s.active_objective);
    o["capabilities"] = s.capabilities ? capabilities_json(*s.capabilities) : json(nullptr);
    o["degraded_from_requested"] = s.degraded_from_requested;
    o["effective_preset"] = optional_text(s.effective_preset);
    o["effective_preset_display_name"] = optional_text(s.effective_preset_display_name);
    o["requested_preset"] = optional_text(s.requested_preset);
    o["requested_preset_display_name"] = optional_text(s.requested_preset_display_name);
    o["requested_preset_reason"] = optional_text(s.requested_preset_reason);
    o["requested_preset_supported"] = s.requested_preset_supported;
    o["safety_override"] = optional_text(s.safety_override);
    return o;
}

json serialize_saved_preset_status(const std::optional<brovand_autotuner::telemetry::AutotunerPolicyStatus>& status) {
    if (!status) return nullptr;
    const auto& s = *status;
    std::optional<brovand_api_types::hardware_info::AutotunerPresetStatus> view{
        brovand_api_types::hardware_info::AutotunerPresetStatus{
            .requested_preset = s.requested_preset,
            .effective_preset = s.effective_preset,
            .requested_preset_display_name = s.requested_preset_display_name,
            .effective_preset_display_name = s.effective_preset_display_name,
            .requested_preset_reason = s.requested_preset_reason,
            .capabilities = std::nullopt,
            .active_objective = s.active_objective,
            .active_limiting_factor = s.active_limiting_factor,
            .safety_override = s.safety_override,
            .degraded_from_requested = s.degraded_from_requested,
            .requested_preset_supported = s.requested_preset_supported.value_or(false),
        }};
    if (s.capabilities) {
        const auto& c = *s.capabilities;
        view->capabilities = brovand_api_types::hardware_info::CapabilitySummary{
            .profile_key = c.profile_key,
            .family_key = c.family_key,
            .voltage_control = c.voltage_control,
            .supported_preset_slugs = c.supported_preset_slugs,
            .quiet_home_presets = c.quiet_home_presets,
            .voltage_optimization_supported = c.voltage_optimization_supported,
            .dvfs_runtime_supported = c.dvfs_runtime_supported,
            .mixed_family_ready = c.mixed_family_ready,
        };
    }
    json o = serialize_saved_preset_status(view);
    if (!s.requested_preset_supported) o["requested_preset_supported"] = nullptr;
    return o;
}

}  // namespace brovand_api::rest::late
