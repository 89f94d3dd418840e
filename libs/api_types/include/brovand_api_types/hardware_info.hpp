#pragma once
// The resolved hardware identity record: what board and chip family the
// daemon believes it runs on, how sure it is and what backs that belief,
// with the power supply and the autotuner's preset view beside it. Resolved
// by the daemon at start, read by every API surface.

#include <optional>
#include <string>
#include <vector>

namespace brovand_api_types::hardware_info {

// The autotuner's capability summary, as the resolution reports it (the
// autotuner's own CapabilityProfile).
struct CapabilitySummary {
    std::string profile_key;
    // "bm1362", ..., "mixed" or "unknown".
    std::string family_key;
    // "pic16", "dspic", "nopic", "unknown" or "mixed".
    std::string voltage_control;
    // Slugs of the presets this profile can run, in table order.
    std::vector<std::string> supported_preset_slugs;
    // The home presets (quiet_home, balanced_home) are usable.
    bool quiet_home_presets = false;
    // The tuner may lower the chain voltage.
    bool voltage_optimization_supported = false;
    bool dvfs_runtime_supported = false;
    bool mixed_family_ready = false;

    friend bool operator==(const CapabilitySummary&, const CapabilitySummary&) = default;
};

// The autotuner's preset view shown with the hardware record.
struct AutotunerPresetStatus {
    std::optional<std::string> requested_preset;
    std::optional<std::string> effective_preset;
    std::optional<std::string> requested_preset_display_name;
    std::optional<std::string> effective_preset_display_name;
    std::optional<std::string> requested_preset_reason;
    std::optional<CapabilitySummary> capabilities;
    std::optional<std::string> active_objective;
    std::optional<std::string> active_limiting_factor;
    std::optional<std::string> safety_override;
    bool degraded_from_requested = false;
    bool requested_preset_supported = false;

    friend bool operator==(const AutotunerPresetStatus&, const AutotunerPresetStatus&) = default;
};

struct HardwareInfo {
    std::string control_board;
    std::string chip_type;
    // "high", "medium", "low" or "unknown".
    std::string identification_confidence = "unknown";
    // "config_model:<text>" and/or "board_target:<text>", config first.
    std::vector<std::string> identification_sources;
    std::optional<std::string> identification_note = std::string("hardware identity has not been resolved");
    std::optional<std::string> miner_serial;
    std::optional<std::string> hb_type;
    std::optional<std::string> psu_model;
    std::optional<std::string> psu_fw_version;
    std::optional<std::string> psu_serial;
    std::optional<std::string> psu_voltage_range;
    bool psu_override_active = false;
    // "pic16", "dspic" or "nopic"; empty while the family is unknown.
    std::string voltage_control;
    bool sleep_wake_supported = false;
    std::optional<bool> fan_rpm_feedback;
    std::optional<AutotunerPresetStatus> autotuner;
    // The model name to show when the chip family alone does not name one;
    // blank counts as absent.
    std::optional<std::string> model_name;

    friend bool operator==(const HardwareInfo&, const HardwareInfo&) = default;
};

}  // namespace brovand_api_types::hardware_info
