#pragma once
// The one load-change-stamp-save sequence every setup step, the login and
// the logout run on the first-boot record.

#include <brovand_api/auth/onboarding.hpp>

#include <expected>
#include <functional>
#include <string>

namespace brovand_api::auth {
class AuthRuntime;
}

namespace brovand_api::rest {

// Loads the record, applies `change`, stamps `created_at` (when empty) and
// `updated_at`, fills `completed_at` once `steps.complete` holds, derives the
// phase and saves, all under the onboarding lock so two steps saved at once
// keep each other's flags. The error is "Failed to save onboarding state: "
// and the write error.
[[nodiscard]] std::expected<void, std::string> record_onboarding_progress(
    auth::AuthRuntime& rt, const std::function<void(auth::OnboardingState&)>& change);

}  // namespace brovand_api::rest
