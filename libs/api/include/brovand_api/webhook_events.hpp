/*
 * Plain value types for what a webhook can report, one struct per kind, with no behaviour beyond
 * comparison. WebhookEvent gathers them in its variant, where the type held decides which event it
 * is. Its own defaulted equality works only while each struct here can be compared, so a new kind
 * needs an operator== too.
 */
#pragma once
// The kinds of webhook event and their members, without the payload builder:
// the daemon's alert queue carries several of them as they are.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_api::webhook {

// The public Bot API service; tests point the builder at a local sink.
inline constexpr std::string_view TELEGRAM_API_BASE = "https://api.telegram.org";

struct MiningStarted {
    // May be a full pool URL, as WebhookEvent::redact is what cuts it down to host[:port].
    std::string pool;
    friend bool operator==(const MiningStarted&, const MiningStarted&) = default;
};
struct MiningStopped {
    std::string reason;
    friend bool operator==(const MiningStopped&, const MiningStopped&) = default;
};
struct PoolFailover {
    std::string from;
    std::string to;
    friend bool operator==(const PoolFailover&, const PoolFailover&) = default;
};
struct PoolDisconnected {
    std::string pool;
    friend bool operator==(const PoolDisconnected&, const PoolDisconnected&) = default;
};
struct ThermalSafety {
    std::uint8_t chain_id = 0;
    // A NaN here makes an event unequal to its own copy, since equality compares members as
    // floats.
    float temp_c = 0.0F;
    friend bool operator==(const ThermalSafety&, const ThermalSafety&) = default;
};
struct ShareMilestone {
    std::uint64_t accepted = 0;
    friend bool operator==(const ShareMilestone&, const ShareMilestone&) = default;
};
struct LuckyShare {
    // Empty when no difficulty is known, which compares unequal to a stored 0.0.
    std::optional<double> difficulty;
    friend bool operator==(const LuckyShare&, const LuckyShare&) = default;
};
struct Ota {
    std::string phase;
    friend bool operator==(const Ota&, const Ota&) = default;
};
struct FanFailure {
    std::uint32_t rpm = 0;
    friend bool operator==(const FanFailure&, const FanFailure&) = default;
};
struct HashBoardOffline {
    std::uint8_t chain_id = 0;
    friend bool operator==(const HashBoardOffline&, const HashBoardOffline&) = default;
};
// Carries no members, so any two compare equal and the type alone is the message.
struct ThermalRestart {
    friend bool operator==(const ThermalRestart&, const ThermalRestart&) = default;
};
struct HashrateDegraded {
    double observed_ghs = 0.0;
    double floor_ghs = 0.0;
    friend bool operator==(const HashrateDegraded&, const HashrateDegraded&) = default;
};
struct HashrateRecoveryExhausted {
    std::uint32_t attempts = 0;
    double observed_ghs = 0.0;
    double floor_ghs = 0.0;
    friend bool operator==(const HashrateRecoveryExhausted&, const HashrateRecoveryExhausted&) = default;
};

}  // namespace brovand_api::webhook
