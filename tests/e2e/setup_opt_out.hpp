#pragma once
// The onboarding record of a unit whose owner finished setup without a
// password: reads then reach their handlers, writes stay refused.

#include <brovand_api/auth/onboarding.hpp>
#include <brovand_common/sim/temp_root.hpp>

namespace brovand_e2e {

inline void write_setup_opt_out(const brovand_common::sim::TempRoot& root) {
    brovand_api::auth::OnboardingState s = brovand_api::auth::OnboardingState::default_record();
    s.created_at = s.updated_at = "1s_since_epoch";
    s.completed_at = "1s_since_epoch";
    s.auth.password_opt_out = true;
    s.steps.safety_ack = s.steps.mode_configured = s.steps.complete = true;
    s.refresh_phase();
    root.write("/data/brova/onboarding.json", brovand_api::auth::encode_onboarding_state(s));
}

}  // namespace brovand_e2e
