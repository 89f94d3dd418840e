#pragma once
// Whether the first-boot setup is complete, as the write routes and the
// request guard ask it.

namespace brovand_api::auth {
class AuthRuntime;
}

namespace brovand_api::rest {

// The setup-complete test of a freshly loaded onboarding record.
[[nodiscard]] bool onboarding_complete(auth::AuthRuntime& rt);

}  // namespace brovand_api::rest
