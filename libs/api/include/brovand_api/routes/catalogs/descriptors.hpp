#pragma once
// The read-only descriptor documents: other firmwares' interfaces that
// operators migrate from and this system's own vocabularies and policies.
// Every object comes out in byte order of its keys at every depth; f32
// values are widened to f64. All but three are built from constants on each
// request: the audit history and the boot timeline copy live state, and the
// update capability tests for the release key file.

#include <brovand_api/http/types.hpp>
#include <brovand_common/fs.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brovand_api::rest {

// The constant documents, each a complete compact body.
[[nodiscard]] std::string vnish_overlay_document();
[[nodiscard]] std::string vnish_schema_document();
[[nodiscard]] std::string luxos_status_codes_document();
[[nodiscard]] std::string luxos_responses_document();
[[nodiscard]] std::string luxos_web_map_document();
[[nodiscard]] std::string luxos_architecture_document();
[[nodiscard]] std::string proto_wire_types_document();
[[nodiscard]] std::string network_config_schema_document();
[[nodiscard]] std::string dps_document();
[[nodiscard]] std::string cooling_modes_document();
[[nodiscard]] std::string tuning_constraints_document();
[[nodiscard]] std::string sensor_outlier_document();
[[nodiscard]] std::string failover_policy_document();
[[nodiscard]] std::string error_vocab_document();
[[nodiscard]] std::string state_machine_document();
[[nodiscard]] std::string recovery_actions_document();
[[nodiscard]] std::string psu_bypass_matrix_document();
[[nodiscard]] std::string psu_catalog_document();
[[nodiscard]] std::string thermal_sensors_document();
[[nodiscard]] std::string cold_environment_document();
[[nodiscard]] std::string stratum_protocol_document();
[[nodiscard]] std::string mining_ramp_document();
[[nodiscard]] std::string power_presets_document();
[[nodiscard]] std::string cgminer_catalog_document();

struct DescriptorDocument {
    std::string_view path;
    std::string (*build)();
};
// The 24 constant descriptor paths with their documents.
[[nodiscard]] std::span<const DescriptorDocument> descriptor_documents();

// "emergency_shutdown" at or above panic, "throttle_power" at or above hot,
// "hold" at or above target, else "mine" (NaN included).
[[nodiscard]] std::string_view thermal_sample_verdict(float sample_c, float target_c, float hot_c, float panic_c);

// The cold-environment target for a user target and an optional ambient
// reading, with the default policy (threshold 27, downshift at most 10,
// floor 35).
[[nodiscard]] float cold_effective_target(float user_target_c, std::optional<float> ambient_c);

// The release public key whose presence makes signed updates enforced.
inline constexpr std::string_view RELEASE_KEY_PATH = "/etc/brovaos/release_ed25519.pub";

// The update-capability body for a root: the key file tested, never read.
[[nodiscard]] std::string update_capability_document(const brovand_common::fs::Root& root);

// GET /api/history/audit, /api/system/boot_timeline,
// /api/system/update_capability and the 24 constant descriptor paths.
[[nodiscard]] http::RouteList descriptor_routes();

}  // namespace brovand_api::rest
