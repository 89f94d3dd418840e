#include <brovand/config/hardware.hpp>

#include <brovand_common/decode.hpp>

namespace brovand::config {

namespace decode = brovand_common::decode;
using decode::field;
using decode::UnknownKeys;

const decode::RecordSpec<HashboardConfig>& decode_spec(std::type_identity<HashboardConfig>) {
    using R = HashboardConfig;
    static const decode::RecordSpec<R> spec = decode::record<R>(
        "HashboardConfig", UnknownKeys::Refuse,
        {field<&R::eeprom_parser>("eeprom_parser"), field<&R::eeprom_key_file>("eeprom_key_file"),
         field<&R::decoded_reference_file>("decoded_reference_file")});
    return spec;
}

const decode::RecordSpec<PsuConfig>& decode_spec(std::type_identity<PsuConfig>) {
    using R = PsuConfig;
    static const decode::RecordSpec<R> spec = decode::record<R>(
        "PsuConfig", UnknownKeys::Refuse,
        {field<&R::model>("model"), field<&R::voltage_mv>("voltage_mv"), field<&R::heartbeat_hz>("heartbeat_hz"),
         field<&R::watchdog_enabled>("watchdog_enabled"), field<&R::i2c_address>("i2c_address"),
         field<&R::transport>("transport"), field<&R::pwr_control_gpio>("pwr_control_gpio"),
         field<&R::power_target_w>("power_target_w"), field<&R::power_step_w>("power_step_w"),
         field<&R::hashrate_target_ths>("hashrate_target_ths"), field<&R::hashrate_step_ths>("hashrate_step_ths")});
    return spec;
}

}  // namespace brovand::config
