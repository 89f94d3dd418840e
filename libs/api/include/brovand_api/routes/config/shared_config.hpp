#pragma once
// The shared configuration: the few settings that fleet tools manage the same
// way on every miner firmware (host name, primary pool, frequency, voltage,
// mining switch, thermal target, metrics authentication), as one view and
// one partial patch; and the configuration read and patch routes.

#include <brovand_api/http/types.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_api/config/config_table.hpp>
#include <brovand_api_types/hardware_info.hpp>
#include <brovand_common/decode.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

namespace brovand_api {
struct AppState;
}

namespace brovand_api::rest {

// ---- the patch ---------------------------------------------------------------
// Every member is optional; absent or null leaves its part alone. Members
// the system has no counterpart for are either refused by name or accepted
// without effect.

struct SharedNetworkPatch {
    std::optional<std::string> hostname;
    std::optional<std::string> ssid;           // refused
    std::optional<std::string> wifi_password;  // refused
};

struct SharedPoolPatch {
    std::optional<std::string> url;
    std::optional<std::uint16_t> port;
    std::optional<std::string> worker;
    std::optional<std::string> password;
    std::optional<std::string> protocol;
    std::optional<bool> enabled;  // no effect: the primary pool is always on
};

struct SharedMiningPatch {
    std::optional<bool> enabled;
    std::optional<float> frequency_mhz;
    std::optional<std::uint16_t> voltage_mv;
    std::optional<bool> overclock_enabled;  // no effect
};

struct SharedThermalPatch {
    std::optional<std::uint8_t> target_temp_c;
    std::optional<std::uint8_t> manual_fan_speed_pct;  // refused
};

struct SharedAuthPatch {
    std::optional<bool> metrics_require_auth;
    std::optional<bool> allow_unsigned_ota;  // no effect
};

struct SharedConfigPatch {
    std::optional<SharedNetworkPatch> network;
    std::optional<SharedPoolPatch> primary_pool;
    std::optional<SharedPoolPatch> fallback_pool;  // refused whole
    std::optional<SharedMiningPatch> mining;
    std::optional<SharedThermalPatch> thermal;
    std::optional<SharedAuthPatch> auth;
};

const brovand_common::decode::RecordSpec<SharedNetworkPatch>& decode_spec(std::type_identity<SharedNetworkPatch>);
const brovand_common::decode::RecordSpec<SharedPoolPatch>& decode_spec(std::type_identity<SharedPoolPatch>);
const brovand_common::decode::RecordSpec<SharedMiningPatch>& decode_spec(std::type_identity<SharedMiningPatch>);
const brovand_common::decode::RecordSpec<SharedThermalPatch>& decode_spec(std::type_identity<SharedThermalPatch>);
const brovand_common::decode::RecordSpec<SharedAuthPatch>& decode_spec(std::type_identity<SharedAuthPatch>);
const brovand_common::decode::RecordSpec<SharedConfigPatch>& decode_spec(std::type_identity<SharedConfigPatch>);

// The stored pool URL with its port replaced by `port`. A URL with "://"
// keeps scheme, user information and host and gets its port replaced, or
// appended when it has none (an IPv6 host's colons are no port); anything
// else has the text after its last colon replaced, and stays as it is
// without a colon.
[[nodiscard]] std::string replace_pool_url_port(std::string_view url, std::uint16_t port);

// Writes the given parts of `patch` into `document` (adding the top-level
// table of every given part when missing). Refusals: "network.ssid and
// network.wifiPassword are not supported on BROVA_OS", the pool URL
// checker's text, "fallbackPool is not supported on BROVA_OS yet",
// "thermal.manualFanSpeedPct is not supported on BROVA_OS". A part whose
// table exists but is no table is skipped.
[[nodiscard]] std::expected<void, std::string> apply_shared_config_patch(TomlValue& document,
                                                                         const SharedConfigPatch& patch);

// ---- the view ----------------------------------------------------------------

struct SharedNetworkView {
    std::string hostname;
    std::optional<std::string> ipv4;
    std::optional<std::string> ssid;
};

struct SharedPoolView {
    std::string url;
    std::optional<std::uint16_t> port;
    std::string worker;
    bool password_set = false;
    std::optional<std::string> protocol;
    bool enabled = true;
};

struct SharedMiningView {
    bool enabled = false;
    std::optional<float> frequency_mhz;
    std::optional<std::uint16_t> voltage_mv;
    std::optional<bool> overclock_enabled;
};

struct SharedThermalView {
    std::optional<std::uint8_t> target_temp_c;
    std::optional<std::uint8_t> manual_fan_speed_pct;
};

struct SharedAuthView {
    bool password_set = false;
    bool metrics_require_auth = false;
    bool allow_unsigned_ota = false;
    bool session_auth = true;
};

struct SharedConfigView {
    std::uint8_t schema = 1;
    std::string family = "antminer";
    std::string device_model;
    std::string board_target;
    std::optional<std::string> board_version;
    SharedNetworkView network;
    SharedPoolView primary_pool;
    std::optional<SharedPoolView> fallback_pool;
    SharedMiningView mining;
    SharedThermalView thermal;
    SharedAuthView auth;
};

// The view from the document, a copy of the runtime state and the resolved
// identity (or the unresolved placeholder). Reads "/etc/hostname", the
// configured pools and the authentication store, and runs `ip` for eth0's
// address: blocking work. Never fails.
[[nodiscard]] SharedConfigView build_shared_config_view(const AppState& state, const TomlValue& document,
                                                        const MinerState& runtime,
                                                        const brovand_api_types::hardware_info::HardwareInfo& info);

// The record in member order (GET), f32 in its own shortest form.
[[nodiscard]] std::string shared_config_view_json(const SharedConfigView& view);
// The same as a generic value (keys sorted, f32 widened), for answers that
// embed it.
[[nodiscard]] nlohmann::json shared_config_view_value(const SharedConfigView& view);

// ---- the routes ----------------------------------------------------------------

// The shared patch after the body was read: gate `config-rw`, then load,
// apply, check, save and answer {config, config_path, status} or the save's
// error answer. Blocking.
[[nodiscard]] http::Response patch_shared_config(const AppState& state, const SharedConfigPatch& patch);

// GET /api/config/shared's answer. Blocking.
[[nodiscard]] http::Response shared_config_answer(const AppState& state);

// GET /api/config's answer: the running server's settings, the firmware
// version and the mode in force.
[[nodiscard]] http::Response config_summary_answer(const AppState& state);

// GET and POST /api/config, GET and POST /api/config/shared.
[[nodiscard]] http::RouteList config_store_routes();

}  // namespace brovand_api::rest
