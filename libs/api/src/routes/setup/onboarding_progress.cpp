#include <brovand_api/routes/setup/onboarding_progress.hpp>

#include <brovand_api/auth/runtime.hpp>

namespace brovand_api::rest {

std::expected<void, std::string> record_onboarding_progress(
    auth::AuthRuntime& rt, const std::function<void(auth::OnboardingState&)>& change) {
    const fs_util::IoStatus saved = auth::update_onboarding_state(rt, [&rt, &change](auth::OnboardingState& state) {
        change(state);
        if (state.created_at.empty()) state.created_at = auth::onboarding_timestamp(rt);
        state.updated_at = auth::onboarding_timestamp(rt);
        if (state.steps.complete && !state.completed_at) state.completed_at = state.updated_at;
        state.refresh_phase();
    });
    if (!saved) return std::unexpected("Failed to save onboarding state: " + saved.error().message);
    return {};
}

}  // namespace brovand_api::rest
