#pragma once
// The resume state "state.toml": the last-known-good operating point of every
// tuned chain, with a fingerprint of the hardware it was found on. A later
// tuning run reuses it only on the same hardware.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <brovand_autotuner/profile.hpp>

namespace brovand_autotuner::tuner {

// f(V) = a·V² + b·V + c, V in volts, f in MHz.
struct QuadraticFunc {
    double a = 0.0;
    double b = 0.0;
    double c = 0.0;
    friend bool operator==(const QuadraticFunc&, const QuadraticFunc&) = default;
};

struct ChainHardwareFingerprint {
    std::uint8_t chain_id = 0;
    // The hex digits after "BM" (4962 for BM1362); 0 when they do not parse.
    std::uint16_t chip_id = 0;
    std::uint8_t chip_count = 0;
    std::optional<std::string> eeprom_serial;
    std::optional<std::string> eeprom_fingerprint;
    std::optional<std::uint8_t> dspic_fw_byte;

    // The API's view: the same keys, only present optionals, keys in byte order.
    [[nodiscard]] nlohmann::json serialize_json() const;

    friend bool operator==(const ChainHardwareFingerprint&, const ChainHardwareFingerprint&) = default;
};

struct AutotunerHardwareFingerprint {
    // Key of the machine's capability profile.
    std::optional<std::string> platform;
    // Ascending chain id.
    std::vector<ChainHardwareFingerprint> chains;
    friend bool operator==(const AutotunerHardwareFingerprint&, const AutotunerHardwareFingerprint&) = default;
};

struct LastKnownGoodChipState {
    std::uint8_t chip_index = 0;
    std::uint16_t operating_mhz = 0;
    std::uint16_t max_stable_mhz = 0;
    std::uint16_t voltage_mv = 0;
    profile::ChipGrade grade = profile::ChipGrade::A;
    double error_rate = 0.0;
    // Both present or both absent.
    std::optional<QuadraticFunc> mcr_curve;
    std::optional<double> mcr_rms_error_mhz;
    friend bool operator==(const LastKnownGoodChipState&, const LastKnownGoodChipState&) = default;
};

struct LastKnownGoodChainState {
    std::uint8_t chain_id = 0;
    std::uint8_t chip_count = 0;
    std::uint16_t voltage_mv = 0;
    double avg_freq_mhz = 0.0;
    double estimated_power_w = 0.0;
    double estimated_efficiency_jth = 0.0;
    std::vector<LastKnownGoodChipState> chips;
    friend bool operator==(const LastKnownGoodChainState&, const LastKnownGoodChainState&) = default;
};

struct AutotunerResumeState {
    // The writer writes 1; only 1 matches.
    std::uint32_t version = 1;
    std::uint64_t saved_at_unix_s = 0;
    AutotunerHardwareFingerprint fingerprint;
    // Ascending chain id.
    std::vector<LastKnownGoodChainState> chains;
    friend bool operator==(const AutotunerResumeState&, const AutotunerResumeState&) = default;
};

// The file's TOML text. Fails with Config "state serialize error: ..." for a
// text that is not UTF-8 (no reader could read it back).
[[nodiscard]] std::expected<std::string, TunerError> resume_state_to_toml(const AutotunerResumeState& state);
// Reads the file's text: unknown keys skipped at every level, nested records
// also in array form, integers range-checked (a TOML float refused), floats
// also from integers. Fails with Config "state parse error: <report>".
[[nodiscard]] std::expected<AutotunerResumeState, TunerError> resume_state_from_toml(std::string_view text);

}  // namespace brovand_autotuner::tuner
