#pragma once
// The first-boot record, "/data/brova/onboarding.json", reconciled on every
// load with the store and the older marker files. Loads that may write and
// every load-change-save hold `AuthRuntime::onboarding_lock`, so two steps
// saved at once keep each other's flags. The store's facts are read before
// that lock is taken, so a writer of the store may update this record while
// it holds the store lock; the reverse order (the store lock taken under the
// onboarding lock) is never used: change the record through
// `update_onboarding_state` rather than by holding the lock yourself.

#include <brovand_api/fs_util.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace brovand_api::auth {

class AuthRuntime;

inline constexpr std::string_view ONBOARDING_PATH = "/data/brova/onboarding.json";
inline constexpr std::string_view SETUP_MARKER_PATH = "/data/brova/setup.json";
inline constexpr std::string_view SAFETY_ACK_PATH = "/data/brova/safety_ack.json";
inline constexpr std::string_view INSTALL_INTENT_PATH = "/data/brova/install_intent.json";

struct OnboardingAuthState {
    bool password_set = false;
    bool token_issued = false;
    bool password_opt_out = false;
    friend bool operator==(const OnboardingAuthState&, const OnboardingAuthState&) = default;
};

struct OnboardingTrustState {
    std::string install_origin;
    std::string bootstrap_transport;
    std::string hardening_profile;
    bool credentials_rotated = false;
    bool ssh_keys_enrolled = false;
    bool password_auth_disabled = false;
    friend bool operator==(const OnboardingTrustState&, const OnboardingTrustState&) = default;
};

struct OnboardingStepState {
    bool safety_ack = false;
    bool safety_opt_out = false;
    bool circuit_configured = false;
    bool mode_configured = false;
    bool pool_configured = false;
    bool complete = false;
    friend bool operator==(const OnboardingStepState&, const OnboardingStepState&) = default;
};

struct OnboardingState {
    std::uint8_t version = 1;
    std::string phase = "first_boot";
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> completed_at;
    std::string power_source;
    OnboardingAuthState auth;
    OnboardingTrustState trust{"unknown", "unknown", "standard", false, false, false};
    OnboardingStepState steps;

    [[nodiscard]] static OnboardingState default_record();
    void refresh_phase();
    [[nodiscard]] bool setup_complete() const;
    friend bool operator==(const OnboardingState&, const OnboardingState&) = default;
};

// The file's text and its strict reader.
[[nodiscard]] std::string encode_onboarding_state(const OnboardingState& state);
[[nodiscard]] std::optional<OnboardingState> decode_onboarding_state(const nlohmann::json& value);

// "<unix seconds>s_since_epoch".
[[nodiscard]] std::string onboarding_timestamp(AuthRuntime& rt);

[[nodiscard]] OnboardingState load_onboarding_state(AuthRuntime& rt);
[[nodiscard]] fs_util::IoStatus save_onboarding_state(AuthRuntime& rt, const OnboardingState& state);
// Load, `change`, save, all under the onboarding lock; the caller's change
// stamps and derives the phase itself. The save's outcome is returned.
[[nodiscard]] fs_util::IoStatus update_onboarding_state(AuthRuntime& rt,
                                                        const std::function<void(OnboardingState&)>& change);

// The parsed value of a whole file (one JSON value, whitespace around it
// allowed); nothing when unreadable or not JSON. Never writes.
[[nodiscard]] std::optional<nlohmann::json> read_json_file(AuthRuntime& rt, std::string_view path);
[[nodiscard]] std::optional<std::string> install_intent_field(AuthRuntime& rt, std::string_view key);
[[nodiscard]] std::optional<std::string> read_setup_completed_at(AuthRuntime& rt);

}  // namespace brovand_api::auth
