#pragma once
// The operations that remote write paths (the gRPC write plane, the bridge)
// share with the REST routes: each checks one runtime capability of the
// resolved hardware identity first and refuses with the capability text when
// it is missing.

#include <brovand_api/capability.hpp>
#include <brovand_api/capability_gate.hpp>
#include <brovand_api/identity.hpp>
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

namespace brovand_api::rest::late {

// Checks `power-control` (source "bridge:set_fan"), then applies the fan PWM;
// the applied PWM or the refusal or fan error text.
[[nodiscard]] std::expected<std::uint32_t, std::string> apply_remote_fan_command(const AppState& state,
                                                                                 std::uint32_t requested_pwm);

// Checks `reboot` (source "bridge:reboot"), then starts the daemon restart;
// the success text or the refusal text.
[[nodiscard]] std::expected<std::string, std::string> apply_remote_restart(const AppState& state);

}  // namespace brovand_api::rest::late
