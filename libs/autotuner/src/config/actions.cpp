/*
 * Turns configuration errors, controller states and tuning actions into text. Two styles exist: a
 * configuration error can be put as a sentence for people, and each type here has a debug form
 * made of its name and, where it carries some, its fields. The functions for variants visit the
 * value with one lambda per alternative, so a new alternative does not compile until it is given
 * its text. Reasons nested in an action go through the debug overloads for their enums, and the
 * stream operators print the debug form.
 */
#include <brovand_autotuner/config/actions.hpp>

#include <brovand_common/text.hpp>

#include <fmt/format.h>

#include <ostream>

namespace brovand_autotuner::config {

namespace {

namespace text = brovand_common::text;

// Merges several lambdas into one callable for std::visit. The using line brings all their call
// operators into one overload set, so the type of the argument picks the lambda; without it the
// call would be ambiguous. No deduction guide stands beside it, so building it from a list of
// lambdas relies on C++20 deducing aggregate template arguments.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

// Gives the wording meant for people. The stream operator uses debug() instead, so call this one
// by name when a message is wanted.
std::string to_string(const AutotuneConfigError& err) {
    using E = AutotuneConfigError;
    // The error type can name its alternatives as E::Disabled and still be visited because it is a
    // class derived from std::variant. std::visit needs the same return type from every lambda, so
    // those that return a bare literal must state std::string; they would yield a const char*
    // otherwise.
    return std::visit(
        Overloaded{
            [](const E::Disabled&) -> std::string { return "power-target controller disabled"; },
            [](const E::VoltageOverHardClamp& v) -> std::string {
                return fmt::format("voltage {} mV exceeds HARD clamp {} mV \u2014 refusing to engage", v.measured_mv,
                                   v.clamp_mv);
            },
            [](const E::HomeFanPwmOverCap& v) -> std::string {
                return fmt::format("home_mode fan PWM {} exceeds home cap {} \u2014 refusing to engage", v.fan_pwm,
                                   v.cap_pwm);
            },
            [](const E::FrequencyBandInverted& v) -> std::string {
                // The wording covers equal bounds too: 500 and 500 read "frequency band min 500
                // MHz >= max 500 MHz".
                return fmt::format("frequency band min {} MHz >= max {} MHz", v.min_mhz, v.max_mhz);
            },
            [](const E::SlewRateZero&) -> std::string { return "slew_rate_mhz must be > 0"; },
            [](const E::TickSecondsZero&) -> std::string { return "tick_seconds must be > 0"; },
        },
        err);
}

// Type and field names are typed out as strings, so renaming a type or a field does not change the
// output; the text has to be edited by hand, and anything that compares this output changes with
// it.
std::string debug(const AutotuneConfigError& err) {
    using E = AutotuneConfigError;
    // Alternatives without printed fields return their bare name, the others go through the
    // debug_struct builder. The builder lambdas leave the return type to be deduced, which works
    // because finish() yields a std::string like the rest.
    return std::visit(Overloaded{
                          [](const E::Disabled&) -> std::string { return "Disabled"; },
                          [](const E::VoltageOverHardClamp& v) {
                              return text::debug_struct("VoltageOverHardClamp")
                                  .field("measured_mv", text::debug(v.measured_mv))
                                  .field("clamp_mv", text::debug(v.clamp_mv))
                                  .finish();
                          },
                          [](const E::HomeFanPwmOverCap& v) {
                              return text::debug_struct("HomeFanPwmOverCap")
                                  .field("fan_pwm", text::debug(v.fan_pwm))
                                  .field("cap_pwm", text::debug(v.cap_pwm))
                                  .finish();
                          },
                          [](const E::FrequencyBandInverted& v) {
                              return text::debug_struct("FrequencyBandInverted")
                                  .field("min_mhz", text::debug(v.min_mhz))
                                  .field("max_mhz", text::debug(v.max_mhz))
                                  .finish();
                          },
                          [](const E::SlewRateZero&) -> std::string { return "SlewRateZero"; },
                          [](const E::TickSecondsZero&) -> std::string { return "TickSecondsZero"; },
                      },
                      err);
}

// Converged is the one state that prints an operating point, a frequency with its voltage. For
// Disengaged and Probing the name is the whole output, so a log can't show from this text which
// point is being probed.
std::string debug(const PowerTargetControllerState& state) {
    using S = PowerTargetControllerState;
    return std::visit(Overloaded{
                          [](const S::Disengaged&) -> std::string { return "Disengaged"; },
                          [](const S::Probing&) -> std::string { return "Probing"; },
                          [](const S::Converged& v) {
                              return text::debug_struct("Converged")
                                  .field("freq_mhz", text::debug(v.freq_mhz))
                                  .field("voltage_mv", text::debug(v.voltage_mv))
                                  .finish();
                          },
                          [](const S::RefusedSafety& v) {
                              // This reason is formatted by text::debug, unlike the reasons of the
                              // actions further down, which are enums with their own debug
                              // overloads in this namespace.
                              return text::debug_struct("RefusedSafety")
                                  .field("reason", text::debug(v.reason))
                                  .finish();
                          },
                      },
                      state);
}

// A step down and a step up print the same field, so the direction shows in the name alone. The
// number is new_watts as stored, not the size of the step.
std::string debug(const DpsGovernorAction& action) {
    using A = DpsGovernorAction;
    return std::visit(Overloaded{
                          [](const A::NoOp&) -> std::string { return "NoOp"; },
                          [](const A::StepDownPowerTarget& v) {
                              return text::debug_struct("StepDownPowerTarget")
                                  .field("new_watts", text::debug(v.new_watts))
                                  .finish();
                          },
                          [](const A::StepUpPowerTarget& v) {
                              return text::debug_struct("StepUpPowerTarget")
                                  .field("new_watts", text::debug(v.new_watts))
                                  .finish();
                          },
                          [](const A::Shutdown&) -> std::string { return "Shutdown"; },
                          [](const A::Restart&) -> std::string { return "Restart"; },
                          [](const A::DangerousTempOverride&) -> std::string { return "DangerousTempOverride"; },
                      },
                      action);
}

// The enum overloads return views of string literals. Those live as long as the program, so the
// result can be kept without a copy.
std::string_view debug(BlacklistReason reason) {
    switch (reason) {
        case BlacklistReason::PersistentlyLowNonceRate: return "PersistentlyLowNonceRate";
        case BlacklistReason::HwErrorsExceedNonces: return "HwErrorsExceedNonces";
        case BlacklistReason::PersistentlyMissing: return "PersistentlyMissing";
    }
    // The switch has no default, which lets a compiler warn when an enumerator lacks a case. Until
    // it gets one, a new value would print as PersistentlyMissing.
    return "PersistentlyMissing";
}

std::string_view debug(HaltReason reason) {
    switch (reason) {
        case HaltReason::InsufficientHealthyChains: return "InsufficientHealthyChains";
        case HaltReason::BoardResetBudgetExhausted: return "BoardResetBudgetExhausted";
    }
    // A value without a case reads like the last enumerator, so a new reason needs its case above
    // to be told apart in logs.
    return "BoardResetBudgetExhausted";
}

// The fields show how far an action reaches: the downclock and the blacklisting name a chain and a
// chip, the profile reduction and the reset name a chain, and the halt names neither.
std::string debug(const BadChipAction& action) {
    using A = BadChipAction;
    return std::visit(Overloaded{
                          [](const A::NoOp&) -> std::string { return "NoOp"; },
                          [](const A::PerChipDownclock& v) {
                              // mhz_step is the amount of the change, not the frequency that
                              // results, so the text alone does not tell where the chip ends up.
                              return text::debug_struct("PerChipDownclock")
                                  .field("chain_id", text::debug(v.chain_id))
                                  .field("chip_index", text::debug(v.chip_index))
                                  .field("mhz_step", text::debug(v.mhz_step))
                                  .finish();
                          },
                          [](const A::BlacklistChip& v) {
                              // The unqualified debug call picks the overload for BlacklistReason
                              // in this namespace, while the numbers beside it need text::debug.
                              // Mixing up the two would select from a different set of functions.
                              return text::debug_struct("BlacklistChip")
                                  .field("chain_id", text::debug(v.chain_id))
                                  .field("chip_index", text::debug(v.chip_index))
                                  .field("reason", debug(v.reason))
                                  .finish();
                          },
                          [](const A::ReduceBoardProfile& v) {
                              return text::debug_struct("ReduceBoardProfile")
                                  .field("chain_id", text::debug(v.chain_id))
                                  .finish();
                          },
                          [](const A::BoardReset& v) {
                              // The attempt number is printed as stored, which lets repeated
                              // resets of one chain be told apart in a log.
                              return text::debug_struct("BoardReset")
                                  .field("chain_id", text::debug(v.chain_id))
                                  .field("attempt", text::debug(v.attempt))
                                  .finish();
                          },
                          [](const A::HaltMining& v) {
                              // Uses the HaltReason overload, so the output names why mining stops
                              // but not which chain led to it.
                              return text::debug_struct("HaltMining").field("reason", debug(v.reason)).finish();
                          },
                      },
                      action);
}

std::string_view debug(PresetFailureReason reason) {
    switch (reason) {
        case PresetFailureReason::HardFault: return "HardFault";
        case PresetFailureReason::FinalVoltVerificationFailed: return "FinalVoltVerificationFailed";
        case PresetFailureReason::Phase4DivergedAndFinalVerifyFailed: return "Phase4DivergedAndFinalVerifyFailed";
    }
    // Falls back to HardFault, the first case, where the two reason enums above fall back to their
    // last one.
    return "HardFault";
}

// Lambdas with an unnamed parameter print the name and nothing else. If such a step gains a field
// it still compiles, and the field stays out of the output until the lambda is changed to read it.
std::string debug(const TunerStep& step) {
    using S = TunerStep;
    return std::visit(Overloaded{
                          [](const S::NoOp&) -> std::string { return "NoOp"; },
                          [](const S::ApplyPreset&) -> std::string { return "ApplyPreset"; },
                          [](const S::StepVoltageDown& v) {
                              // The number is printed as stored, with no conversion, so its scale
                              // has to be read from the field name. The same holds for the other
                              // mv10 fields below.
                              return text::debug_struct("StepVoltageDown")
                                  .field("dec_volt_mv10", text::debug(v.dec_volt_mv10))
                                  .finish();
                          },
                          [](const S::LockVoltageAndAdvance& v) {
                              // Prints the last stable voltage and the offset as two separate
                              // numbers; they are not added up here.
                              return text::debug_struct("LockVoltageAndAdvance")
                                  .field("last_stable_mv10", text::debug(v.last_stable_mv10))
                                  .field("higher_volt_offset_mv10", text::debug(v.higher_volt_offset_mv10))
                                  .finish();
                          },
                          [](const S::RaiseChipFreq& v) {
                              return text::debug_struct("RaiseChipFreq")
                                  .field("mhz_step", text::debug(v.mhz_step))
                                  .finish();
                          },
                          [](const S::TuneChipFreqsRound& v) {
                              // Tells the rounds apart by number alone; the text does not say
                              // which chips a round changes.
                              return text::debug_struct("TuneChipFreqsRound")
                                  .field("round", text::debug(v.round))
                                  .finish();
                          },
                          [](const S::AdvanceToFinalVolt&) -> std::string { return "AdvanceToFinalVolt"; },
                          [](const S::TrimVoltageFinal& v) {
                              return text::debug_struct("TrimVoltageFinal")
                                  .field("end_change_volt_mv10", text::debug(v.end_change_volt_mv10))
                                  .finish();
                          },
                          [](const S::MarkPresetTuned&) -> std::string { return "MarkPresetTuned"; },
                          [](const S::MarkPresetFailed& v) {
                              // The reason comes from the PresetFailureReason overload above, so a
                              // new failure reason needs its case there and no change here.
                              return text::debug_struct("MarkPresetFailed").field("reason", debug(v.reason)).finish();
                          },
                      },
                      step);
}

// Streaming prints the debug form for these five types, so text written through a stream and a
// direct debug() call agree. The reason enums have no operator here; pass them through debug()
// first, which returns a view that a stream accepts.
std::ostream& operator<<(std::ostream& os, const AutotuneConfigError& v) { return os << debug(v); }
std::ostream& operator<<(std::ostream& os, const PowerTargetControllerState& v) { return os << debug(v); }
std::ostream& operator<<(std::ostream& os, const DpsGovernorAction& v) { return os << debug(v); }
std::ostream& operator<<(std::ostream& os, const BadChipAction& v) { return os << debug(v); }
std::ostream& operator<<(std::ostream& os, const TunerStep& v) { return os << debug(v); }

}  // namespace brovand_autotuner::config
