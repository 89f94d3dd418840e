#pragma once
// [hashboard] and [psu]: how the hash boards' EEPROM is parsed, and which
// power supply drives the chains and how it is reached.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

namespace brovand_common::decode {
template <class R>
class RecordSpec;
}  // namespace brovand_common::decode

namespace brovand::config {

// [hashboard]
struct HashboardConfig {
    // Free text here: "auto", "bhb42" or "x21_aes" are checked by validation.
    std::string eeprom_parser = "auto";
    std::optional<std::string> eeprom_key_file;
    std::optional<std::string> decoded_reference_file;

    friend bool operator==(const HashboardConfig&, const HashboardConfig&) = default;
};

// [psu]
struct PsuConfig {
    std::string model = "APW121215a";
    // Output rail of the supply (not the chip rail of [mining]).
    std::uint32_t voltage_mv = 15200;
    std::uint8_t heartbeat_hz = 1;
    bool watchdog_enabled = true;
    std::uint8_t i2c_address = 0x10;
    // "kernel_i2c" or "gpio_bitbang", checked by validation.
    std::string transport = "kernel_i2c";
    // GPIO line, written as "gpio:907" or as a line label.
    std::optional<std::string> pwr_control_gpio;
    std::optional<std::uint32_t> power_target_w;
    std::optional<std::uint32_t> power_step_w;
    std::optional<double> hashrate_target_ths;
    std::optional<double> hashrate_step_ths;

    friend bool operator==(const PsuConfig&, const PsuConfig&) = default;
};

[[nodiscard]] const brovand_common::decode::RecordSpec<HashboardConfig>& decode_spec(
    std::type_identity<HashboardConfig>);
[[nodiscard]] const brovand_common::decode::RecordSpec<PsuConfig>& decode_spec(std::type_identity<PsuConfig>);

}  // namespace brovand::config
