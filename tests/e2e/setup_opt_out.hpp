#pragma once
// The onboarding record of a unit whose owner finished setup without a
// password: reads then reach their handlers, writes stay refused.

#include <brovand_common/sim/temp_root.hpp>

#include <string_view>

namespace brovand_e2e {

// The record as the daemon stores it, for test programs that do not link
// the API library (the ones that drive a brovand-sim process).
inline constexpr std::string_view SETUP_OPT_OUT_RECORD = R"({
  "version": 1,
  "phase": "configured",
  "created_at": "1s_since_epoch",
  "updated_at": "1s_since_epoch",
  "completed_at": "1s_since_epoch",
  "power_source": "",
  "auth": {"password_set": false, "token_issued": false, "password_opt_out": true},
  "trust": {"install_origin": "unknown", "bootstrap_transport": "unknown", "hardening_profile": "standard",
            "credentials_rotated": false, "ssh_keys_enrolled": false, "password_auth_disabled": false},
  "steps": {"safety_ack": true, "safety_opt_out": false, "circuit_configured": false, "mode_configured": true,
            "pool_configured": false, "complete": true}
}
)";

inline void write_setup_opt_out(const brovand_common::sim::TempRoot& root) {
    root.write("/data/brova/onboarding.json", std::string(SETUP_OPT_OUT_RECORD));
}

}  // namespace brovand_e2e
