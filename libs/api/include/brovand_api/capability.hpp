#pragma once
// What the resolved hardware identity allows at run time: its support tier,
// how sure the identification is, and the runtime capabilities it grants.
// Mutating operations ask for one capability and are refused with a
// `CapabilityError` when the identity does not hold it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_api {

enum class SupportTier : std::uint8_t { Stable, Beta, Experimental, Unsupported, Unknown };
enum class IdentityConfidence : std::uint8_t { Exact, High, Low, Unknown };

// The runtime capabilities, in declared order; JSON writes each as its slug.
enum class Capability : std::uint8_t {
    Detect,
    Inventory,
    Monitoring,
    PoolsRead,
    PoolsRw,
    ConfigRead,
    ConfigRw,
    Reboot,
    LogsRead,
    Backup,
    Restore,
    FlashOta,
    FlashOtaWww,
    NvsGen,
    SettingsPatch,
    AsicOptions,
    Statistics,
    Identify,
    WifiScan,
    PowerControl,
};
inline constexpr std::size_t CAPABILITY_COUNT = 20;

// "Stable", "Beta", "Experimental", "Unsupported", "Unknown".
[[nodiscard]] std::string_view display(SupportTier tier);
// "stable", "beta", ...: the JSON form.
[[nodiscard]] std::string_view slug(SupportTier tier);
// "Exact", "High", "Low", "Unknown".
[[nodiscard]] std::string_view display(IdentityConfidence confidence);
// "exact", "high", "low", "unknown".
[[nodiscard]] std::string_view slug(IdentityConfidence confidence);
// "detect", "inventory", ..., "power-control".
[[nodiscard]] std::string_view slug(Capability capability);

enum class CapabilityErrorKind : std::uint8_t { Unsupported, Conflict, UnknownHardware };
// "unsupported", "conflict", "unknown-hardware".
[[nodiscard]] std::string_view slug(CapabilityErrorKind kind);

// The refusal of a capability check.
struct CapabilityError {
    std::uint16_t schema_version = 2;
    CapabilityErrorKind kind = CapabilityErrorKind::Conflict;
    // Absent for unknown hardware.
    std::optional<Capability> capability;
    // 501 for unsupported hardware, 409 otherwise.
    std::uint16_t http_status = 409;
    std::string message;

    // {"schemaVersion","kind","capability","httpStatus","message"}, compact.
    [[nodiscard]] std::string to_json() const;
    friend bool operator==(const CapabilityError&, const CapabilityError&) = default;
};

}  // namespace brovand_api
