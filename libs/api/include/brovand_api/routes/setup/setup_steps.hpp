#pragma once
// The setup wizard's steps: safety and circuit, the owner password (also
// POST "/api/auth/setup"), mode and pool, economics, the two opt-outs,
// completion and the fixed safety warnings.

#include <brovand_api/http/types.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_api::rest {

using HandlerTask = brovand_common::runtime::Task<http::Response>;

// POST "/api/setup/step1-safety" and "/api/safety/acknowledge".
[[nodiscard]] HandlerTask acknowledge_safety(http::Request request, std::shared_ptr<AppState> state);
// POST "/api/setup/step2-circuit".
[[nodiscard]] HandlerTask setup_step2_circuit(http::Request request, std::shared_ptr<AppState> state);
// POST "/api/setup/step3-password" and "/api/auth/setup".
[[nodiscard]] HandlerTask auth_setup(http::Request request, std::shared_ptr<AppState> state);
// POST "/api/setup/step4-mode".
[[nodiscard]] HandlerTask setup_step4_mode(http::Request request, std::shared_ptr<AppState> state);
// POST "/api/setup/step5-pool".
[[nodiscard]] HandlerTask setup_step5_pool(http::Request request, std::shared_ptr<AppState> state);
// POST "/api/setup/step-economics".
[[nodiscard]] HandlerTask setup_step_economics(http::Request request, std::shared_ptr<AppState> state);
// POST "/api/setup/skip-safety".
[[nodiscard]] HandlerTask setup_skip_safety(http::Request request, std::shared_ptr<AppState> state);
// POST "/api/setup/skip-password".
[[nodiscard]] HandlerTask setup_skip_password(http::Request request, std::shared_ptr<AppState> state);
// POST "/api/setup/complete".
[[nodiscard]] HandlerTask setup_complete(http::Request request, std::shared_ptr<AppState> state);
// GET "/api/safety/warnings".
[[nodiscard]] HandlerTask safety_warnings(http::Request request, std::shared_ptr<AppState> state);

// The API error body {error: message, code, suggestion} with `status`.
[[nodiscard]] http::Response pool_validation_error(std::uint16_t status, std::string_view code, std::string message,
                                                   std::optional<std::string> suggestion);

// The program completion runs to open the unit's SSH gate.
inline constexpr std::string_view SSH_GATE_PROGRAM = "/usr/sbin/brova-enable-ssh";

}  // namespace brovand_api::rest
