#pragma once
// [heater]: the older form of the home-heating settings, still read so the
// load step can carry its values over into [mode.home]. The root holds it as
// an optional record: an absent section and an empty one differ.

#include <cstdint>
#include <type_traits>

namespace brovand_common::decode {
template <class R>
class RecordSpec;
}

namespace brovand::config {

struct LegacyHeaterConfig {
    std::uint32_t target_watts = 0;
    bool night_mode = false;
    std::uint8_t night_start_hour = 22;
    std::uint8_t night_end_hour = 7;
    std::uint32_t night_target_watts = 0;

    friend bool operator==(const LegacyHeaterConfig&, const LegacyHeaterConfig&) = default;
};

const brovand_common::decode::RecordSpec<LegacyHeaterConfig>& decode_spec(std::type_identity<LegacyHeaterConfig>);

}  // namespace brovand::config
