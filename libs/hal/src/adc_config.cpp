#include <brovand_hal/adc_config.hpp>

#include <cstddef>

namespace brovand_hal::adc {

namespace {

// Position of `key` among `names`, or names.size() when it is none of them;
// the key enums list their keys in the same order, followed by Skip.
template <std::size_t N>
std::size_t position(const std::array<std::string_view, N>& names, std::string_view key) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == key) return i;
    }
    return N;
}

}  // namespace

AdcBackendConfig::Ina226Key AdcBackendConfig::match_ina226_key(std::string_view key) {
    return static_cast<Ina226Key>(position(INA226_KEYS, key));
}

AdcBackendConfig::SysfsKey AdcBackendConfig::match_sysfs_key(std::string_view key) {
    return static_cast<SysfsKey>(position(SYSFS_KEYS, key));
}

AdcBackendConfig::SimulatedKey AdcBackendConfig::match_simulated_key(std::string_view key) {
    return static_cast<SimulatedKey>(position(SIMULATED_KEYS, key));
}

}  // namespace brovand_hal::adc
