#include <brovand_api/rest/remote.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace brovand_api {

std::string_view display(SupportTier tier) {
    switch (tier) {
        case SupportTier::Stable: return "Stable";
        case SupportTier::Beta: return "Beta";
        case SupportTier::Experimental: return "Experimental";
        case SupportTier::Unsupported: return "Unsupported";
        case SupportTier::Unknown: break;
    }
    return "Unknown";
}

std::string_view display(IdentityConfidence confidence) {
    switch (confidence) {
        case IdentityConfidence::Exact: return "Exact";
        case IdentityConfidence::High: return "High";
        case IdentityConfidence::Low: return "Low";
        case IdentityConfidence::Unknown: break;
    }
    return "Unknown";
}

std::string_view slug(Capability capability) {
    switch (capability) {
        case Capability::PoolsRw: return "pools-rw";
        case Capability::PowerControl: return "power-control";
        case Capability::AsicOptions: return "asic-options";
        case Capability::Reboot: return "reboot";
        case Capability::Identify: break;
    }
    return "identify";
}

}  // namespace brovand_api

namespace brovand_api::rest {

HardwareIdentity resolve_hardware_identity(const AppState& state) {
    HardwareIdentity identity = state.hardware_identity;
    // Nothing is granted until the identity is resolved from the hardware.
    identity.capabilities.clear();
    return identity;
}

bool grants(const HardwareIdentity& identity, Capability capability) {
    return std::find(identity.capabilities.begin(), identity.capabilities.end(), capability) !=
           identity.capabilities.end();
}

std::string capability_refusal(std::string_view source, Capability capability, const HardwareIdentity& identity) {
    return fmt::format("{} requires runtime capability `{}`; current support tier {} with identity confidence {} "
                       "does not grant it.",
                       source, slug(capability), display(identity.support_tier),
                       display(identity.identity_confidence));
}

}  // namespace brovand_api::rest

namespace brovand_api::rest::late {

std::expected<std::uint32_t, std::string> apply_remote_fan_command(const AppState& state,
                                                                   std::uint32_t requested_pwm) {
    (void)requested_pwm;
    const HardwareIdentity identity = resolve_hardware_identity(state);
    if (!grants(identity, Capability::PowerControl)) {
        return std::unexpected(capability_refusal("bridge:set_fan", Capability::PowerControl, identity));
    }
    return std::unexpected(std::string("remote fan control is not built yet"));
}

std::expected<std::string, std::string> apply_remote_restart(const AppState& state) {
    const HardwareIdentity identity = resolve_hardware_identity(state);
    if (!grants(identity, Capability::Reboot)) {
        return std::unexpected(capability_refusal("bridge:reboot", Capability::Reboot, identity));
    }
    return std::unexpected(std::string("remote restart is not built yet"));
}

}  // namespace brovand_api::rest::late
