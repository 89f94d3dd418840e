#include <brovand_api/routes/setup/routes.hpp>

#include <brovand_api/http/readers.hpp>
#include <brovand_api/routes/setup/session.hpp>
#include <brovand_api/routes/setup/setup_status.hpp>
#include <brovand_api/routes/setup/setup_steps.hpp>

namespace brovand_api::rest {

http::RouteList session_and_setup_routes() {
    using http::Method;
    auto bind = [](Method method, std::string path, http::Handler handler) {
        return http::Binding{.method = method, .path = std::move(path), .handler = std::move(handler)};
    };
    // Reached before a credential is checked: the body may be no larger than
    // the small record it carries, refused before it is read.
    auto open_bind = [](Method method, std::string path, http::Handler handler) {
        return http::Binding{.method = method,
                             .path = std::move(path),
                             .handler = std::move(handler),
                             .body = http::BodyMode::buffered(http::PRE_AUTH_JSON_LIMITS.max_bytes)};
    };
    return {
        bind(Method::Get, "/api/auth/status", auth_status),
        bind(Method::Get, "/api/safety/warnings", safety_warnings),
        bind(Method::Get, "/api/setup/status", setup_status),
        open_bind(Method::Post, "/api/auth/session", auth_login),
        open_bind(Method::Post, "/api/auth/setup", auth_setup),
        bind(Method::Post, "/api/auth/ws-ticket", auth_ws_ticket),
        bind(Method::Post, "/api/safety/acknowledge", acknowledge_safety),
        bind(Method::Post, "/api/setup/complete", setup_complete),
        bind(Method::Post, "/api/setup/skip-password", setup_skip_password),
        bind(Method::Post, "/api/setup/skip-safety", setup_skip_safety),
        open_bind(Method::Post, "/api/setup/step-economics", setup_step_economics),
        bind(Method::Post, "/api/setup/step1-safety", acknowledge_safety),
        open_bind(Method::Post, "/api/setup/step2-circuit", setup_step2_circuit),
        open_bind(Method::Post, "/api/setup/step3-password", auth_setup),
        open_bind(Method::Post, "/api/setup/step4-mode", setup_step4_mode),
        open_bind(Method::Post, "/api/setup/step5-pool", setup_step5_pool),
        bind(Method::Delete, "/api/auth/session/current", auth_logout),
    };
}

}  // namespace brovand_api::rest
