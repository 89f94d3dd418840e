#include <brovand_api/routes/actions/remote.hpp>

#include <brovand_api/config/config_checks.hpp>
#include <brovand_api/config/config_document.hpp>
#include <brovand_api/routes/actions/fan_mode.hpp>
#include <brovand_api/routes/actions/restart.hpp>
#include <brovand_api/routes/autotuner/live_tuner.hpp>
#include <brovand_api/routes/autotuner/tuner_target.hpp>
#include <brovand_common/log.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace brovand_api::rest {

namespace {

// The refusal text when the resolved identity does not grant `capability`.
std::optional<std::string> refusal(const AppState& state, Capability capability, std::string_view operation) {
    const HardwareIdentity identity = resolve_hardware_identity(state);
    std::optional<CapabilityError> refused = check_capability(identity, capability, operation);
    if (!refused) return std::nullopt;
    return std::move(refused->message);
}

}  // namespace

}  // namespace brovand_api::rest

namespace brovand_api::rest {

namespace {

namespace blog = brovand_common::log;
using brovand_api_types::OperatingMode;
using brovand_common::runtime::Task;

constexpr std::string_view TARGET = "brovand_api::rest";

OperatingMode current_mode(const AppState& state) {
    if (state.operating_mode) return state.operating_mode->get();
    return state.runtime_rx.borrow()->operating_mode;
}

std::uint8_t mode_floor(OperatingMode mode) {
    switch (mode) {
        case OperatingMode::Home: return 10;
        case OperatingMode::Standard: return 20;
        case OperatingMode::Hacker: break;
    }
    return 0;
}

// Sets [thermal] target_temp_c under the configuration-file lock, but only
// when the whole changed document still passes the loader's value rules: a
// target at or above hot_temp_c would leave the next start without mining.
std::expected<void, std::string> write_target_temp(const brovand_common::fs::Root& root, std::uint8_t degrees) {
    const std::lock_guard lock(config_file_lock());
    auto document = load_config_document(root);
    if (!document) return std::unexpected(std::move(document.error()));
    auto thermal = config_root_table(*document, "thermal");
    if (!thermal) return std::unexpected(std::move(thermal.error()));
    table_set(**thermal, "target_temp_c", toml_integer(degrees));
    if (auto refused = validate_config(*document)) return std::unexpected(std::move(*refused));
    return write_config_document(root, *document);
}

Task<std::expected<std::uint32_t, std::string>> fan_pwm_task(std::shared_ptr<AppState> state, std::uint32_t pwm) {
    co_return apply_remote_fan_command(*state, pwm);
}

}  // namespace

std::expected<std::uint32_t, std::string> apply_remote_fan_command(const AppState& state,
                                                                   std::uint32_t requested_pwm) {
    if (auto refused = refusal(state, Capability::PowerControl, "bridge:set_fan")) {
        return std::unexpected(std::move(*refused));
    }
    if (state.shutdown.is_cancelled()) return std::unexpected(std::string(FAN_REFUSED_STOPPING));
    const OperatingMode mode = current_mode(state);
    const auto pwm = static_cast<std::uint8_t>(std::min<std::uint32_t>(requested_pwm, 255));
    const std::uint8_t floor = mode_floor(mode);
    if (pwm < floor) {
        return std::unexpected(
            fmt::format("Custom PWM {} is below safety minimum {} for {} mode. Switch to Hacker mode to override.", pwm,
                        floor, brovand_api_types::to_string(mode)));
    }
    const std::uint8_t applied = std::min(pwm, REMOTE_FAN_MAX_PWM);
    if (auto refused = fan_lowering_refusal(state, pwm, applied)) return std::unexpected(std::move(*refused));
    auto status = apply_fan_mode(state.root, applied);
    if (!status) return std::unexpected(std::move(status.error()));
    BROVAND_INFO(TARGET, "Fan PWM command accepted via gRPC write bridge", blog::field("requested_pwm", requested_pwm),
                 blog::field("applied_pwm", applied), blog::field("commanded_pwm", status->commanded_pwm),
                 blog::text("current_mode", brovand_api_types::to_string(mode)));
    return applied;
}

std::expected<std::string, std::string> apply_remote_restart(const AppState& state) {
    if (auto refused = refusal(state, Capability::Reboot, "bridge:reboot")) {
        return std::unexpected(std::move(*refused));
    }
    if (state.shutdown.is_cancelled()) return std::unexpected(std::string(RESTART_REFUSED_STOPPING));
    if (std::optional<std::string> refused = spawn_daemon_restart(state)) return std::unexpected(std::move(*refused));
    return std::string(REMOTE_RESTART_TEXT);
}

Task<std::expected<std::uint8_t, std::string>> apply_remote_target_temp(std::shared_ptr<AppState> state,
                                                                        double target_c) {
    if (auto refused = refusal(*state, Capability::ConfigRw, "mqtt:target_temp_c")) {
        co_return std::unexpected(std::move(*refused));
    }
    if (!std::isfinite(target_c)) co_return std::unexpected(std::string("target temperature must be a finite number"));
    const auto degrees = static_cast<std::uint8_t>(
        std::clamp(std::round(target_c), REMOTE_TARGET_TEMP_MIN_C, REMOTE_TARGET_TEMP_MAX_C));
    brovand_common::fs::Root root = state->root;
    auto job = [root, degrees] { return write_target_temp(root, degrees); };
    auto written = co_await brovand_common::runtime::run_blocking(std::move(job));
    if (!written) co_return std::unexpected(std::string("Failed to write config: the write did not finish"));
    if (!*written) co_return std::unexpected(std::move(written->error()));
    co_return degrees;
}

Task<std::expected<std::uint32_t, std::string>> apply_remote_target_watts(std::shared_ptr<AppState> state,
                                                                          std::uint32_t watts) {
    if (auto refused = refusal(*state, Capability::AsicOptions, "mqtt:target_watts")) {
        co_return std::unexpected(std::move(*refused));
    }
    const std::uint32_t clamped = std::clamp(watts, REMOTE_TARGET_WATTS_MIN, REMOTE_TARGET_WATTS_MAX);
    const brovand_autotuner::config::TunerMode mode{brovand_autotuner::config::TunerMode::PowerTarget{clamped}};
    brovand_common::fs::Root root = state->root;
    auto job = [root, mode] { return persist_tuner_target(root, mode); };
    auto persisted = co_await brovand_common::runtime::run_blocking(std::move(job));
    if (!persisted) co_return std::unexpected(std::string("Failed to write config: the write did not finish"));
    if (!*persisted) co_return std::unexpected(std::move(persisted->error()));

    auto sending = send_live_autotuner_command_luxos(state, mode);
    const LiveTunerAnswer answer = co_await std::move(sending);
    if (answer.accepted && (answer.status == "applied" || answer.status == "deferred")) co_return clamped;
    const std::string_view status = answer.status.empty() ? std::string_view("unknown") : answer.status;
    const std::string_view message =
        answer.message.empty() ? std::string_view("no acknowledgement detail") : answer.message;
    co_return std::unexpected(fmt::format(
        "target watts persisted to config but the live watt-cap write is unconfirmed (status={}): {}", status, message));
}

mqtt::OfferedControls remote_controls(const AppState& state) {
    const HardwareIdentity identity = resolve_hardware_identity(state);
    mqtt::OfferedControls offered;
    if (grants(identity, Capability::PowerControl)) {
        offered.fan_pwm = mqtt::ControlRange{mode_floor(current_mode(state)), REMOTE_FAN_MAX_PWM};
    }
    if (grants(identity, Capability::AsicOptions)) {
        // Above the autotuner's own ceiling a target is refused, not clamped.
        offered.target_watts = mqtt::ControlRange{
            REMOTE_TARGET_WATTS_MIN, std::min(REMOTE_TARGET_WATTS_MAX, brovand_autotuner::config::MAX_TUNER_MODE_WATTS)};
    }
    if (grants(identity, Capability::ConfigRw)) {
        offered.target_temp = mqtt::ControlRange{static_cast<std::uint32_t>(REMOTE_TARGET_TEMP_MIN_C),
                                                 static_cast<std::uint32_t>(REMOTE_TARGET_TEMP_MAX_C)};
    }
    return offered;
}

Task<std::expected<std::uint32_t, std::string>> RemoteCommandHandler::set_fan_pwm(std::uint32_t pwm) const {
    return fan_pwm_task(m_state, pwm);
}

Task<std::expected<std::uint32_t, std::string>> RemoteCommandHandler::set_target_watts(std::uint32_t watts) const {
    return apply_remote_target_watts(m_state, watts);
}

Task<std::expected<std::uint8_t, std::string>> RemoteCommandHandler::set_target_temp(double target_c) const {
    return apply_remote_target_temp(m_state, target_c);
}

}  // namespace brovand_api::rest
