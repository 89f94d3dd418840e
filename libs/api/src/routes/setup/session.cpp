#include <brovand_api/routes/setup/session.hpp>

#include "answers.hpp"

#include <brovand_api/auth/middleware.hpp>
#include <brovand_api/auth/password.hpp>
#include <brovand_api/auth/runtime.hpp>
#include <brovand_api/http/readers.hpp>
#include <brovand_api/routes/setup/onboarding_progress.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/decode.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/sync/semaphore.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <variant>

namespace brovand_api::rest {

namespace decode = brovand_common::decode;
namespace blog = brovand_common::log;
using answers::TARGET;
using brovand_common::runtime::Task;

struct AuthSessionRequest {
    std::string password;
    std::optional<std::string> label;
};

const decode::RecordSpec<AuthSessionRequest>& decode_spec(std::type_identity<AuthSessionRequest>) {
    static const decode::RecordSpec<AuthSessionRequest> spec = decode::record<AuthSessionRequest>(
        "AuthSessionRequest", decode::UnknownKeys::Skip,
        {decode::field<&AuthSessionRequest::password>("password", decode::Need::Required),
         decode::field<&AuthSessionRequest::label>("label")});
    return spec;
}

namespace {

constexpr std::size_t MIN_PASSWORD_BYTES = 8;
constexpr std::uint64_t TICKET_LIFETIME_S = 30;
constexpr std::string_view BEARER_PREFIX = "Bearer ";
constexpr std::string_view NOT_CONFIGURED_DETAIL = "Set the owner password via POST /api/auth/setup first";

// The login's session, issued and saved under the store lock on a fresh
// copy of the store, so parallel logins and logouts keep each other's
// changes. `verified_hash` is the hash the password matched: a store whose
// password changed meanwhile issues nothing.
std::variant<auth::IssuedSession, http::Response> issue_login_session(auth::AuthRuntime& rt,
                                                                      const std::string& verified_hash,
                                                                      std::optional<std::string> label) {
    std::unique_lock lock(rt.store_write_lock);
    std::optional<auth::AuthData> store = auth::load_auth_store_locked(rt, lock);
    if (!store) return answers::detail_error(401, "Password not configured", NOT_CONFIGURED_DETAIL);
    if (store->password_hash != verified_hash) return answers::detail_error(401, "Unauthorized", "Invalid credentials");
    std::optional<auth::IssuedSession> issued = auth::create_session(rt, *store, std::move(label));
    if (!issued) {
        BROVAND_ERROR(TARGET, "failed to generate random bytes");
        return answers::detail_error(500, "Failed to create session", "failed to generate random bytes");
    }
    const fs_util::IoStatus saved = auth::save_auth_store(rt, *store);
    if (!saved) {
        BROVAND_ERROR(TARGET, "Failed to save auth data after session creation",
                      blog::text("error", saved.error().message));
        return answers::detail_error(500, "Failed to create session", saved.error().message);
    }
    return std::move(*issued);
}

// The bearer token of the request, or the refusal of a missing or
// non-Bearer header (logout answers the latter 400, the ticket route 401).
std::variant<std::string, http::Response> bearer_token(const http::Request& request, bool logout) {
    const std::optional<std::string_view> value = answers::authorization(request);
    if (!value) return auth::unauthorized_response("No Authorization header provided");
    if (!value->starts_with(BEARER_PREFIX)) {
        if (logout) {
            return answers::detail_error(400, "Bearer session required",
                                         "This endpoint requires a revocable bearer session, not Basic auth");
        }
        return auth::unauthorized_response("Bearer session required");
    }
    return std::string(value->substr(BEARER_PREFIX.size()));
}

// Load, header and session checks shared by logout and the ticket route.
std::variant<auth::AuthSession, http::Response> resolve_session(auth::AuthRuntime& rt, const http::Request& request,
                                                                bool logout) {
    const std::optional<auth::AuthData> store = auth::load_auth_store(rt);
    if (!store) return auth::unauthorized_response("Password not configured");
    std::variant<std::string, http::Response> token = bearer_token(request, logout);
    if (auto* refusal = std::get_if<http::Response>(&token)) return std::move(*refusal);
    std::optional<auth::AuthSession> session =
        auth::find_active_session(rt, store->sessions, std::get<std::string>(token));
    if (!session) return auth::unauthorized_response("Invalid bearer token");
    return std::move(*session);
}

http::Response logout_now(auth::AuthRuntime& rt, const http::Request& request) {
    std::variant<auth::AuthSession, http::Response> resolved = resolve_session(rt, request, true);
    if (auto* refusal = std::get_if<http::Response>(&resolved)) return std::move(*refusal);
    const auth::AuthSession& session = std::get<auth::AuthSession>(resolved);
    {
        std::unique_lock lock(rt.store_write_lock);
        std::optional<auth::AuthData> store = auth::load_auth_store_locked(rt, lock);
        if (!store) return answers::detail_error(401, "Password not configured", NOT_CONFIGURED_DETAIL);
        auto it = std::find_if(store->sessions.begin(), store->sessions.end(), [&rt, &session](const auto& s) {
            return s.id == session.id && auth::session_is_active(rt, s);
        });
        if (it == store->sessions.end()) {
            return answers::detail_error(404, "Session not found",
                                         "The requested session is already revoked or does not exist");
        }
        it->revoked_at = std::to_string(rt.unix_now());
        (void)auth::prune_inactive_sessions(rt, *store);
        const fs_util::IoStatus saved = auth::save_auth_store(rt, *store);
        if (!saved) {
            BROVAND_ERROR(TARGET, "Failed to save auth data after session revocation",
                          blog::text("error", saved.error().message));
            return answers::detail_error(500, "Failed to revoke session", saved.error().message);
        }
    }
    const bool any_left = auth::active_session_count(rt) > 0;
    const auto progress =
        record_onboarding_progress(rt, [any_left](auth::OnboardingState& s) { s.auth.token_issued = any_left; });
    if (!progress) {
        BROVAND_WARN(TARGET, "Failed to update onboarding state after session revocation",
                     blog::text("error", progress.error()));
    }
    nlohmann::json body;
    body["active_sessions"] = auth::active_session_count(rt);
    body["message"] = "Session revoked";
    body["session_id"] = session.id;
    body["status"] = "ok";
    return answers::json(200, body);
}

http::Response ticket_now(auth::AuthRuntime& rt, const http::Request& request) {
    if (!rt.websocket_tickets_enabled.load()) {
        return answers::detail_error(404, "WebSocket tickets disabled",
                                     "Set [api].websocket_tickets = true to enable one-time WebSocket tickets");
    }
    std::variant<auth::AuthSession, http::Response> resolved = resolve_session(rt, request, false);
    if (auto* refusal = std::get_if<http::Response>(&resolved)) return std::move(*refusal);
    const auth::AuthSession& session = std::get<auth::AuthSession>(resolved);
    const std::uint64_t now = rt.unix_now();
    std::optional<std::string> ticket = auth::generate_token(rt);
    if (!ticket) {
        BROVAND_ERROR(TARGET, "failed to generate random bytes");
        return answers::detail_error(500, "Failed to issue ticket", "failed to generate random bytes");
    }
    const std::uint64_t expires =
        now > std::numeric_limits<std::uint64_t>::max() - TICKET_LIFETIME_S ? std::numeric_limits<std::uint64_t>::max()
                                                                           : now + TICKET_LIFETIME_S;
    {
        const std::lock_guard lock(rt.ws_tickets_lock);
        auth::purge_ws_tickets(rt, now);
        rt.ws_tickets.insert_or_assign(auth::hash_token(*ticket),
                                       auth::WsTicket{.expires_at = expires, .session_token_hash = session.token_hash});
    }
    nlohmann::json body;
    body["expires_in_s"] = TICKET_LIFETIME_S;
    body["query_param"] = "ticket";
    body["status"] = "ok";
    body["ticket"] = *ticket;
    http::Response r = answers::json(200, body);
    r.headers.set("cache-control", "no-store");
    return r;
}

}  // namespace

nlohmann::json issued_session_json(const auth::IssuedSession& session) {
    nlohmann::json body;
    body["api_token"] = session.token;
    body["expires_at"] = session.expires_at;
    body["session_id"] = session.session_id;
    body["session_token"] = session.token;
    return body;
}

Task<http::Response> auth_login(http::Request request, std::shared_ptr<AppState> state) {
    const std::string ip = answers::client_ip(request);
    std::expected<AuthSessionRequest, http::Response> body =
        http::read_json<AuthSessionRequest>(request, http::PRE_AUTH_JSON_LIMITS);
    if (!body) co_return std::move(body.error());
    if (!state->auth) co_return answers::auth_unavailable();
    std::shared_ptr<auth::AuthRuntime> rt = state->auth;

    // The attempt holds its place among the address's failures from here:
    // every way out before the password is checked gives it back.
    std::variant<auth::LoginAttemptLimiter::Attempt, std::uint64_t> admitted =
        rt->login_limiter.begin(ip, rt->clock->now());
    if (const std::uint64_t* wait = std::get_if<std::uint64_t>(&admitted)) {
        http::Response r = answers::detail_error(
            429, "Too many login attempts",
            fmt::format("Login temporarily locked due to repeated failures. Retry in {} seconds.", *wait));
        r.headers.set("retry-after", std::to_string(*wait));
        co_return r;
    }
    auth::LoginAttemptLimiter::Attempt& attempt = std::get<auth::LoginAttemptLimiter::Attempt>(admitted);
    if (body->password.size() < MIN_PASSWORD_BYTES) {
        co_return answers::detail_error(400, "Password too short", "Password must be at least 8 characters");
    }

    auto load = [rt] { return auth::load_auth_store(*rt); };
    auto loaded = co_await brovand_common::runtime::run_blocking(std::move(load));
    if (!loaded) co_return answers::join_failure(loaded.error());
    if (!*loaded) co_return answers::detail_error(401, "Password not configured", NOT_CONFIGURED_DETAIL);
    std::string stored_hash = (*loaded)->password_hash;

    // At most two hashes at once: each holds about 19 MiB.
    auto permit = co_await rt->hash_permits->acquire();
    if (!permit) co_return answers::detail_error(503, "Failed to create session", "password verification unavailable");
    auto verify = [stored_hash, password = body->password] { return auth::verify_password(stored_hash, password); };
    auto verified = co_await brovand_common::runtime::run_blocking(std::move(verify));
    *permit = brovand_common::sync::SemaphorePermit{};
    const bool matched = verified && *verified;

    if (!matched) {
        if (const auto lock = attempt.failed(rt->clock->now())) {
            BROVAND_WARN("auth_ratelimit", "login brute-force lockout engaged", blog::text("ip", ip),
                         blog::field("lockouts", lock->lockouts), blog::field("backoff_secs", lock->backoff_secs));
        }
        co_return answers::detail_error(401, "Unauthorized", "Invalid credentials");
    }

    attempt.succeeded(rt->clock->now());
    auto issue = [rt, stored_hash, label = std::move(body->label)]() mutable
        -> std::variant<auth::IssuedSession, http::Response> {
        std::variant<auth::IssuedSession, http::Response> out = issue_login_session(*rt, stored_hash, std::move(label));
        if (std::holds_alternative<auth::IssuedSession>(out)) {
            const auto progress =
                record_onboarding_progress(*rt, [](auth::OnboardingState& s) { s.auth.token_issued = true; });
            if (!progress) {
                BROVAND_WARN(TARGET, "Failed to update onboarding state after session creation",
                             blog::text("error", progress.error()));
            }
        }
        return out;
    };
    auto issued = co_await brovand_common::runtime::run_blocking(std::move(issue));
    if (!issued) co_return answers::join_failure(issued.error());
    if (auto* refusal = std::get_if<http::Response>(&*issued)) co_return std::move(*refusal);
    co_return answers::session_answer("Session created", std::get<auth::IssuedSession>(*issued));
}

Task<http::Response> auth_logout(http::Request request, std::shared_ptr<AppState> state) {
    return answers::on_blocking_pool(std::move(state), [request = std::move(request)](auth::AuthRuntime& rt) {
        return logout_now(rt, request);
    });
}

Task<http::Response> auth_ws_ticket(http::Request request, std::shared_ptr<AppState> state) {
    return answers::on_blocking_pool(std::move(state), [request = std::move(request)](auth::AuthRuntime& rt) {
        return ticket_now(rt, request);
    });
}

Task<http::Response> auth_status(http::Request request, std::shared_ptr<AppState> state) {
    (void)request;
    return answers::on_blocking_pool(std::move(state), [](auth::AuthRuntime& rt) {
        nlohmann::json body;
        const bool configured = auth::auth_configured(rt);
        body["active_sessions"] = auth::active_session_count(rt);
        body["auth_required"] = true;
        body["password_set"] = configured;
        return answers::json(200, body);
    });
}

}  // namespace brovand_api::rest
