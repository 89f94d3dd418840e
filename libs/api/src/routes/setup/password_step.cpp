// The owner password, set once: POST "/api/setup/step3-password" and
// "/api/auth/setup".
#include <brovand_api/routes/setup/setup_steps.hpp>

#include "answers.hpp"

#include <brovand_api/auth/middleware.hpp>
#include <brovand_api/auth/password.hpp>
#include <brovand_api/auth/store.hpp>
#include <brovand_api/http/readers.hpp>
#include <brovand_api/routes/setup/onboarding_progress.hpp>
#include <brovand_common/decode.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/sync/semaphore.hpp>

#include <variant>

namespace brovand_api::rest {

namespace decode = brovand_common::decode;
namespace blog = brovand_common::log;
using answers::TARGET;
using brovand_common::runtime::Task;

struct AuthSetupRequest {
    std::string password;
};

const decode::RecordSpec<AuthSetupRequest>& decode_spec(std::type_identity<AuthSetupRequest>) {
    static const decode::RecordSpec<AuthSetupRequest> spec = decode::record<AuthSetupRequest>(
        "AuthSetupRequest", decode::UnknownKeys::Skip,
        {decode::field<&AuthSetupRequest::password>("password", decode::Need::Required)});
    return spec;
}

namespace {

http::Response already_configured() {
    return answers::detail_error(409, "Password already configured",
                                 "Use the physical reset button (hold 15s) to reset the password");
}

// Stores the new hash with its first session. The store lock is held from
// the re-check to the save, so of two setups racing past the first check
// only one stores its password; the other is answered 409.
std::variant<auth::IssuedSession, http::Response> store_password(auth::AuthRuntime& rt, std::string hash) {
    std::optional<auth::IssuedSession> issued;
    {
        std::unique_lock lock(rt.store_write_lock);
        if (auth::auth_configured(rt)) return already_configured();
        auth::AuthData data{.version = 2, .password_hash = std::move(hash), .api_token = std::nullopt, .sessions = {}};
        issued = auth::create_session(rt, data, std::string("dashboard-setup"));
        if (!issued) {
            BROVAND_ERROR(TARGET, "failed to generate random bytes");
            return answers::detail_error(500, "Failed to save credentials", "failed to generate random bytes");
        }
        // A fresh unit may not have the directory yet.
        (void)brovand_common::fs::create_dir_all(rt.root, auth::AUTH_DIR_PATH);
        const fs_util::IoStatus saved = auth::save_auth_store(rt, data);
        if (!saved) {
            BROVAND_ERROR(TARGET, "Failed to save auth data", blog::text("error", saved.error().message));
            return answers::detail_error(500, "Failed to save credentials", saved.error().message);
        }
    }
    const auto progress = record_onboarding_progress(rt, [](auth::OnboardingState& s) {
        s.trust.credentials_rotated = true;
        s.auth.password_set = true;
        s.auth.token_issued = true;
    });
    if (!progress) {
        BROVAND_WARN(TARGET, "Failed to update onboarding state after password setup",
                     blog::text("error", progress.error()));
    }
    BROVAND_INFO(TARGET, "Initial admin password configured");
    return std::move(*issued);
}

}  // namespace

Task<http::Response> auth_setup(http::Request request, std::shared_ptr<AppState> state) {
    const std::string ip = answers::client_ip(request);
    std::expected<AuthSetupRequest, http::Response> body =
        http::read_json<AuthSetupRequest>(request, http::PRE_AUTH_JSON_LIMITS);
    if (!body) co_return std::move(body.error());
    if (!state->auth) co_return answers::auth_unavailable();
    std::shared_ptr<auth::AuthRuntime> rt = state->auth;

    if (!rt->setup_limiter.admit(ip, rt->clock->now())) {
        http::Response r = answers::detail_error(429, "Too many requests",
                                                 "Rate limited: max 3 setup attempts per 60 seconds");
        r.headers.set("retry-after", "60");
        co_return r;
    }
    // A declined password closes the claim as a set one does: otherwise
    // any client on the LAN could take the unit over.
    enum class Claim : std::uint8_t { Open, Configured, OptedOut };
    auto check = [rt] {
        if (auth::auth_configured(*rt)) return Claim::Configured;
        return auth::password_opt_out_active(*rt) ? Claim::OptedOut : Claim::Open;
    };
    auto claim = co_await brovand_common::runtime::run_blocking(std::move(check));
    if (!claim) co_return answers::join_failure(claim.error());
    if (*claim == Claim::Configured) co_return already_configured();
    if (*claim == Claim::OptedOut) {
        co_return answers::detail_error(403, "Password opt-out in effect",
                                        "This unit was set up without an owner password; the claim is closed");
    }
    if (body->password.size() < 8) {
        co_return answers::detail_error(400, "Password too short", "Password must be at least 8 characters");
    }

    // Argon2 runs outside the store lock, at most two at once.
    auto permit = co_await rt->hash_permits->acquire();
    if (!permit) co_return answers::detail_error(503, "Failed to save credentials", "password hashing unavailable");
    auto hash_job = [rt, password = std::move(body->password)] { return auth::hash_password(*rt, password); };
    auto hashed = co_await brovand_common::runtime::run_blocking(std::move(hash_job));
    *permit = brovand_common::sync::SemaphorePermit{};
    if (!hashed) co_return answers::join_failure(hashed.error());
    if (!*hashed) {
        BROVAND_ERROR(TARGET, "Failed to hash the owner password");
        co_return answers::detail_error(500, "Failed to save credentials", "failed to hash the password");
    }

    auto store_job = [rt, hash = std::move(**hashed)]() mutable { return store_password(*rt, std::move(hash)); };
    auto stored = co_await brovand_common::runtime::run_blocking(std::move(store_job));
    if (!stored) co_return answers::join_failure(stored.error());
    if (auto* refusal = std::get_if<http::Response>(&*stored)) co_return std::move(*refusal);
    co_return answers::session_answer("Password configured successfully", std::get<auth::IssuedSession>(*stored));
}

}  // namespace brovand_api::rest
