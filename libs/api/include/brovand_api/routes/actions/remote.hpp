#pragma once
// The operations that remote write paths (the gRPC write plane, the bridge,
// the cgminer-compatible API, the MQTT command task) share with the REST
// routes: each checks one runtime capability of the resolved hardware
// identity first and refuses with the capability text when it is missing,
// then keeps its value inside a fixed envelope.

#include <brovand_api/capability.hpp>
#include <brovand_api/capability_gate.hpp>
#include <brovand_api/identity.hpp>
#include <brovand_api/mqtt/discovery.hpp>
#include <brovand_api/state.hpp>
#include <brovand_api_grpc/messages.hpp>
#include <brovand_common/runtime.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_api::rest {

struct SavedPools {
    std::string primary_url;
    std::size_t count = 0;
};

// Checks `pools-rw` (source "bridge:set_pools"), then saves the pools as the
// pool route does. The error is the refusal or the save's own text.
[[nodiscard]] brovand_common::runtime::Task<std::expected<SavedPools, std::string>> apply_remote_set_pools(
    std::shared_ptr<AppState> state, std::vector<brovand_api_grpc::Pool> pools);

}  // namespace brovand_api::rest

namespace brovand_api::rest {

// The ceiling of every remote fan command, whatever the mode.
inline constexpr std::uint8_t REMOTE_FAN_MAX_PWM = 30;
inline constexpr double REMOTE_TARGET_TEMP_MIN_C = 40.0;
inline constexpr double REMOTE_TARGET_TEMP_MAX_C = 60.0;
inline constexpr std::uint32_t REMOTE_TARGET_WATTS_MIN = 100;
inline constexpr std::uint32_t REMOTE_TARGET_WATTS_MAX = 6000;

inline constexpr std::string_view REMOTE_RESTART_TEXT = "Mining restart initiated — daemon will restart in ~2 seconds";

// Checks `power-control` (source "bridge:set_fan"); refuses a PWM below the
// mode's floor (home 10, standard 20, hacker none), applies at most 30 %.
// The applied PWM, or the refusal, floor or fan error text.
[[nodiscard]] std::expected<std::uint32_t, std::string> apply_remote_fan_command(const AppState& state,
                                                                                 std::uint32_t requested_pwm);

// Checks `reboot` (source "bridge:reboot"), then starts the daemon restart;
// the success text or the refusal text.
[[nodiscard]] std::expected<std::string, std::string> apply_remote_restart(const AppState& state);

// Checks `config-rw` (source "mqtt:target_temp_c"); rounds to a whole degree,
// keeps it within 40..60 and writes [thermal] target_temp_c when the changed
// configuration still passes validation. The degree written, or the error.
[[nodiscard]] brovand_common::runtime::Task<std::expected<std::uint8_t, std::string>> apply_remote_target_temp(
    std::shared_ptr<AppState> state, double target_c);

// Checks `asic-options` (source "mqtt:target_watts"); keeps the request within
// 100..6000 W, persists the power-target mode (refused above the autotuner's
// own ceiling) and hands it to the running autotuner, waiting up to 2 s for
// its answer. The watts applied, or the error; a target that persisted but
// was not confirmed live is an error naming the autotuner's status.
[[nodiscard]] brovand_common::runtime::Task<std::expected<std::uint32_t, std::string>> apply_remote_target_watts(
    std::shared_ptr<AppState> state, std::uint32_t watts);

// The three remote controls this unit grants, each with the values the
// daemon accepts: fan PWM from the mode's floor to 30 % (`power-control`),
// target power from 100 W to the autotuner's ceiling (`asic-options`) and
// target temperature 40..60 °C (`config-rw`). A control whose capability the
// resolved identity lacks is absent.
[[nodiscard]] mqtt::OfferedControls remote_controls(const AppState& state);

// The MQTT command task's way to three of the operations. Each call returns a
// pending result that does nothing until awaited; awaiting it runs the
// operation once with the handle's state.
class RemoteCommandHandler {
public:
    explicit RemoteCommandHandler(std::shared_ptr<AppState> state) : m_state(std::move(state)) {}

    [[nodiscard]] brovand_common::runtime::Task<std::expected<std::uint32_t, std::string>> set_fan_pwm(
        std::uint32_t pwm) const;
    [[nodiscard]] brovand_common::runtime::Task<std::expected<std::uint32_t, std::string>> set_target_watts(
        std::uint32_t watts) const;
    [[nodiscard]] brovand_common::runtime::Task<std::expected<std::uint8_t, std::string>> set_target_temp(
        double target_c) const;

private:
    std::shared_ptr<AppState> m_state;
};

}  // namespace brovand_api::rest
