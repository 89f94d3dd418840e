#include <brovand_autotuner/config/actions.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brovand_autotuner::config {
namespace {

TEST(AutotuneConfigError, TextsAndDebugForms) {
    using E = AutotuneConfigError;
    struct Case {
        AutotuneConfigError err;
        std::string text;
        std::string debug_form;
    };
    const std::vector<Case> cases = {
        {E::Disabled{}, "power-target controller disabled", "Disabled"},
        {E::VoltageOverHardClamp{14600, 14500},
         "voltage 14600 mV exceeds HARD clamp 14500 mV \u2014 refusing to engage",
         "VoltageOverHardClamp { measured_mv: 14600, clamp_mv: 14500 }"},
        {E::HomeFanPwmOverCap{45, 30}, "home_mode fan PWM 45 exceeds home cap 30 \u2014 refusing to engage",
         "HomeFanPwmOverCap { fan_pwm: 45, cap_pwm: 30 }"},
        {E::FrequencyBandInverted{800, 400}, "frequency band min 800 MHz >= max 400 MHz",
         "FrequencyBandInverted { min_mhz: 800, max_mhz: 400 }"},
        {E::SlewRateZero{}, "slew_rate_mhz must be > 0", "SlewRateZero"},
        {E::TickSecondsZero{}, "tick_seconds must be > 0", "TickSecondsZero"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug_form);
        EXPECT_EQ(to_string(c.err), c.text);
        EXPECT_EQ(debug(c.err), c.debug_form);
    }
}

TEST(TuningDecisions, DebugForms) {
    using S = PowerTargetControllerState;
    using D = DpsGovernorAction;
    using B = BadChipAction;
    using T = TunerStep;
    EXPECT_EQ(debug(S(S::Probing{})), "Probing");
    EXPECT_EQ(debug(S(S::Converged{620, 13400})), "Converged { freq_mhz: 620, voltage_mv: 13400 }");
    EXPECT_EQ(debug(S(S::RefusedSafety{to_string(AutotuneConfigError::SlewRateZero{})})),
              "RefusedSafety { reason: \"slew_rate_mhz must be > 0\" }");

    EXPECT_EQ(debug(D(D::NoOp{})), "NoOp");
    EXPECT_EQ(debug(D(D::StepDownPowerTarget{3100})), "StepDownPowerTarget { new_watts: 3100 }");
    EXPECT_EQ(debug(D(D::DangerousTempOverride{})), "DangerousTempOverride");

    EXPECT_EQ(debug(B(B::PerChipDownclock{1, 57, 25})),
              "PerChipDownclock { chain_id: 1, chip_index: 57, mhz_step: 25 }");
    EXPECT_EQ(debug(B(B::BlacklistChip{2, 3, BlacklistReason::HwErrorsExceedNonces})),
              "BlacklistChip { chain_id: 2, chip_index: 3, reason: HwErrorsExceedNonces }");
    EXPECT_EQ(debug(B(B::BoardReset{0, 2})), "BoardReset { chain_id: 0, attempt: 2 }");
    EXPECT_EQ(debug(B(B::HaltMining{HaltReason::BoardResetBudgetExhausted})),
              "HaltMining { reason: BoardResetBudgetExhausted }");

    EXPECT_EQ(debug(T(T::ApplyPreset{})), "ApplyPreset");
    EXPECT_EQ(debug(T(T::LockVoltageAndAdvance{1290, 20})),
              "LockVoltageAndAdvance { last_stable_mv10: 1290, higher_volt_offset_mv10: 20 }");
    EXPECT_EQ(debug(T(T::MarkPresetFailed{PresetFailureReason::Phase4DivergedAndFinalVerifyFailed})),
              "MarkPresetFailed { reason: Phase4DivergedAndFinalVerifyFailed }");
}

}  // namespace
}  // namespace brovand_autotuner::config
