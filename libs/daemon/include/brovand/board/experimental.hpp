#pragma once
// Switches for experimental behaviour of the serial-chain bring-up, kept in a
// small optional TOML file apart from the main configuration. The bring-up
// reads it every time it runs; a missing, unreadable or faulty file never
// stops it: the switches then keep their defaults.

#include <brovand_common/fs.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

namespace brovand_common::decode {
template <class R>
class RecordSpec;
}

namespace brovand::experimental {

inline constexpr std::string_view DEFAULT_PATH = "/etc/brovand-experimental.toml";
// Replaces DEFAULT_PATH when set (an empty value included).
inline constexpr std::string_view PATH_ENV = "BROVAND_EXPERIMENTAL_TOML";

// The whole document. Undeclared keys are skipped, so a file written for a
// later version still reads.
struct ExperimentalConfig {
    // Bad responses tolerated when a chain enumerates only partly.
    std::uint8_t rambo_mode_max_bad_responses = 0;
    // Hash boards may be switched off on miners without a PIC controller.
    bool allow_disabling_hashboards_on_nopic_miners = false;
    // Lowest fan PWM duty the path may set.
    std::uint8_t min_fan_pwm_floor = 25;
    bool disable_bootstrap_check = false;
    // Placeholder telemetry at start-up.
    bool send_dummy_telemetry_on_startup = false;

    friend bool operator==(const ExperimentalConfig&, const ExperimentalConfig&) = default;
};

const brovand_common::decode::RecordSpec<ExperimentalConfig>& decode_spec(std::type_identity<ExperimentalConfig>);

// Reads a whole document; the error is the operator's report ("TOML parse
// error at line ...", every line ending in "\n").
[[nodiscard]] std::expected<ExperimentalConfig, std::string> parse_toml(std::string_view text);

// The file's path: the variable's value when set, else DEFAULT_PATH.
[[nodiscard]] std::string config_path();

// Reads the file afresh and logs one event about it; any fault gives the
// defaults. Never fails.
[[nodiscard]] ExperimentalConfig load(const brovand_common::fs::Root& root);

}  // namespace brovand::experimental
