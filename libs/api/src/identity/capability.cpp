#include <brovand_api/capability.hpp>
#include <brovand_api/capability_gate.hpp>
#include <brovand_api/identity.hpp>

#include <brovand_common/json.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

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

std::string_view slug(SupportTier tier) {
    switch (tier) {
        case SupportTier::Stable: return "stable";
        case SupportTier::Beta: return "beta";
        case SupportTier::Experimental: return "experimental";
        case SupportTier::Unsupported: return "unsupported";
        case SupportTier::Unknown: break;
    }
    return "unknown";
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

std::string_view slug(IdentityConfidence confidence) {
    switch (confidence) {
        case IdentityConfidence::Exact: return "exact";
        case IdentityConfidence::High: return "high";
        case IdentityConfidence::Low: return "low";
        case IdentityConfidence::Unknown: break;
    }
    return "unknown";
}

std::string_view slug(Capability capability) {
    static constexpr std::array<std::string_view, CAPABILITY_COUNT> SLUGS = {
        "detect",     "inventory",   "monitoring",     "pools-read",   "pools-rw",   "config-read", "config-rw",
        "reboot",     "logs-read",   "backup",         "restore",      "flash-ota",  "flash-otawww", "nvs-gen",
        "settings-patch", "asic-options", "statistics", "identify",    "wifi-scan",  "power-control"};
    return SLUGS[static_cast<std::size_t>(capability)];
}

std::string_view slug(CapabilityErrorKind kind) {
    switch (kind) {
        case CapabilityErrorKind::Unsupported: return "unsupported";
        case CapabilityErrorKind::Conflict: return "conflict";
        case CapabilityErrorKind::UnknownHardware: break;
    }
    return "unknown-hardware";
}

std::string CapabilityError::to_json() const {
    std::string out;
    brovand_common::json::Writer w(out);
    w.begin_object();
    w.member("schemaVersion", schema_version);
    w.member("kind", slug(kind));
    w.key("capability");
    if (capability) {
        w.value(slug(*capability));
    } else {
        w.null();
    }
    w.member("httpStatus", http_status);
    w.member("message", message);
    w.end_object();
    return out;
}

}  // namespace brovand_api

namespace brovand_api::rest {

namespace {

// A status outside 100..999 cannot go on the wire; 409 stands in for it.
std::uint16_t wire_status(std::uint16_t status) { return status >= 100 && status <= 999 ? status : 409; }

}  // namespace

bool grants(const HardwareIdentity& identity, Capability capability) {
    return std::find(identity.runtime_caps.begin(), identity.runtime_caps.end(), capability) !=
           identity.runtime_caps.end();
}

std::optional<CapabilityError> check_capability(const HardwareIdentity& identity, Capability capability,
                                                std::string_view operation) {
    if (grants(identity, capability)) return std::nullopt;
    CapabilityError error;
    error.message = fmt::format(
        "{} requires runtime capability `{}`; current support tier {} with identity confidence {} does not grant it.",
        operation, slug(capability), display(identity.support), display(identity.identity.confidence));
    if (identity.identity.confidence == IdentityConfidence::Unknown) {
        error.kind = CapabilityErrorKind::UnknownHardware;
        error.http_status = 409;
    } else if (identity.support == SupportTier::Unsupported) {
        error.kind = CapabilityErrorKind::Unsupported;
        error.capability = capability;
        error.http_status = 501;
    } else {
        error.kind = CapabilityErrorKind::Conflict;
        error.capability = capability;
        error.http_status = 409;
    }
    return error;
}

std::optional<http::Response> require_capability(const AppState& state, Capability capability,
                                                 std::string_view operation) {
    std::optional<CapabilityError> refused;
    {
        const HardwareIdentity identity = resolve_hardware_identity(state);
        refused = check_capability(identity, capability, operation);
    }
    if (!refused) return std::nullopt;
    return http::Response::json(wire_status(refused->http_status), refused->to_json());
}

std::pair<std::uint16_t, nlohmann::json> capability_error_response(const CapabilityError& error) {
    nlohmann::json body = nlohmann::json::object();
    body["schemaVersion"] = error.schema_version;
    body["kind"] = std::string(slug(error.kind));
    body["capability"] = error.capability ? nlohmann::json(std::string(slug(*error.capability))) : nlohmann::json();
    body["httpStatus"] = error.http_status;
    body["message"] = error.message;
    return {wire_status(error.http_status), std::move(body)};
}

}  // namespace brovand_api::rest
