#include <brovand/config/heater.hpp>

#include <brovand_common/decode.hpp>

namespace brovand::config {

namespace decode = brovand_common::decode;
using decode::field;

const decode::RecordSpec<LegacyHeaterConfig>& decode_spec(std::type_identity<LegacyHeaterConfig>) {
    using C = LegacyHeaterConfig;
    static const decode::RecordSpec<C> spec = decode::record<C>(
        "LegacyHeaterConfig", decode::UnknownKeys::Refuse,
        {field<&C::target_watts>("target_watts"), field<&C::night_mode>("night_mode"),
         field<&C::night_start_hour>("night_start_hour"), field<&C::night_end_hour>("night_end_hour"),
         field<&C::night_target_watts>("night_target_watts")});
    return spec;
}

}  // namespace brovand::config
