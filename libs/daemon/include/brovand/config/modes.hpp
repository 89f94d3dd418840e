#pragma once
// [mode]: the active operating mode and the settings of home and hacker mode.
// Every key has a default; a default-constructed record is what an absent or
// empty table yields (HomeModeConfig{} and HomePoolConfig{} included).

#include <brovand_common/secret.hpp>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>

namespace brovand::config {

// mode.home.sensor: an external room-temperature sensor.
struct HomeSensorConfig {
    std::string url{};
    std::uint16_t poll_interval_s = 60;

    friend bool operator==(const HomeSensorConfig&, const HomeSensorConfig&) = default;
};

// mode.home.homeassistant: a Home Assistant entity as room-temperature source.
struct HomeAssistantConfig {
    std::string entity_id{};

    friend bool operator==(const HomeAssistantConfig&, const HomeAssistantConfig&) = default;
};

// mode.home.night_mode: night-time power reduction of home mode.
struct HomeNightModeConfig {
    bool enabled = false;
    std::uint8_t start_hour = 22;
    std::uint8_t end_hour = 7;
    std::uint8_t max_fan_pwm = 30;
    std::uint8_t power_reduction_pct = 40;

    friend bool operator==(const HomeNightModeConfig&, const HomeNightModeConfig&) = default;
};

// Built-in solo pool of home mode.
inline constexpr std::string_view DEFAULT_HOME_POOL_URL = "stratum+tcp://solo.brova.test:3333";

// mode.home.pool: the pool home mode mines on.
struct HomePoolConfig {
    std::string url = std::string(DEFAULT_HOME_POOL_URL);
    std::string worker = "brovaos-home";
    brovand_common::SecretString password{"x"};

    friend bool operator==(const HomePoolConfig&, const HomePoolConfig&) = default;
};

// mode.home. `preset`, `temp_source` and `currency` are free text here; the
// mode logic and validation interpret them.
struct HomeModeConfig {
    std::string preset = "medium";
    std::uint32_t target_watts = 0;
    std::string temp_source = "manual";
    float room_temp_c = 21.0F;
    float electricity_rate = 0.12F;
    std::string currency = "USD";
    bool electricity_rate_calibrated = false;
    HomeSensorConfig sensor{};
    HomeAssistantConfig homeassistant{};
    HomeNightModeConfig night_mode{};
    HomePoolConfig pool{};

    friend bool operator==(const HomeModeConfig&, const HomeModeConfig&) = default;
};

// mode.hacker. The permissions default to granted: they only take effect
// while hacker mode is the active mode.
struct HackerModeConfig {
    bool enable_raw_registers = true;
    bool enable_i2c_access = true;
    bool enable_asic_commands = true;
    bool enable_pid_override = true;
    std::uint16_t max_frequency_mhz = 900;
    std::uint8_t max_voltage_pic = 50;
    std::uint8_t dangerous_temp_override = 85;

    friend bool operator==(const HackerModeConfig&, const HackerModeConfig&) = default;
};

// [mode]. `active` is kept exactly as written; the mode logic interprets it.
struct ModeConfig {
    std::string active = "standard";
    HomeModeConfig home{};
    HackerModeConfig hacker{};

    friend bool operator==(const ModeConfig&, const ModeConfig&) = default;
};

// Debug forms ("HomePoolConfig { url: \"...\", worker: \"...\", password: \"***\" }");
// the pool password shows masked.
std::ostream& operator<<(std::ostream& os, const HomeSensorConfig& c);
std::ostream& operator<<(std::ostream& os, const HomeAssistantConfig& c);
std::ostream& operator<<(std::ostream& os, const HomeNightModeConfig& c);
std::ostream& operator<<(std::ostream& os, const HomePoolConfig& c);
std::ostream& operator<<(std::ostream& os, const HomeModeConfig& c);
std::ostream& operator<<(std::ostream& os, const HackerModeConfig& c);
std::ostream& operator<<(std::ostream& os, const ModeConfig& c);

const brovand_common::decode::RecordSpec<HomeSensorConfig>& decode_spec(std::type_identity<HomeSensorConfig>);
const brovand_common::decode::RecordSpec<HomeAssistantConfig>& decode_spec(std::type_identity<HomeAssistantConfig>);
const brovand_common::decode::RecordSpec<HomeNightModeConfig>& decode_spec(std::type_identity<HomeNightModeConfig>);
const brovand_common::decode::RecordSpec<HomePoolConfig>& decode_spec(std::type_identity<HomePoolConfig>);
const brovand_common::decode::RecordSpec<HomeModeConfig>& decode_spec(std::type_identity<HomeModeConfig>);
const brovand_common::decode::RecordSpec<HackerModeConfig>& decode_spec(std::type_identity<HackerModeConfig>);
const brovand_common::decode::RecordSpec<ModeConfig>& decode_spec(std::type_identity<ModeConfig>);

}  // namespace brovand::config
