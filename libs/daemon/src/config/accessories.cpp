#include <brovand/config/accessories.hpp>

#include <brovand_common/decode.hpp>

namespace brovand::config {

namespace decode = brovand_common::decode;
using decode::field;
using decode::UnknownKeys;

const decode::RecordSpec<BridgeConfig>& decode_spec(std::type_identity<BridgeConfig>) {
    using C = BridgeConfig;
    static const decode::RecordSpec<C> spec = decode::record<C>(
        "BridgeConfig", UnknownKeys::Refuse,
        {field<&C::enabled>("enabled"), field<&C::gateway_override>("gateway_override"),
         field<&C::heartbeat_interval_s>("heartbeat_interval_s"),
         field<&C::telemetry_poll_heating_s>("telemetry_poll_heating_s"),
         field<&C::telemetry_poll_idle_s>("telemetry_poll_idle_s"), field<&C::feed_thermal>("feed_thermal")});
    return spec;
}

}  // namespace brovand::config

namespace brovand_hal::led {

namespace decode = brovand_common::decode;
using decode::field;
using decode::UnknownKeys;

const decode::RecordSpec<LedSettings>& decode_spec(std::type_identity<LedSettings>) {
    using C = LedSettings;
    static const decode::RecordSpec<C> spec = decode::record<C>(
        "LedConfig", UnknownKeys::Refuse,
        {field<&C::enabled>("enabled"), field<&C::heartbeat_on_ms>("heartbeat_on_ms"),
         field<&C::heartbeat_off_ms>("heartbeat_off_ms"), field<&C::locate_pattern>("locate_pattern"),
         field<&C::locate_duration_s>("locate_duration_s"),
         field<&C::flash_on_accepted_share>("flash_on_accepted_share"),
         field<&C::flash_on_rejected_share>("flash_on_rejected_share"),
         field<&C::night_mode_disable>("night_mode_disable"),
         field<&C::celebration_on_lucky_share>("celebration_on_lucky_share"),
         field<&C::chain_status_blink_codes>("chain_status_blink_codes")});
    return spec;
}

}  // namespace brovand_hal::led

namespace brovand::config {

const decode::RecordSpec<WatchdogConfig>& decode_spec(std::type_identity<WatchdogConfig>) {
    using C = WatchdogConfig;
    static const decode::RecordSpec<C> spec = decode::record<C>(
        "WatchdogConfig", UnknownKeys::Refuse,
        {field<&C::enabled>("enabled"), field<&C::timeout_s>("timeout_s"),
         field<&C::kick_interval_s>("kick_interval_s")});
    return spec;
}

}  // namespace brovand::config
