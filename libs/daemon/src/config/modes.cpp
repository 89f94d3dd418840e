#include <brovand/config/modes.hpp>

#include <brovand_common/decode.hpp>
#include <brovand_common/text.hpp>

#include <ostream>

namespace brovand::config {

namespace decode = brovand_common::decode;
namespace text = brovand_common::text;
using decode::field;
using decode::UnknownKeys;

const decode::RecordSpec<HomeSensorConfig>& decode_spec(std::type_identity<HomeSensorConfig>) {
    using C = HomeSensorConfig;
    static const decode::RecordSpec<C> spec = decode::record<C>(
        "HomeSensorConfig", UnknownKeys::Refuse,
        {field<&C::url>("url"), field<&C::poll_interval_s>("poll_interval_s")});
    return spec;
}

const decode::RecordSpec<HomeAssistantConfig>& decode_spec(std::type_identity<HomeAssistantConfig>) {
    using C = HomeAssistantConfig;
    static const decode::RecordSpec<C> spec =
        decode::record<C>("HomeAssistantConfig", UnknownKeys::Refuse, {field<&C::entity_id>("entity_id")});
    return spec;
}

const decode::RecordSpec<HomeNightModeConfig>& decode_spec(std::type_identity<HomeNightModeConfig>) {
    using C = HomeNightModeConfig;
    static const decode::RecordSpec<C> spec = decode::record<C>(
        "HomeNightModeConfig", UnknownKeys::Refuse,
        {field<&C::enabled>("enabled"), field<&C::start_hour>("start_hour"), field<&C::end_hour>("end_hour"),
         field<&C::max_fan_pwm>("max_fan_pwm"), field<&C::power_reduction_pct>("power_reduction_pct")});
    return spec;
}

const decode::RecordSpec<HomePoolConfig>& decode_spec(std::type_identity<HomePoolConfig>) {
    using C = HomePoolConfig;
    static const decode::RecordSpec<C> spec = decode::record<C>(
        "HomePoolConfig", UnknownKeys::Refuse,
        {field<&C::url>("url"), field<&C::worker>("worker"), field<&C::password>("password")});
    return spec;
}

const decode::RecordSpec<HomeModeConfig>& decode_spec(std::type_identity<HomeModeConfig>) {
    using C = HomeModeConfig;
    static const decode::RecordSpec<C> spec = decode::record<C>(
        "HomeModeConfig", UnknownKeys::Refuse,
        {field<&C::preset>("preset"), field<&C::target_watts>("target_watts"),
         field<&C::temp_source>("temp_source"), field<&C::room_temp_c>("room_temp_c"),
         field<&C::electricity_rate>("electricity_rate"), field<&C::currency>("currency"),
         field<&C::electricity_rate_calibrated>("electricity_rate_calibrated"), field<&C::sensor>("sensor"),
         field<&C::homeassistant>("homeassistant"), field<&C::night_mode>("night_mode"),
         field<&C::pool>("pool")});
    return spec;
}

const decode::RecordSpec<HackerModeConfig>& decode_spec(std::type_identity<HackerModeConfig>) {
    using C = HackerModeConfig;
    static const decode::RecordSpec<C> spec = decode::record<C>(
        "HackerModeConfig", UnknownKeys::Refuse,
        {field<&C::enable_raw_registers>("enable_raw_registers"),
         field<&C::enable_i2c_access>("enable_i2c_access"),
         field<&C::enable_asic_commands>("enable_asic_commands"),
         field<&C::enable_pid_override>("enable_pid_override"),
         field<&C::max_frequency_mhz>("max_frequency_mhz"), field<&C::max_voltage_pic>("max_voltage_pic"),
         field<&C::dangerous_temp_override>("dangerous_temp_override")});
    return spec;
}

const decode::RecordSpec<ModeConfig>& decode_spec(std::type_identity<ModeConfig>) {
    using C = ModeConfig;
    static const decode::RecordSpec<C> spec = decode::record<C>(
        "ModeConfig", UnknownKeys::Refuse,
        {field<&C::active>("active"), field<&C::home>("home"), field<&C::hacker>("hacker")});
    return spec;
}

// ---- debug forms ----------------------------------------------------------

namespace {

std::string debug(const HomeSensorConfig& c) {
    return text::debug_struct("HomeSensorConfig")
        .field("url", text::debug(c.url))
        .field("poll_interval_s", text::debug(c.poll_interval_s))
        .finish();
}

std::string debug(const HomeAssistantConfig& c) {
    return text::debug_struct("HomeAssistantConfig").field("entity_id", text::debug(c.entity_id)).finish();
}

std::string debug(const HomeNightModeConfig& c) {
    return text::debug_struct("HomeNightModeConfig")
        .field("enabled", text::debug(c.enabled))
        .field("start_hour", text::debug(c.start_hour))
        .field("end_hour", text::debug(c.end_hour))
        .field("max_fan_pwm", text::debug(c.max_fan_pwm))
        .field("power_reduction_pct", text::debug(c.power_reduction_pct))
        .finish();
}

std::string debug(const HomePoolConfig& c) {
    return text::debug_struct("HomePoolConfig")
        .field("url", text::debug(c.url))
        .field("worker", text::debug(c.worker))
        .field("password", text::debug(c.password.redacted()))
        .finish();
}

std::string debug(const HomeModeConfig& c) {
    return text::debug_struct("HomeModeConfig")
        .field("preset", text::debug(c.preset))
        .field("target_watts", text::debug(c.target_watts))
        .field("temp_source", text::debug(c.temp_source))
        .field("room_temp_c", text::debug(c.room_temp_c))
        .field("electricity_rate", text::debug(c.electricity_rate))
        .field("currency", text::debug(c.currency))
        .field("electricity_rate_calibrated", text::debug(c.electricity_rate_calibrated))
        .field("sensor", debug(c.sensor))
        .field("homeassistant", debug(c.homeassistant))
        .field("night_mode", debug(c.night_mode))
        .field("pool", debug(c.pool))
        .finish();
}

std::string debug(const HackerModeConfig& c) {
    return text::debug_struct("HackerModeConfig")
        .field("enable_raw_registers", text::debug(c.enable_raw_registers))
        .field("enable_i2c_access", text::debug(c.enable_i2c_access))
        .field("enable_asic_commands", text::debug(c.enable_asic_commands))
        .field("enable_pid_override", text::debug(c.enable_pid_override))
        .field("max_frequency_mhz", text::debug(c.max_frequency_mhz))
        .field("max_voltage_pic", text::debug(c.max_voltage_pic))
        .field("dangerous_temp_override", text::debug(c.dangerous_temp_override))
        .finish();
}

std::string debug(const ModeConfig& c) {
    return text::debug_struct("ModeConfig")
        .field("active", text::debug(c.active))
        .field("home", debug(c.home))
        .field("hacker", debug(c.hacker))
        .finish();
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const HomeSensorConfig& c) { return os << debug(c); }
std::ostream& operator<<(std::ostream& os, const HomeAssistantConfig& c) { return os << debug(c); }
std::ostream& operator<<(std::ostream& os, const HomeNightModeConfig& c) { return os << debug(c); }
std::ostream& operator<<(std::ostream& os, const HomePoolConfig& c) { return os << debug(c); }
std::ostream& operator<<(std::ostream& os, const HomeModeConfig& c) { return os << debug(c); }
std::ostream& operator<<(std::ostream& os, const HackerModeConfig& c) { return os << debug(c); }
std::ostream& operator<<(std::ostream& os, const ModeConfig& c) { return os << debug(c); }

}  // namespace brovand::config
