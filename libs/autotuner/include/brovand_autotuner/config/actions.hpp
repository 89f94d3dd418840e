#pragma once
// What the tuning controllers decide and refuse, as the daemon's tuning tasks
// exchange and log them: the power-target controller's refusals and outcome,
// the DPS governor's and the bad-chip supervisor's actions, and the step of
// the hashrate-target stepper. Each prints in a debug form for log fields:
// the variant name alone, or with its named fields ("BoardReset { chain_id:
// 1, attempt: 2 }").

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>

namespace brovand_autotuner::config {

// ---- power-target controller ------------------------------------------------

namespace autotune_config_error {
struct Disabled {
    friend bool operator==(const Disabled&, const Disabled&) = default;
};
struct VoltageOverHardClamp {
    std::uint16_t measured_mv = 0;
    std::uint16_t clamp_mv = 0;
    friend bool operator==(const VoltageOverHardClamp&, const VoltageOverHardClamp&) = default;
};
struct HomeFanPwmOverCap {
    std::uint8_t fan_pwm = 0;
    std::uint8_t cap_pwm = 0;
    friend bool operator==(const HomeFanPwmOverCap&, const HomeFanPwmOverCap&) = default;
};
struct FrequencyBandInverted {
    std::uint16_t min_mhz = 0;
    std::uint16_t max_mhz = 0;
    friend bool operator==(const FrequencyBandInverted&, const FrequencyBandInverted&) = default;
};
struct SlewRateZero {
    friend bool operator==(const SlewRateZero&, const SlewRateZero&) = default;
};
struct TickSecondsZero {
    friend bool operator==(const TickSecondsZero&, const TickSecondsZero&) = default;
};
}  // namespace autotune_config_error

// Why the power-target controller refuses to engage.
struct AutotuneConfigError
    : std::variant<autotune_config_error::Disabled, autotune_config_error::VoltageOverHardClamp,
                   autotune_config_error::HomeFanPwmOverCap, autotune_config_error::FrequencyBandInverted,
                   autotune_config_error::SlewRateZero, autotune_config_error::TickSecondsZero> {
    using variant::variant;
    using Disabled = autotune_config_error::Disabled;
    using VoltageOverHardClamp = autotune_config_error::VoltageOverHardClamp;
    using HomeFanPwmOverCap = autotune_config_error::HomeFanPwmOverCap;
    using FrequencyBandInverted = autotune_config_error::FrequencyBandInverted;
    using SlewRateZero = autotune_config_error::SlewRateZero;
    using TickSecondsZero = autotune_config_error::TickSecondsZero;
    friend bool operator==(const AutotuneConfigError&, const AutotuneConfigError&) = default;
};

// The operator-facing text: "voltage 14600 mV exceeds HARD clamp 14500 mV —
// refusing to engage".
[[nodiscard]] std::string to_string(const AutotuneConfigError& err);
[[nodiscard]] std::string debug(const AutotuneConfigError& err);

namespace power_target_controller_state {
struct Disengaged {
    friend bool operator==(const Disengaged&, const Disengaged&) = default;
};
// Engaged, but the power reading has not settled yet.
struct Probing {
    friend bool operator==(const Probing&, const Probing&) = default;
};
// A new operating point to apply.
struct Converged {
    std::uint16_t freq_mhz = 0;
    std::uint16_t voltage_mv = 0;
    friend bool operator==(const Converged&, const Converged&) = default;
};
// `reason` is the text of an AutotuneConfigError.
struct RefusedSafety {
    std::string reason;
    friend bool operator==(const RefusedSafety&, const RefusedSafety&) = default;
};
}  // namespace power_target_controller_state

// The outcome of one controller tick.
struct PowerTargetControllerState
    : std::variant<power_target_controller_state::Disengaged, power_target_controller_state::Probing,
                   power_target_controller_state::Converged, power_target_controller_state::RefusedSafety> {
    using variant::variant;
    using Disengaged = power_target_controller_state::Disengaged;
    using Probing = power_target_controller_state::Probing;
    using Converged = power_target_controller_state::Converged;
    using RefusedSafety = power_target_controller_state::RefusedSafety;
    friend bool operator==(const PowerTargetControllerState&, const PowerTargetControllerState&) = default;
};

[[nodiscard]] std::string debug(const PowerTargetControllerState& state);

// ---- DPS governor -------------------------------------------------------------

namespace dps_governor_action {
struct NoOp {
    friend bool operator==(const NoOp&, const NoOp&) = default;
};
struct StepDownPowerTarget {
    std::uint32_t new_watts = 0;
    friend bool operator==(const StepDownPowerTarget&, const StepDownPowerTarget&) = default;
};
struct StepUpPowerTarget {
    std::uint32_t new_watts = 0;
    friend bool operator==(const StepUpPowerTarget&, const StepUpPowerTarget&) = default;
};
struct Shutdown {
    friend bool operator==(const Shutdown&, const Shutdown&) = default;
};
struct Restart {
    friend bool operator==(const Restart&, const Restart&) = default;
};
struct DangerousTempOverride {
    friend bool operator==(const DangerousTempOverride&, const DangerousTempOverride&) = default;
};
}  // namespace dps_governor_action

struct DpsGovernorAction
    : std::variant<dps_governor_action::NoOp, dps_governor_action::StepDownPowerTarget,
                   dps_governor_action::StepUpPowerTarget, dps_governor_action::Shutdown,
                   dps_governor_action::Restart, dps_governor_action::DangerousTempOverride> {
    using variant::variant;
    using NoOp = dps_governor_action::NoOp;
    using StepDownPowerTarget = dps_governor_action::StepDownPowerTarget;
    using StepUpPowerTarget = dps_governor_action::StepUpPowerTarget;
    using Shutdown = dps_governor_action::Shutdown;
    using Restart = dps_governor_action::Restart;
    using DangerousTempOverride = dps_governor_action::DangerousTempOverride;
    friend bool operator==(const DpsGovernorAction&, const DpsGovernorAction&) = default;
};

[[nodiscard]] std::string debug(const DpsGovernorAction& action);

// ---- bad-chip supervisor --------------------------------------------------------

enum class BlacklistReason : std::uint8_t { PersistentlyLowNonceRate, HwErrorsExceedNonces, PersistentlyMissing };
enum class HaltReason : std::uint8_t { InsufficientHealthyChains, BoardResetBudgetExhausted };

[[nodiscard]] std::string_view debug(BlacklistReason reason);
[[nodiscard]] std::string_view debug(HaltReason reason);

namespace bad_chip_action {
struct NoOp {
    friend bool operator==(const NoOp&, const NoOp&) = default;
};
struct PerChipDownclock {
    std::uint8_t chain_id = 0;
    std::uint16_t chip_index = 0;
    std::uint16_t mhz_step = 0;
    friend bool operator==(const PerChipDownclock&, const PerChipDownclock&) = default;
};
struct BlacklistChip {
    std::uint8_t chain_id = 0;
    std::uint16_t chip_index = 0;
    BlacklistReason reason = BlacklistReason::PersistentlyLowNonceRate;
    friend bool operator==(const BlacklistChip&, const BlacklistChip&) = default;
};
struct ReduceBoardProfile {
    std::uint8_t chain_id = 0;
    friend bool operator==(const ReduceBoardProfile&, const ReduceBoardProfile&) = default;
};
struct BoardReset {
    std::uint8_t chain_id = 0;
    std::uint32_t attempt = 0;
    friend bool operator==(const BoardReset&, const BoardReset&) = default;
};
struct HaltMining {
    HaltReason reason = HaltReason::InsufficientHealthyChains;
    friend bool operator==(const HaltMining&, const HaltMining&) = default;
};
}  // namespace bad_chip_action

// The supervisor's decision for one chain.
struct BadChipAction
    : std::variant<bad_chip_action::NoOp, bad_chip_action::PerChipDownclock, bad_chip_action::BlacklistChip,
                   bad_chip_action::ReduceBoardProfile, bad_chip_action::BoardReset, bad_chip_action::HaltMining> {
    using variant::variant;
    using NoOp = bad_chip_action::NoOp;
    using PerChipDownclock = bad_chip_action::PerChipDownclock;
    using BlacklistChip = bad_chip_action::BlacklistChip;
    using ReduceBoardProfile = bad_chip_action::ReduceBoardProfile;
    using BoardReset = bad_chip_action::BoardReset;
    using HaltMining = bad_chip_action::HaltMining;
    friend bool operator==(const BadChipAction&, const BadChipAction&) = default;
};

[[nodiscard]] std::string debug(const BadChipAction& action);

// ---- hashrate-target stepper ------------------------------------------------------

enum class PresetFailureReason : std::uint8_t {
    HardFault,
    FinalVoltVerificationFailed,
    Phase4DivergedAndFinalVerifyFailed,
};

[[nodiscard]] std::string_view debug(PresetFailureReason reason);

// Voltages in units of 10 mV (fields ending in _mv10).
namespace tuner_step {
struct NoOp {
    friend bool operator==(const NoOp&, const NoOp&) = default;
};
struct ApplyPreset {
    friend bool operator==(const ApplyPreset&, const ApplyPreset&) = default;
};
struct StepVoltageDown {
    std::uint32_t dec_volt_mv10 = 0;
    friend bool operator==(const StepVoltageDown&, const StepVoltageDown&) = default;
};
struct LockVoltageAndAdvance {
    std::uint32_t last_stable_mv10 = 0;
    std::uint32_t higher_volt_offset_mv10 = 0;
    friend bool operator==(const LockVoltageAndAdvance&, const LockVoltageAndAdvance&) = default;
};
struct RaiseChipFreq {
    std::uint16_t mhz_step = 0;
    friend bool operator==(const RaiseChipFreq&, const RaiseChipFreq&) = default;
};
struct TuneChipFreqsRound {
    std::uint32_t round = 0;
    friend bool operator==(const TuneChipFreqsRound&, const TuneChipFreqsRound&) = default;
};
struct AdvanceToFinalVolt {
    friend bool operator==(const AdvanceToFinalVolt&, const AdvanceToFinalVolt&) = default;
};
struct TrimVoltageFinal {
    std::uint32_t end_change_volt_mv10 = 0;
    friend bool operator==(const TrimVoltageFinal&, const TrimVoltageFinal&) = default;
};
struct MarkPresetTuned {
    friend bool operator==(const MarkPresetTuned&, const MarkPresetTuned&) = default;
};
struct MarkPresetFailed {
    PresetFailureReason reason = PresetFailureReason::HardFault;
    friend bool operator==(const MarkPresetFailed&, const MarkPresetFailed&) = default;
};
}  // namespace tuner_step

struct TunerStep
    : std::variant<tuner_step::NoOp, tuner_step::ApplyPreset, tuner_step::StepVoltageDown,
                   tuner_step::LockVoltageAndAdvance, tuner_step::RaiseChipFreq, tuner_step::TuneChipFreqsRound,
                   tuner_step::AdvanceToFinalVolt, tuner_step::TrimVoltageFinal, tuner_step::MarkPresetTuned,
                   tuner_step::MarkPresetFailed> {
    using variant::variant;
    using NoOp = tuner_step::NoOp;
    using ApplyPreset = tuner_step::ApplyPreset;
    using StepVoltageDown = tuner_step::StepVoltageDown;
    using LockVoltageAndAdvance = tuner_step::LockVoltageAndAdvance;
    using RaiseChipFreq = tuner_step::RaiseChipFreq;
    using TuneChipFreqsRound = tuner_step::TuneChipFreqsRound;
    using AdvanceToFinalVolt = tuner_step::AdvanceToFinalVolt;
    using TrimVoltageFinal = tuner_step::TrimVoltageFinal;
    using MarkPresetTuned = tuner_step::MarkPresetTuned;
    using MarkPresetFailed = tuner_step::MarkPresetFailed;
    friend bool operator==(const TunerStep&, const TunerStep&) = default;
};

[[nodiscard]] std::string debug(const TunerStep& step);

// Test and stream output in the debug form.
std::ostream& operator<<(std::ostream& os, const AutotuneConfigError& v);
std::ostream& operator<<(std::ostream& os, const PowerTargetControllerState& v);
std::ostream& operator<<(std::ostream& os, const DpsGovernorAction& v);
std::ostream& operator<<(std::ostream& os, const BadChipAction& v);
std::ostream& operator<<(std::ostream& os, const TunerStep& v);

}  // namespace brovand_autotuner::config
