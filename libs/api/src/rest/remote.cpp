#include <brovand_api/rest/remote.hpp>

#include <fmt/format.h>

#include <algorithm>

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

namespace brovand_api::rest::late {


std::expected<std::uint32_t, std::string> apply_remote_fan_command(const AppState& state,
                                                                   std::uint32_t requested_pwm) {
    (void)requested_pwm;
    if (auto refused = refusal(state, Capability::PowerControl, "bridge:set_fan")) {
        return std::unexpected(std::move(*refused));
    }
    return std::unexpected(std::string("remote fan control is not built yet"));
}

std::expected<std::string, std::string> apply_remote_restart(const AppState& state) {
    if (auto refused = refusal(state, Capability::Reboot, "bridge:reboot")) {
        return std::unexpected(std::move(*refused));
    }
    return std::unexpected(std::string("remote restart is not built yet"));
}

}  // namespace brovand_api::rest::late
