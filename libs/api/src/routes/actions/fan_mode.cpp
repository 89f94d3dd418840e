/*
 * Handles the request that sets the fan duty and holds the limits around it. fan_control reads the
 * body, FanMode::requested_pwm turns the mode name into a percentage, and FanMode::parse fits that
 * into the window for the operating mode. fan_lowering_refusal then compares the result with the
 * duty the fans run at, and only after it agrees does apply_fan_mode write to the fan block and
 * read it back. The requested and the applied value are carried side by side, because the refusal,
 * the log and the clamped flag need both.
 */
#include <brovand_api/routes/actions/fan_mode.hpp>

#include "routes/setup/answers.hpp"

#include <brovand_api/capability.hpp>
#include <brovand_api/capability_gate.hpp>
#include <brovand_api/routes/actions/device_actions.hpp>
#include <brovand_api/routes/history/audit_log.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/log.hpp>
#include <brovand_hal/fan.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace brovand_api::rest {

namespace {

namespace blog = brovand_common::log;
using brovand_api_types::OperatingMode;
using brovand_common::runtime::Task;

// The body's target_pwm: an unsigned integer capped at 100, a negative one
// 0, a fraction clamped to 0..100 and truncated; anything else none.
std::optional<std::uint8_t> custom_pwm_of(const nlohmann::json& value) {
    // Must come first, as is_number_integer is true for unsigned values too: 18446744073709551615
    // read as signed would be -1 and end up as 0 instead of 100.
    if (value.is_number_unsigned()) return static_cast<std::uint8_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), 100));
    if (value.is_number_integer()) {
        const std::int64_t v = value.get<std::int64_t>();
        return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 100));
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // NaN cannot come from JSON text; clamp keeps the cast defined.
        return static_cast<std::uint8_t>(std::clamp(v, 0.0, 100.0));
    }
    return std::nullopt;
}

}  // namespace

// Home ignores allow_loud. The other two modes stop at 30 without it, so a low ceiling is the
// default in all three; a value outside the enum gets the Home window.
FanSafetyWindow fan_safety_window(OperatingMode mode, bool allow_loud) {
    switch (mode) {
        case OperatingMode::Home: return {10, 30};
        case OperatingMode::Standard: return {20, static_cast<std::uint8_t>(allow_loud ? 60 : 30)};
        case OperatingMode::Hacker: return {0, static_cast<std::uint8_t>(allow_loud ? 100 : 30)};
    }
    return {10, 30};
}

// An unknown name gives 10, just as "quiet" does, and so does "custom" without a number. The
// window is not applied yet.
std::uint8_t FanMode::requested_pwm(std::string_view mode, std::optional<std::uint8_t> custom_pwm) {
    if (mode == "balanced") return 50;
    if (mode == "performance") return 100;
    if (mode == "custom") return custom_pwm ? std::min<std::uint8_t>(*custom_pwm, 100) : 10;
    return 10;
}

// Only an explicit custom number below the minimum is refused; other values are moved into the
// window. In Standard mode custom 15 fails against 20, "quiet" is raised from 10 to 20, and
// "performance" drops from 100 to 60 with allow_loud or to 30 without.
std::expected<std::uint8_t, std::string> FanMode::parse(OperatingMode operating_mode, std::string_view mode,
                                                       std::optional<std::uint8_t> custom_pwm, bool allow_loud) {
    const FanSafetyWindow window = fan_safety_window(operating_mode, allow_loud);
    const std::uint8_t requested = requested_pwm(mode, custom_pwm);
    if (mode == "custom" && custom_pwm && operating_mode != OperatingMode::Hacker) {
        const std::uint8_t custom = std::min<std::uint8_t>(*custom_pwm, 100);
        if (custom < window.min_pwm) {
            return std::unexpected(
                fmt::format("Custom PWM {} is below safety minimum {} for {} mode. Switch to Hacker mode to override.",
                            custom, window.min_pwm, brovand_api_types::to_string(operating_mode)));
        }
    }
    if (requested < window.min_pwm) return window.min_pwm;
    return std::min(requested, window.max_pwm);
}

namespace {

// The duty `percent` would write and the one the fans run at, when the
// write would lower them; none otherwise or when the block cannot be read
// (the write then fails on its own). Read only: a refusal writes nothing,
// not even the fan-mode switch.
std::optional<std::pair<std::uint8_t, std::uint8_t>> lowered_duty(const AppState& state, std::uint8_t percent) {
    auto opened = brovand_hal::fan::FanController::open_for_reading(state.root);
    if (!opened) return std::nullopt;
    const auto& [found, fans] = *opened;
    // The highest of the commanded channels counts, so a write that lowers just the faster one is
    // still seen as lowering.
    const std::uint8_t running = fans.commanded_pwm().highest();
    const std::uint8_t written = fans.duty_for(percent);
    if (written >= running) return std::nullopt;
    return std::pair{written, running};
}

}  // namespace

// Guards two cases. During a protective stop no write may lower the duty. Otherwise only a request
// cut down by its window is looked at: with 100 requested, 30 written and the fans at 60, the
// caller asked for more air and would get less, so it is refused. With 50 requested the caller
// wanted less than 60 anyway, and the write goes ahead.
std::optional<std::string> fan_lowering_refusal(const AppState& state, std::uint8_t requested, std::uint8_t applied) {
    const std::optional<std::string> held = state.runtime_rx.borrow()->mining_stopped_reason;
    // The fans' duty matters only during a protective stop or to a request
    // its window lowered.
    if (!held && requested <= applied) return std::nullopt;
    const auto lowered = lowered_duty(state, applied);
    if (!lowered) return std::nullopt;
    if (held) {
        return fmt::format("{}PWM {} is below the {} % the fans run at ({})", FAN_REFUSED_PROTECTIVE_STOP,
                           lowered->first, lowered->second, *held);
    }
    // A request below the running duty asks for less air: the cap only
    // takes it further the way it was going.
    if (requested < lowered->second) return std::nullopt;
    return fmt::format(FAN_REFUSED_CAPPED_FORMAT, requested, applied, lowered->second);
}

// Writes the percentage as passed in: the window and refusal checks are the caller's duty and are
// not repeated here.
std::expected<FanApplyReadback, std::string> apply_fan_mode(const brovand_common::fs::Root& root,
                                                            std::uint8_t percent) {
    auto opened = brovand_hal::fan::FanController::open(root);
    if (!opened) return std::unexpected(fmt::format("open fan-control UIO failed: {}", opened.error()));
    const auto& [found, fans] = *opened;
    fans.set_pwm(percent);
    FanApplyReadback readback;
    readback.variant = std::string(brovand_hal::fan::variant_name(fans.variant));
    readback.uio = found.uio;
    // Taken after set_pwm, so the answer shows what the controller reports and not merely what was
    // asked.
    const brovand_hal::fan::FanController::CommandedPwm commanded = fans.commanded_pwm();
    readback.commanded_pwm0 = commanded.pwm0;
    readback.commanded_pwm1 = commanded.pwm1;
    readback.commanded_pwm = commanded.highest();
    // The fastest fan stands for all; with no fans listed max_rpm keeps its initial value.
    for (const auto& [index, rpm] : fans.fan_rpms()) readback.max_rpm = std::max(readback.max_rpm, rpm);
    return readback;
}

Task<http::Response> fan_control(std::shared_ptr<AppState> state, nlohmann::json body) {
    if (auto refusal = require_capability(*state, Capability::PowerControl, "/api/fan")) co_return std::move(*refusal);
    if (state->shutdown.is_cancelled()) co_return answers::status_error(409, std::string(FAN_REFUSED_STOPPING));
    std::string mode = "quiet";
    std::optional<std::uint8_t> custom_pwm;
    bool allow_loud = false;
    // A missing or mistyped field keeps its default and is no error. target_pwm counts only with
    // mode "custom": a body with just target_pwm 80 asks for the 10 of "quiet".
    if (body.is_object()) {
        if (auto it = body.find("mode"); it != body.end() && it->is_string()) mode = it->get<std::string>();
        if (auto it = body.find("target_pwm"); it != body.end()) custom_pwm = custom_pwm_of(*it);
        if (auto it = body.find("allow_loud"); it != body.end() && it->is_boolean()) allow_loud = it->get<bool>();
    }
    // Without a mode source the Home window applies, whose ceiling stays at 30 whatever allow_loud
    // says.
    const OperatingMode operating_mode = state->operating_mode ? state->operating_mode->get() : OperatingMode::Home;
    const FanSafetyWindow window = fan_safety_window(operating_mode, allow_loud);
    const std::uint8_t requested = FanMode::requested_pwm(mode, custom_pwm);
    std::expected<std::uint8_t, std::string> pwm = FanMode::parse(operating_mode, mode, custom_pwm, allow_loud);
    if (!pwm) co_return answers::status_error(400, pwm.error());
    // Has to stand before apply_fan_mode, which writes at once.
    if (auto refused = fan_lowering_refusal(*state, requested, *pwm)) {
        co_return answers::status_error(409, std::move(*refused));
    }
    std::expected<FanApplyReadback, std::string> readback = apply_fan_mode(state->root, *pwm);
    if (!readback) co_return answers::status_error(500, "Failed to write fan PWM via HAL/UIO: " + readback.error());
    // Fans whose physical floor lies above the commanded duty keep spinning.
    const bool floor_warning = *pwm <= 10 && readback->max_rpm >= 2000;
    BROVAND_INFO(answers::TARGET, "Fan PWM command accepted via API", blog::text("mode", mode), blog::field("pwm", *pwm),
                 blog::field("requested_pwm", requested), blog::field("allow_loud", allow_loud),
                 blog::field("safety_min", window.min_pwm), blog::field("safety_max", window.max_pwm),
                 blog::field("uio", readback->uio), blog::text("variant", readback->variant),
                 blog::field("commanded_pwm", readback->commanded_pwm), blog::field("max_rpm", readback->max_rpm),
                 blog::field("physical_floor_warning", floor_warning));
    brovand_api_types::audit_log::AuditEvent event = brovand_api_types::audit_log::Free{
        .category = "fan",
        .message = fmt::format("Fan PWM set via API: mode={} pwm={} allow_loud={}", mode, *pwm, allow_loud)};
    // Recorded only after the write succeeded, so refused or failed requests leave no audit entry
    // here.
    Task<void> audit = routes::audit_log::record_audit_event(state, "rest_dashboard", std::move(event));
    co_await std::move(audit);
    nlohmann::json answer;
    answer["allow_loud"] = allow_loud;
    // True in either direction: Standard raising "quiet" from 10 to 20 counts as clamped too.
    answer["clamped"] = *pwm != requested;
    answer["commanded_pwm"] = readback->commanded_pwm;
    answer["commanded_pwm0"] = readback->commanded_pwm0;
    answer["commanded_pwm1"] = readback->commanded_pwm1;
    answer["max_rpm"] = readback->max_rpm;
    answer["message"] = fmt::format("Fan PWM command accepted for {} (PWM {})", mode, *pwm);
    answer["mode"] = mode;
    answer["physical_floor_warning"] = floor_warning;
    answer["pwm"] = *pwm;
    answer["requested_pwm"] = requested;
    answer["safety_max_pwm"] = window.max_pwm;
    answer["safety_min_pwm"] = window.min_pwm;
    answer["status"] = "ok";
    answer["uio"] = readback->uio;
    answer["variant"] = readback->variant;
    co_return answers::json(200, answer);
}

}  // namespace brovand_api::rest
